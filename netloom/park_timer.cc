/*
 * Keeps deadlines sorted and drives them all from one timerfd. Add files an entry and arms the
 * descriptor only if it is now the earliest; HandleEvents pops what is due, tells those channels,
 * and arms for the next one left.
 */
#include "netloom/park_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <ctime>

#include "netloom/tcp_channel.h"

namespace netloom {

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
}  // namespace

ParkTimer::~ParkTimer() {
  if (fd_ >= 0) close(fd_);
}

bool ParkTimer::Init() {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return fd_ >= 0;
}

int64_t ParkTimer::NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

ParkTimer::Entry ParkTimer::Add(int64_t deadline, TcpChannel* channel) {
  Entry entry = entries_.emplace(deadline, channel);
  if (armed_ == 0 || deadline < armed_) Arm(deadline);
  return entry;
}

void ParkTimer::Arm(int64_t deadline) {
  itimerspec when{};
  // 0 would disarm; a deadline that has passed fires at once anyway.
  if (deadline <= 0) deadline = 1;
  when.it_value.tv_sec = static_cast<time_t>(deadline / kNsPerSecond);
  // A deadline of 2500000000 becomes 2 s and 500000000 ns.
  when.it_value.tv_nsec = static_cast<long>(deadline % kNsPerSecond);
  if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0) {
    armed_ = deadline;
  }
}

void ParkTimer::HandleEvents(uint32_t) {
  uint64_t expirations = 0;
  ssize_t ignored = read(fd_, &expirations, sizeof(expirations));
  (void)ignored;
  // Cleared because a stale past value would be below every new deadline, and Add would then not
  // arm.
  armed_ = 0;
  const int64_t now = NowNs();
  while (!entries_.empty() && entries_.begin()->first <= now) {
    Entry first = entries_.begin();
    TcpChannel* channel = first->second;
    // Erased before the call, since ParkDeadlinePassed marks the channel unlisted and will not
    // remove it.
    entries_.erase(first);
    channel->ParkDeadlinePassed();
  }
  if (!entries_.empty()) Arm(entries_.begin()->first);
}

}  // namespace netloom
