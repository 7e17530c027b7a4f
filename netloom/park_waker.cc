#include "netloom/park_waker.h"

#include "netloom/event_loop.h"
#include "netloom/tcp_channel.h"

namespace netloom {

void ParkWaker::Wake() {
  woken_.store(true);
  // A queued task that has not started will see the flag.
  if (posted_.exchange(true)) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_ == nullptr) return;  // the channel is gone: posted_ stays set
    loop_->Post([self = shared_from_this()] { self->Deliver(); });
  } catch (...) {
    // Out of memory: the next Wake tries again.
    posted_.store(false);
  }
}

void ParkWaker::Detach() {
  channel_ = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  loop_ = nullptr;
}

void ParkWaker::Deliver() {
  // Cleared before the wake flag is read (sequentially consistent, both
  // here and in Wake), so that a Wake the read misses posts again.
  posted_.store(false);
  if (channel_) channel_->OnWake();
}

}  // namespace netloom
