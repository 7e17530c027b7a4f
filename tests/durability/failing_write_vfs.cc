/*
 * Stands between SQLite and its default VFS, forwarding file operations while failing chosen
 * writes. The constructor remembers the default VFS, copies it with its own open and last-error
 * calls, and registers the copy as the new default. Opening a file puts a wrapper in front of the
 * real one and decides by name whether its writes are charged to the budget. Settings and counters
 * are globals that the callbacks share, so only one object may live at a time: a second would take
 * the first's VFS for the real one.
 */
#include "tests/durability/failing_write_vfs.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace durability_test {

namespace {

// One VFS per process: SQLite's registry is global.
struct Injection {
  // Empty means that no file opened is watched.
  std::string fragment;
  // Bytes left, shared by all watched files together.
  sqlite3_int64 budget = 0;
  int result = SQLITE_OK;
  int error = 0;
  int failures = 0;
  // The errno of the last failed write, for xGetLastError.
  int lastError = 0;
};

Injection injection;
sqlite3_vfs* real = nullptr;
sqlite3_vfs vfs;

// The wrapper's file, the real VFS's file behind it.
struct File {
  // Must stay first: SQLite's sqlite3_file pointer is cast straight to File.
  sqlite3_file base;
  bool watched;
  // The real file starts right behind this struct, in the space that szOsFile reserves.
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* Inner(sqlite3_file* file) { return Of(file)->inner(); }

int Close(sqlite3_file* file) {
  return Inner(file)->pMethods->xClose(Inner(file));
}
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return Inner(file)->pMethods->xRead(Inner(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount,
          sqlite3_int64 offset) {
  if (Of(file)->watched) {
    // A write that doesn't fit is refused whole and leaves the budget as it was. With 65536 bytes
    // and writes of 4096, sixteen pass and bring it to 0; the seventeenth fails.
    if (injection.budget < amount) {
      ++injection.failures;
      injection.lastError = injection.error;
      errno = injection.error;
      return injection.result;
    }
    injection.budget -= amount;
  }
  return Inner(file)->pMethods->xWrite(Inner(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  return Inner(file)->pMethods->xTruncate(Inner(file), size);
}
int Sync(sqlite3_file* file, int flags) {
  return Inner(file)->pMethods->xSync(Inner(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Inner(file)->pMethods->xFileSize(Inner(file), size);
}
int Lock(sqlite3_file* file, int level) {
  return Inner(file)->pMethods->xLock(Inner(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Inner(file)->pMethods->xUnlock(Inner(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Inner(file)->pMethods->xCheckReservedLock(Inner(file), out);
}
int FileControl(sqlite3_file* file, int op, void* argument) {
  return Inner(file)->pMethods->xFileControl(Inner(file), op, argument);
}
int SectorSize(sqlite3_file* file) {
  return Inner(file)->pMethods->xSectorSize(Inner(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Inner(file)->pMethods->xDeviceCharacteristics(Inner(file));
}

// Version 1: no shared memory, no memory mapping, which the wrapped files
// (a store's temporary files, a snapshot written without a journal) do not
// need.
sqlite3_io_methods MakeMethods() {
  sqlite3_io_methods methods{};
  methods.iVersion = 1;
  methods.xClose = Close;
  methods.xRead = Read;
  methods.xWrite = Write;
  methods.xTruncate = Truncate;
  methods.xSync = Sync;
  methods.xFileSize = FileSize;
  methods.xLock = Lock;
  methods.xUnlock = Unlock;
  methods.xCheckReservedLock = CheckReservedLock;
  methods.xFileControl = FileControl;
  methods.xSectorSize = SectorSize;
  methods.xDeviceCharacteristics = DeviceCharacteristics;
  return methods;
}

const sqlite3_io_methods kMethods = MakeMethods();

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
         int* outFlags) {
  File* wrapper = Of(file);
  wrapper->base.pMethods = nullptr;
  // SQLite passes a null name for temporary files. The empty fragment needs its own test because
  // strstr finds it in every name.
  wrapper->watched = name != nullptr && !injection.fragment.empty() &&
                     std::strstr(name, injection.fragment.c_str()) != nullptr;
  const int rc = real->xOpen(real, name, wrapper->inner(), flags, outFlags);
  // SQLite closes a file whose open failed only when it has methods.
  if (rc == SQLITE_OK) wrapper->base.pMethods = &kMethods;
  return rc;
}

int LastError(sqlite3_vfs*, int size, char* text) {
  // An injected errno hides the real VFS's answer until Fail, Clear or the destructor resets it.
  if (injection.lastError != 0) return injection.lastError;
  return real->xGetLastError(real, size, text);
}

}  // namespace

FailingWriteVfs::FailingWriteVfs() {
  real = sqlite3_vfs_find(nullptr);
  vfs = *real;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per open file, so it must cover the wrapper and the real
  // VFS's own struct.
  vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  vfs.zName = "brindled-failing-write";
  vfs.pNext = nullptr;
  vfs.xOpen = Open;
  vfs.xGetLastError = LastError;
  sqlite3_vfs_register(&vfs, 1);
}

FailingWriteVfs::~FailingWriteVfs() {
  sqlite3_vfs_unregister(&vfs);
  sqlite3_vfs_register(real, 1);
  injection = Injection();
}

void FailingWriteVfs::Fail(const char* fragment, sqlite3_int64 budget,
                           int result, int error) {
  injection.fragment = fragment;
  injection.budget = budget;
  injection.result = result;
  injection.error = error;
  injection.lastError = 0;
}

// This also zeroes the failure count, so read failures() first; Fail keeps the count.
void FailingWriteVfs::Clear() { injection = Injection(); }

int FailingWriteVfs::failures() const { return injection.failures; }

}  // namespace durability_test
