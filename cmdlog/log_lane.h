// LogLanes: the command-log records of each shard's changes, staged in the
// shard's lane while the changing thread holds that shard, until the log
// takes them into the file (CommandLog drains the lanes under its append
// lock). Appending to a lane costs the holder an uncontended lock and a
// copy, where one shared append path would have every thread queue on one
// lock for every change.
//
// Order: a lane keeps its records in the order they were appended, and a
// shard's changes are appended in the order they were made, since the
// shard is held meanwhile; so every key's changes stay in order. TakeAll
// holds every lane's lock at once, a single moment for all of them: a
// record is taken only with every record appended before it, on any lane,
// so a connection's writes reach the file in the order it sent them.
//
// Threading: safe from any thread; a lane's lock is held for a copy, and
// all of them for the swaps of TakeAll. Ownership: owns the staged bytes;
// callers keep their parts.
#ifndef BRINDLED_CMDLOG_LOG_LANE_H_
#define BRINDLED_CMDLOG_LOG_LANE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/parking_lock.h"
#include "base/thread_annotations.h"
#include "cmdlog/command_log_sink.h"

namespace brindled {

// Staged records: their bytes, and each record's place in the order of
// all lanes' appends, its database and where it begins.
struct LaneRecords {
  struct Record {
    uint64_t order;
    int db;
    size_t begin;
  };
  std::string bytes;
  std::vector<Record> records;

  // The length of record i.
  size_t Length(size_t i) const {
    return (i + 1 < records.size() ? records[i + 1].begin : bytes.size()) -
           records[i].begin;
  }
  // Empties them; storage that grew large is given back.
  void Clear();
};

class LogLanes {
 public:
  static constexpr int kCount = 64;

  LogLanes() = default;
  LogLanes(const LogLanes&) = delete;
  LogLanes& operator=(const LogLanes&) = delete;

  // Stages the parts in lane (0 to kCount - 1) in order; parts without
  // bytes are skipped. The bytes that lane now holds.
  size_t Append(int lane, const LogPart* parts, size_t count);
  // Swaps what every lane staged into taken (kCount entries, each empty),
  // all at one moment; the lanes keep taken's storage for their next
  // records. false when nothing was staged.
  bool TakeAll(LaneRecords* taken);

 private:
  // Aligned to a cache line: lanes are appended to from many cores.
  struct alignas(64) Lane {
    ParkingLock lock;
    LaneRecords records GUARDED_BY(lock);
  };

  Lane lanes_[kCount];
  // Numbers every appended record: a drain writes them in this order, so
  // that a write the file takes only in part still holds a prefix of every
  // connection's records.
  std::atomic<uint64_t> order_{0};
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_LOG_LANE_H_
