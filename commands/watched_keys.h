// WatchedKeys: the server's register of the keys connections WATCH, by
// database and key, each with the watching connections' flags. Every
// logged change touches it (CommandContext::LogRequest, LogExpiry): a
// touched key sets the flag of every connection watching it, whose EXEC
// then answers nil. A flush touches the watched keys of its database (all
// of them for FLUSHALL) that were present when watched.
//
// Races: a write touches the register while it still holds its key's
// shard, and WATCH registers a key while it holds the key's shard, so no
// write slips between a WATCH and its registration. A touch first reads a
// relaxed count of watches, so writes cost nothing while nobody watches;
// the shard's lock orders that read after any registration of its keys.
//
// Threading: safe from any thread. Ownership: built with the server's
// services and outlives every connection; a Watcher is its connection's,
// registered by pointer, and removed (Remove) before it is destroyed.
#ifndef BRINDLED_COMMANDS_WATCHED_KEYS_H_
#define BRINDLED_COMMANDS_WATCHED_KEYS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class WatchedKeys {
 public:
  // One connection's flag: set when a key it watches was touched.
  struct Watcher {
    std::atomic<bool> touched{false};
  };

  WatchedKeys() = default;
  WatchedKeys(const WatchedKeys&) = delete;
  WatchedKeys& operator=(const WatchedKeys&) = delete;

  // Registers watcher on key of db; present: the key had a live row then
  // (a flush touches only such keys). Called once per watcher and key.
  void Add(Watcher* watcher, int32_t db, std::string_view key, bool present)
      EXCLUDES(mutex_);
  // Takes watcher's registration of key of db away.
  void Remove(Watcher* watcher, int32_t db, std::string_view key)
      EXCLUDES(mutex_);

  // A change of key in db.
  void Touch(int32_t db, std::string_view key) EXCLUDES(mutex_);
  // A flush of db, or of every database when db is kEveryDatabase.
  static constexpr int32_t kEveryDatabase = -1;
  void TouchFlushed(int32_t db) EXCLUDES(mutex_);

  // Registrations now, for tests.
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Watcher* watcher;
    bool present;
  };
  bool Idle() const { return count_.load(std::memory_order_relaxed) == 0; }

  Mutex mutex_;
  std::unordered_map<std::string, std::vector<Entry>> watches_
      GUARDED_BY(mutex_);
  // The entries in watches_; read without the lock by touches.
  std::atomic<int64_t> count_{0};
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_WATCHED_KEYS_H_
