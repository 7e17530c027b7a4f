// ReplicatedClock: a group's milliseconds, which every node agrees on
// because they travel in the entries. The leader stamps each entry with
// the last stamp it knows plus the time its own monotonic clock has run
// since it learned it; every node applying an entry moves its clock to the
// entry's stamp. No wall-clock step on any node moves the group's time,
// and a new leader counts on from the last stamp it has seen, from the
// moment it leads: the time without a leader is not counted, which can
// only lengthen a lock, never shorten it. Stamps never go down.
//
// Threading: caller serializes (the group's consensus thread).
// Ownership: a plain value.
#ifndef BRINDLED_GROUP_REPLICATED_CLOCK_H_
#define BRINDLED_GROUP_REPLICATED_CLOCK_H_

#include <cstdint>

namespace brindled {

class ReplicatedClock {
 public:
  // The stamp of an entry the leader makes at monotonicMs (its
  // CLOCK_MONOTONIC in milliseconds).
  uint64_t Stamp(int64_t monotonicMs);
  // An entry applied on this node, stamped stamp, at monotonicMs. A stamp
  // at or below the last one (the leader's own entries, coming back
  // committed) changes nothing.
  void Observe(uint64_t stamp, int64_t monotonicMs);
  // This node leads from monotonicMs on: its stamps count from there.
  void BecomeLeader(int64_t monotonicMs) { base_ = monotonicMs; }

  // The last stamp made or applied.
  uint64_t last() const { return last_; }

 private:
  uint64_t last_ = 0;
  // The monotonic moment last_ was made or learned.
  int64_t base_ = 0;
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_REPLICATED_CLOCK_H_
