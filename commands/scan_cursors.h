// ScanCursors: the server's registry of SCAN cursors. The store's rows are
// kept by (database, key) with no row number, so a SCAN resumes after the
// last key it examined; the cursor a client holds is only a number that
// this registry maps to that place: the database, the shard being walked
// and the last key examined there.
//
// A cursor is a random number from 1 to 2^53 - 1 (clients that read
// cursors as doubles keep it exact); 0 starts and ends an iteration and is
// never handed out. An entry stays usable after its SCAN ran, so a client
// may send the same cursor again, from any connection. The registry is
// bounded: past kMaxCursors, entries already answered go first, oldest
// first, then the least recently made. A cursor it does not know (given
// up, of another run) is for the caller to end.
//
// Memory, measured (the map node, the list node and the key's block):
// 112 bytes an entry for a key of 10 bytes, 266 for one of 128, so at
// most 4.4 MB for kMaxCursors.
//
// Threading: safe from any thread (one mutex).
// Ownership: owns its entries; built by the server with its services and
// outlives every session.
#ifndef BRINDLED_COMMANDS_SCAN_CURSORS_H_
#define BRINDLED_COMMANDS_SCAN_CURSORS_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

// Where an iteration goes on: the next call walks shard's keys after
// lastKey (every key of it when empty), then the shards after it.
struct ScanPlace {
  int32_t db = 0;
  int32_t shard = 0;
  std::string lastKey;
};

class ScanCursors {
 public:
  static constexpr size_t kMaxCursors = 16384;
  // Cursors are below 2^53.
  static constexpr uint64_t kCursorLimit = uint64_t{1} << 53;

  explicit ScanCursors(size_t maxCursors = kMaxCursors);
  ScanCursors(const ScanCursors&) = delete;
  ScanCursors& operator=(const ScanCursors&) = delete;

  // A new cursor for place, in 1 to 2^53 - 1, unlike every cursor held.
  uint64_t Save(const ScanPlace& place);
  // 1 with *place the cursor's; 0 for a cursor not held. The entry then
  // goes before every one not yet answered in the order of giving up.
  [[nodiscard]] int Find(uint64_t cursor, ScanPlace* place);
  size_t size() const;

 private:
  struct Entry {
    ScanPlace place;
    // In answered_ once Find has met it, else in waiting_.
    bool answered = false;
    std::list<uint64_t>::iterator order;
  };

  // Gives up one entry: the oldest answered, else the oldest waiting.
  void GiveUpOne() REQUIRES(mutex_);

  const size_t maxCursors_;
  mutable Mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mutex_);
  // Oldest first.
  std::list<uint64_t> answered_ GUARDED_BY(mutex_);
  std::list<uint64_t> waiting_ GUARDED_BY(mutex_);
  std::mt19937_64 random_ GUARDED_BY(mutex_);
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_SCAN_CURSORS_H_
