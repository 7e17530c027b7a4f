#include "group/replicated_clock.h"

namespace brindled {

uint64_t ReplicatedClock::Stamp(int64_t monotonicMs) {
  // A monotonic clock does not run back; one read on another path that
  // seems to is counted as no time.
  if (monotonicMs > base_) {
    last_ += static_cast<uint64_t>(monotonicMs - base_);
    base_ = monotonicMs;
  }
  return last_;
}

void ReplicatedClock::Observe(uint64_t stamp, int64_t monotonicMs) {
  // The leader's own entries come back at or below what it stamped since:
  // they leave its count alone.
  if (stamp <= last_) return;
  last_ = stamp;
  base_ = monotonicMs;
}

}  // namespace brindled
