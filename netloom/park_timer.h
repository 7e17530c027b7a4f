// ParkTimer: the millisecond deadlines of one loop's parked channels.
#ifndef BRINDLED_NETLOOM_PARK_TIMER_H_
#define BRINDLED_NETLOOM_PARK_TIMER_H_

#include <cstdint>
#include <map>

#include "netloom/io_handler.h"

namespace netloom {

class TcpChannel;

// Deadlines in order on one absolute CLOCK_MONOTONIC timerfd, armed to the
// earliest; the TimerWheel's quarter second is too coarse for a wait that
// must end on time. A channel keeps its Entry so that leaving costs
// O(log n); a removal leaves the timerfd as it is and the spurious expiry
// that may follow only re-arms it.
// Threading: loop thread only.
// Ownership: owned by its EventLoop; holds channel pointers it does not own
// (a channel removes its entry before it goes away). Owns the timerfd.
class ParkTimer final : public IoHandler {
 public:
  using Entry = std::multimap<int64_t, TcpChannel*>::iterator;

  ParkTimer() = default;
  ~ParkTimer();
  ParkTimer(const ParkTimer&) = delete;
  ParkTimer& operator=(const ParkTimer&) = delete;

  // False when the timerfd cannot be created.
  [[nodiscard]] bool Init();
  int fd() const { return fd_; }
  // CLOCK_MONOTONIC in nanoseconds, the clock of the deadlines.
  static int64_t NowNs();

  // Files channel under deadline (NowNs time).
  Entry Add(int64_t deadline, TcpChannel* channel);
  void Remove(Entry entry) { entries_.erase(entry); }

  // The timerfd expired: every channel that fell due hears of it
  // (TcpChannel::ParkDeadlinePassed, its entry already removed).
  void HandleEvents(uint32_t events) override;

 private:
  void Arm(int64_t deadline);

  int fd_ = -1;
  // The time the timerfd is set to; 0 when it is not set.
  int64_t armed_ = 0;
  std::multimap<int64_t, TcpChannel*> entries_;
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_PARK_TIMER_H_
