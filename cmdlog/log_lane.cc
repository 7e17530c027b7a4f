#include "cmdlog/log_lane.h"

#include <utility>

namespace brindled {

namespace {

// Staged storage past this is not kept once drained: a burst of large
// values would otherwise hold its peak for good.
constexpr size_t kKeepBytes = 256 * 1024;

}  // namespace

void LaneRecords::Clear() {
  bytes.clear();
  records.clear();
  if (bytes.capacity() > kKeepBytes) std::string().swap(bytes);
}

size_t LogLanes::Append(int lane, const LogPart* parts, size_t count) {
  Lane& target = lanes_[lane];
  ParkingLockHold hold(&target.lock);
  LaneRecords& records = target.records;
  for (size_t i = 0; i < count; ++i) {
    const LogPart& part = parts[i];
    if (part.bytes == nullptr || part.length == 0) continue;
    records.records.push_back({order_.fetch_add(1, std::memory_order_relaxed),
                               part.db, records.bytes.size()});
    records.bytes.append(part.bytes, part.length);
  }
  return records.bytes.size();
}

// Every lock at once, taken in index order and given back in reverse: a
// pattern the analysis cannot follow over an array.
bool LogLanes::TakeAll(LaneRecords* taken) NO_THREAD_SAFETY_ANALYSIS {
  bool any = false;
  for (Lane& lane : lanes_) lane.lock.Lock();
  for (int i = 0; i < kCount; ++i) {
    if (lanes_[i].records.bytes.empty()) continue;
    std::swap(lanes_[i].records, taken[i]);
    any = true;
  }
  for (int i = kCount - 1; i >= 0; --i) lanes_[i].lock.Unlock();
  return any;
}

}  // namespace brindled
