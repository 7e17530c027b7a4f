// ParkWaker: the library's ChannelWaker, one per TcpChannel.
#ifndef BRINDLED_NETLOOM_PARK_WAKER_H_
#define BRINDLED_NETLOOM_PARK_WAKER_H_

#include <atomic>
#include <memory>
#include <mutex>

#include "netloom/netloom.h"

namespace netloom {

class EventLoop;
class TcpChannel;

// Carries a Wake from any thread to the channel's loop as a posted task.
// The wake is a sticky flag that the channel takes when it parks or when
// the task finds it parked; a second flag lets a burst of Wakes post one
// task.
// Threading: Wake is safe from any thread; everything else is loop thread
// only (the task runs there, or on the thread that stops the server once
// the loop thread has been joined, when the channel is long detached).
// Ownership: shared by the channel and the host (and by a task in flight);
// it outlives the channel and may outlive the loop, which is why the loop
// pointer is dropped, under mutex_, when the channel detaches.
class ParkWaker final : public ChannelWaker,
                        public std::enable_shared_from_this<ParkWaker> {
 public:
  ParkWaker(EventLoop* loop, TcpChannel* channel)
      : loop_(loop), channel_(channel) {}
  ~ParkWaker() = default;
  ParkWaker(const ParkWaker&) = delete;
  ParkWaker& operator=(const ParkWaker&) = delete;

  void Wake() override;

  // Loop side. The channel goes away: no task reaches it and later Wakes
  // post nothing. Idempotent.
  void Detach();
  // True, once, for a Wake not yet taken.
  bool TakeWake() { return woken_.exchange(false); }

 private:
  // The posted task, on the loop thread.
  void Deliver();

  std::mutex mutex_;
  EventLoop* loop_;  // guarded by mutex_; null once detached
  // Read and cleared only on the loop thread.
  TcpChannel* channel_;
  std::atomic<bool> woken_{false};
  // A task is queued and has not yet started.
  std::atomic<bool> posted_{false};
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_PARK_WAKER_H_
