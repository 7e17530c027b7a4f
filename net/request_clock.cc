#include "net/request_clock.h"

#include <algorithm>
#include <chrono>

namespace brindled {

RequestClock::RequestClock(int timeoutSeconds)
    : timeoutMs_(timeoutSeconds > 0 ? int64_t{timeoutSeconds} * 1000 : 0) {}

int64_t RequestClock::Remaining(int64_t nowMs, size_t payloadBytes) {
  if (!running_) {
    running_ = true;
    startMs_ = nowMs;
  }
  handedOn_ = true;
  // A request holds at most kMaxRequestBytes, so the product cannot overflow.
  const int64_t credit =
      static_cast<int64_t>(payloadBytes) * 1000 / kFloorBytesPerSecond;
  const int64_t behind = startMs_ + timeoutMs_ + credit - nowMs;
  // Silence for the whole time-out ends a request as it always did.
  return std::max<int64_t>(0, std::min(behind, timeoutMs_));
}

bool RequestClock::Stop() {
  const bool was = handedOn_;
  running_ = handedOn_ = false;
  return was;
}

int64_t RequestClock::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace brindled
