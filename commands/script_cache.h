// ScriptCache: the scripts the server knows, by the SHA-1 of their text
// (40 hex digits, lower case), shared by every connection: EVAL and SCRIPT
// LOAD add one, EVALSHA finds one, SCRIPT FLUSH forgets them all. Bounded:
// past kMaxScripts scripts or kMaxBytes of text the least recently used
// go. Each I/O thread compiles what it runs (commands/script_engine.h) and
// keeps the entry it compiled, checking generation() and evicted() before
// it runs one again, so a run takes no lock.
//
// Threading: safe from any thread. Ownership: entries are shared; an entry
// stays alive while an engine holds it, after the cache let it go.
#ifndef BRINDLED_COMMANDS_SCRIPT_CACHE_H_
#define BRINDLED_COMMANDS_SCRIPT_CACHE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

// A SHA-1 in hex, lower case.
using ScriptId = std::array<char, 40>;

// The id of text.
ScriptId ScriptIdOf(std::string_view text);
// The id a client sent (EVALSHA, SCRIPT EXISTS), in lower case; false when
// it is not 40 hex digits.
bool ReadScriptId(std::string_view sent, ScriptId* id);

struct ScriptIdHash {
  size_t operator()(const ScriptId& id) const {
    return std::hash<std::string_view>()(
        std::string_view(id.data(), id.size()));
  }
};

struct ScriptEntry {
  ScriptId id;
  std::string text;
  // When it last ran, in the cache's ticks: what eviction goes by.
  std::atomic<uint64_t> lastUse{0};
  std::atomic<bool> evicted{false};
};

class ScriptCache {
 public:
  // Measured: the frameworks' scripts compile to 0.7-1.2 KiB of an
  // engine's memory each (redis-py's lock release 0.7, its extend 1.2), so
  // 10000 such scripts stay within a few of each I/O thread's 64 MiB; an
  // engine past half its memory drops what it compiled
  // (commands/script_engine.h).
  static constexpr size_t kMaxScripts = 10000;
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  explicit ScriptCache(size_t maxScripts = kMaxScripts,
                       size_t maxBytes = kMaxBytes)
      : maxScripts_(maxScripts), maxBytes_(maxBytes) {}
  ScriptCache(const ScriptCache&) = delete;
  ScriptCache& operator=(const ScriptCache&) = delete;

  // The entry of text under id (ScriptIdOf(text)), added when new.
  std::shared_ptr<ScriptEntry> Add(const ScriptId& id, std::string_view text);
  // The entry of id, or null.
  std::shared_ptr<ScriptEntry> Find(const ScriptId& id);
  bool Contains(const ScriptId& id);
  // Forgets every script: each engine drops what it compiled before its
  // next run.
  void Flush();
  uint64_t generation() const {
    return generation_.load(std::memory_order_acquire);
  }
  // Notes a run of entry, for eviction.
  void Touch(ScriptEntry& entry) {
    const uint64_t now = ticks_.load(std::memory_order_relaxed);
    if (entry.lastUse.load(std::memory_order_relaxed) != now) {
      entry.lastUse.store(now, std::memory_order_relaxed);
    }
  }
  size_t size();

 private:
  // Lets the least recently used go until the bounds hold.
  void EvictLocked() REQUIRES(mutex_);

  const size_t maxScripts_;
  const size_t maxBytes_;
  Mutex mutex_;
  std::unordered_map<ScriptId, std::shared_ptr<ScriptEntry>, ScriptIdHash>
      entries_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
  // Advanced by every Add, so recency is ordered without a clock.
  std::atomic<uint64_t> ticks_{1};
  std::atomic<uint64_t> generation_{1};
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_SCRIPT_CACHE_H_
