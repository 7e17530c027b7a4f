/*
 * Gives a forked child its own allocator in sanitizer builds; elsewhere EnterForkedChild does
 * nothing. SQLite's methods are swapped while statics are initialised, and the global operators
 * new and delete are replaced at link time. Both sets branch on inChild: while it is false they
 * forward to the allocator that was there before. EnterForkedChild maps the arena and then sets
 * the flag, after which new blocks come from the arena and frees return to it.
 */
#include "durability/child_heap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros; Clang is asked through __has_feature, in an #if of its own because a
// preprocessor without it could not parse the call.
#define BRINDLED_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRINDLED_SANITIZER_HEAP 1
#endif
#endif

#ifndef BRINDLED_SANITIZER_HEAP

namespace brindled {

// glibc's malloc is fork-safe: the child keeps using it.
void EnterForkedChild() {}

}  // namespace brindled

#else

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace brindled {

namespace {

// Size classes of powers of two; each block starts with a Header in front
// of what the caller gets.
class Arena {
 public:
  // On failure base_ stays null, so Owns keeps answering false.
  bool Open() {
    void* memory = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
    base_ = static_cast<char*>(memory);
    next_ = base_;
    return true;
  }

  bool Owns(const void* p) const {
    const char* at = static_cast<const char*>(p);
    return base_ != nullptr && at >= base_ && at < base_ + kReserve;
  }

  // Takes a block from the free list of the smallest class that fits, or else cuts a new one at
  // next_. Size 100 with alignment 8 is raised to alignment 16 and needs 116 bytes, so class 7
  // (128); with alignment 64 it needs 164, so class 8 (256). Null when no class or no space is
  // left. The alignment must be a power of two.
  void* Allocate(size_t size, size_t alignment) {
    alignment = std::max(alignment, kHeaderSize);
    // Blocks start on multiples of 32, so the padding after the header is at most alignment -
    // kHeaderSize.
    const size_t need = size + kHeaderSize + (alignment - kHeaderSize);
    // A size near the top of size_t wraps the sum round to a small number.
    if (need < size) return nullptr;
    int sizeClass = kSmallestClass;
    while (sizeClass < kClasses && (size_t{1} << sizeClass) < need) {
      ++sizeClass;
    }
    if (sizeClass == kClasses) return nullptr;
    const size_t blockSize = size_t{1} << sizeClass;
    char* block = free_[sizeClass];
    if (block != nullptr) {
      // A free block holds the pointer to the next free one in its first bytes; this pops the
      // head.
      std::memcpy(&free_[sizeClass], block, sizeof(char*));
    } else {
      if (static_cast<size_t>(base_ + kReserve - next_) < blockSize) {
        return nullptr;
      }
      block = next_;
      next_ += blockSize;
    }
    // The first aligned address that leaves room for the header. A block at 0x1000 with alignment
    // 64 gives 0x104F, rounded down to 0x1040: offset 64, header at 0x1030.
    const uintptr_t first =
        reinterpret_cast<uintptr_t>(block) + kHeaderSize + alignment - 1;
    char* user = reinterpret_cast<char*>(first - first % alignment);
    Header header = {size, static_cast<uint32_t>(sizeClass),
                     static_cast<uint32_t>(user - block)};
    std::memcpy(user - kHeaderSize, &header, sizeof header);
    return user;
  }

  // Takes a pointer that Allocate returned and that has not been freed since. The header is copied
  // out first because at offset 16 it occupies the block's first bytes, which the list link then
  // overwrites. Blocks keep their class: they are neither split nor merged.
  void Free(void* p) {
    const Header header = HeaderOf(p);
    char* block = static_cast<char*>(p) - header.offset;
    std::memcpy(block, &free_[header.sizeClass], sizeof(char*));
    free_[header.sizeClass] = block;
  }

  // The size asked for, not the block's, so a copy of this length stays within what the caller was
  // given.
  size_t SizeOf(const void* p) const { return HeaderOf(p).size; }

 private:
  struct Header {
    uint64_t size;
    uint32_t sizeClass;
    // Distance from the block's start to the caller's pointer; Free needs it because alignment can
    // move that pointer.
    uint32_t offset;
  };
  static constexpr size_t kHeaderSize = 16;
  static_assert(sizeof(Header) == kHeaderSize);
  static constexpr int kSmallestClass = 5;
  // The class is the exponent of the block size: 5 is 32 bytes, and the last, 33, is 8 GiB, as
  // large as the whole reserve.
  static constexpr int kClasses = 34;
  // Address space only: pages are taken as the copy touches them.
  static constexpr size_t kReserve = size_t{8} << 30;

  static Header HeaderOf(const void* p) {
    Header header;
    std::memcpy(&header, static_cast<const char*>(p) - kHeaderSize,
                sizeof header);
    return header;
  }

  char* base_ = nullptr;
  char* next_ = nullptr;
  char* free_[kClasses] = {};
};

// Written once in the child before it allocates; the parent only reads it.
bool inChild = false;
// Constant-initialised like inChild, so operator new can test both before this file's dynamic
// initialisers have run.
Arena arena;

// Size 0 becomes 1, so that even then the pointer lies inside its own block.
void* ChildAllocate(size_t size, size_t alignment) {
  return arena.Allocate(size == 0 ? 1 : size, alignment);
}

// A parent's block freed in the child stays where it is: the sanitizer's
// free could take a lock that a thread of the parent held.
bool FreedInChild(void* p) {
  // True tells the caller that the free is dealt with; false, in the parent, that it must forward
  // the pointer.
  if (!inChild) return false;
  if (p != nullptr && arena.Owns(p)) arena.Free(p);
  return true;
}

// SQLite's allocations.
sqlite3_mem_methods parentMethods;

void* SqliteMalloc(int size) {
  if (inChild) return ChildAllocate(static_cast<size_t>(size), 8);
  return parentMethods.xMalloc(size);
}

void SqliteFree(void* p) {
  if (!FreedInChild(p)) parentMethods.xFree(p);
}

int SqliteSize(void* p) {
  // Asks who owns the block, not which process this is: in the child SQLite may still hold blocks
  // the parent allocated, and those have no arena header.
  if (arena.Owns(p)) return static_cast<int>(arena.SizeOf(p));
  return parentMethods.xSize(p);
}

// The child always moves the block, since the old one may be the parent's. Growing from 100 to 300
// bytes copies 100, and so does shrinking from 300 to 100. On failure the old block is left
// untouched, as realloc's contract requires.
void* SqliteRealloc(void* p, int size) {
  if (!inChild) return parentMethods.xRealloc(p, size);
  void* moved = ChildAllocate(static_cast<size_t>(size), 8);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, static_cast<size_t>(std::min(SqliteSize(p), size)));
  SqliteFree(p);
  return moved;
}

int SqliteRoundup(int size) { return parentMethods.xRoundup(size); }
// The argument is the null pAppData of the routed table; the saved methods get their own instead.
int SqliteInit(void*) { return parentMethods.xInit(parentMethods.pAppData); }
void SqliteShutdown(void*) { parentMethods.xShutdown(parentMethods.pAppData); }

// Before SQLite's first use, which reads its methods once.
bool RouteSqlite() {
  static sqlite3_mem_methods routed = {
      SqliteMalloc,  SqliteFree, SqliteRealloc,  SqliteSize,
      SqliteRoundup, SqliteInit, SqliteShutdown, nullptr,
  };
  // The old methods must be saved before the new ones go in, as the new ones forward to them; if
  // the saving fails, nothing is replaced.
  return sqlite3_config(SQLITE_CONFIG_GETMALLOC, &parentMethods) == SQLITE_OK &&
         sqlite3_config(SQLITE_CONFIG_MALLOC, &routed) == SQLITE_OK;
}

// The variable exists for its initialiser, which makes the call during start-up.
const bool sqliteRouted = RouteSqlite();

// The sanitizer's own operator new and delete, which the replacements below
// hand the parent's calls to, so that its checks still apply.
template <typename Function>
Function Next(const char* name) {
  // RTLD_NEXT starts the search after the object holding this code, so the lookup does not find
  // the replacements below and recurse.
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using New = void* (*)(size_t);
using NewNothrow = void* (*)(size_t, const std::nothrow_t&);
using NewAligned = void* (*)(size_t, std::align_val_t);
using NewAlignedNothrow = void* (*)(size_t, std::align_val_t,
                                    const std::nothrow_t&);
using Delete = void (*)(void*);
using DeleteNothrow = void (*)(void*, const std::nothrow_t&);
using DeleteSized = void (*)(void*, size_t);
using DeleteAligned = void (*)(void*, std::align_val_t);
using DeleteSizedAligned = void (*)(void*, size_t, std::align_val_t);
using DeleteAlignedNothrow = void (*)(void*, std::align_val_t,
                                      const std::nothrow_t&);

// One entry for each replaced form, so the sanitizer sees the same form of new and delete that the
// program used. The names are the mangled ones where size_t is unsigned long ("m").
struct NextOperators {
  New newScalar = Next<New>("_Znwm");
  New newArray = Next<New>("_Znam");
  NewNothrow newScalarNothrow = Next<NewNothrow>("_ZnwmRKSt9nothrow_t");
  NewNothrow newArrayNothrow = Next<NewNothrow>("_ZnamRKSt9nothrow_t");
  NewAligned newScalarAligned = Next<NewAligned>("_ZnwmSt11align_val_t");
  NewAligned newArrayAligned = Next<NewAligned>("_ZnamSt11align_val_t");
  NewAlignedNothrow newScalarAlignedNothrow =
      Next<NewAlignedNothrow>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  NewAlignedNothrow newArrayAlignedNothrow =
      Next<NewAlignedNothrow>("_ZnamSt11align_val_tRKSt9nothrow_t");
  Delete deleteScalar = Next<Delete>("_ZdlPv");
  Delete deleteArray = Next<Delete>("_ZdaPv");
  DeleteNothrow deleteScalarNothrow =
      Next<DeleteNothrow>("_ZdlPvRKSt9nothrow_t");
  DeleteNothrow deleteArrayNothrow =
      Next<DeleteNothrow>("_ZdaPvRKSt9nothrow_t");
  DeleteSized deleteScalarSized = Next<DeleteSized>("_ZdlPvm");
  DeleteSized deleteArraySized = Next<DeleteSized>("_ZdaPvm");
  DeleteAligned deleteScalarAligned =
      Next<DeleteAligned>("_ZdlPvSt11align_val_t");
  DeleteAligned deleteArrayAligned =
      Next<DeleteAligned>("_ZdaPvSt11align_val_t");
  DeleteSizedAligned deleteScalarSizedAligned =
      Next<DeleteSizedAligned>("_ZdlPvmSt11align_val_t");
  DeleteSizedAligned deleteArraySizedAligned =
      Next<DeleteSizedAligned>("_ZdaPvmSt11align_val_t");
  DeleteAlignedNothrow deleteScalarAlignedNothrow =
      Next<DeleteAlignedNothrow>("_ZdlPvSt11align_val_tRKSt9nothrow_t");
  DeleteAlignedNothrow deleteArrayAlignedNothrow =
      Next<DeleteAlignedNothrow>("_ZdaPvSt11align_val_tRKSt9nothrow_t");
};

// A local static, filled on first use, because operator new may be called before this file's own
// statics are ready.
const NextOperators& next() {
  static const NextOperators operators;
  return operators;
}

void* NewInChild(size_t size, size_t alignment, bool nothrow) {
  void* p = ChildAllocate(size, alignment);
  // The throwing forms may not return null, so the child ends here; the nothrow forms pass the
  // null on.
  if (p == nullptr && !nothrow) std::abort();  // no exception in the child
  return p;
}

}  // namespace

void EnterForkedChild() {
  (void)sqliteRouted;
  // Without the arena the child goes on with the sanitizer's heap.
  if (arena.Open()) inChild = true;
}

}  // namespace brindled

using brindled::FreedInChild;
using brindled::NewInChild;
using brindled::next;

// The alignment that new without an alignment argument has to provide.
constexpr size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* operator new(size_t size) {
  if (brindled::inChild) return NewInChild(size, kPlain, false);
  return next().newScalar(size);
}
void* operator new[](size_t size) {
  if (brindled::inChild) return NewInChild(size, kPlain, false);
  return next().newArray(size);
}
void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
  if (brindled::inChild) return NewInChild(size, kPlain, true);
  return next().newScalarNothrow(size, tag);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  if (brindled::inChild) return NewInChild(size, kPlain, true);
  return next().newArrayNothrow(size, tag);
}
// Chosen by the compiler for types aligned more strictly than kPlain; the arena takes the
// alignment as given.
void* operator new(size_t size, std::align_val_t alignment) {
  if (brindled::inChild) {
    return NewInChild(size, static_cast<size_t>(alignment), false);
  }
  return next().newScalarAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  if (brindled::inChild) {
    return NewInChild(size, static_cast<size_t>(alignment), false);
  }
  return next().newArrayAligned(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment,
                   const std::nothrow_t& tag) noexcept {
  if (brindled::inChild) {
    return NewInChild(size, static_cast<size_t>(alignment), true);
  }
  return next().newScalarAlignedNothrow(size, alignment, tag);
}
void* operator new[](size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  if (brindled::inChild) {
    return NewInChild(size, static_cast<size_t>(alignment), true);
  }
  return next().newArrayAlignedNothrow(size, alignment, tag);
}

// In the child each form of delete ends in FreedInChild, whichever form of new made the block,
// since the arena's header already records what Free needs.
void operator delete(void* p) noexcept {
  if (!FreedInChild(p)) next().deleteScalar(p);
}
void operator delete[](void* p) noexcept {
  if (!FreedInChild(p)) next().deleteArray(p);
}
void operator delete(void* p, const std::nothrow_t& tag) noexcept {
  if (!FreedInChild(p)) next().deleteScalarNothrow(p, tag);
}
void operator delete[](void* p, const std::nothrow_t& tag) noexcept {
  if (!FreedInChild(p)) next().deleteArrayNothrow(p, tag);
}
// The size matters to the parent's allocator alone; the child ignores it and reads the header.
void operator delete(void* p, size_t size) noexcept {
  if (!FreedInChild(p)) next().deleteScalarSized(p, size);
}
void operator delete[](void* p, size_t size) noexcept {
  if (!FreedInChild(p)) next().deleteArraySized(p, size);
}
void operator delete(void* p, std::align_val_t alignment) noexcept {
  if (!FreedInChild(p)) next().deleteScalarAligned(p, alignment);
}
void operator delete[](void* p, std::align_val_t alignment) noexcept {
  if (!FreedInChild(p)) next().deleteArrayAligned(p, alignment);
}
void operator delete(void* p, size_t size,
                     std::align_val_t alignment) noexcept {
  if (!FreedInChild(p)) next().deleteScalarSizedAligned(p, size, alignment);
}
void operator delete[](void* p, size_t size,
                       std::align_val_t alignment) noexcept {
  if (!FreedInChild(p)) next().deleteArraySizedAligned(p, size, alignment);
}
// The nothrow forms of delete are what the language calls when a constructor throws after a
// nothrow new.
void operator delete(void* p, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  if (!FreedInChild(p)) next().deleteScalarAlignedNothrow(p, alignment, tag);
}
void operator delete[](void* p, std::align_val_t alignment,
                       const std::nothrow_t& tag) noexcept {
  if (!FreedInChild(p)) next().deleteArrayAlignedNothrow(p, alignment, tag);
}

#endif  // BRINDLED_SANITIZER_HEAP
