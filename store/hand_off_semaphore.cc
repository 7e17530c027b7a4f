/*
 * Counts free units under one lock and queues the threads that cannot take one, oldest first. Wait
 * takes a free unit at once unless the oldest waiter is overdue; otherwise it links a Waiter from
 * its own stack and sleeps. Release either hands its unit to an overdue waiter, leaving available_
 * alone, or raises the count and signals the oldest.
 */
#include "store/hand_off_semaphore.h"

namespace brindled {

bool HandOffSemaphore::TryAcquireFor(std::chrono::milliseconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  return Wait(&deadline);
}

void HandOffSemaphore::Acquire() { (void)Wait(nullptr); }

bool HandOffSemaphore::Wait(const Clock::time_point* deadline) {
  MutexLock hold(&lock_);
  const Clock::time_point now = Clock::now();
  if (available_ > 0 && !OldestOverdue(now)) {
    --available_;
    return true;
  }
  Waiter self;
  self.since = now;
  if (lastWaiter_ != nullptr) {
    lastWaiter_->next = &self;
  } else {
    firstWaiter_ = &self;
  }
  lastWaiter_ = &self;
  bool timedOut = false;
  for (;;) {
    if (self.granted) return true;  // handed over, already dequeued
    if (firstWaiter_ == &self && available_ > 0) {
      Remove(&self);
      --available_;
      // Two Releases may both have signalled this waiter; with available_ going from 2 to 1, the
      // next in line must be woken for the other unit.
      WakeOldestIfAvailable();
      return true;
    }
    // The timeout is tested after both chances, so a unit that arrived with the deadline is still
    // taken.
    if (timedOut) break;
    if (deadline == nullptr) {
      self.ready.Wait(&lock_);
    } else {
      timedOut = !self.ready.WaitUntil(&lock_, *deadline);
    }
  }
  Remove(&self);
  WakeOldestIfAvailable();
  return false;
}

void HandOffSemaphore::Release() {
  MutexLock hold(&lock_);
  if (OldestOverdue(Clock::now())) {
    // Signalled under the lock: the waiter's frame ends once it sees granted.
    Waiter* waiter = firstWaiter_;
    Remove(waiter);
    waiter->granted = true;
    waiter->ready.Signal();
    return;
  }
  ++available_;
  WakeOldestIfAvailable();
}

bool HandOffSemaphore::OldestOverdue(Clock::time_point now) const {
  return firstWaiter_ != nullptr && now - firstWaiter_->since >= kHandOffAfter;
}

void HandOffSemaphore::Remove(Waiter* waiter) {
  Waiter* previous = nullptr;
  for (Waiter* w = firstWaiter_; w != waiter; w = w->next) previous = w;
  if (previous != nullptr) {
    previous->next = waiter->next;
  } else {
    firstWaiter_ = waiter->next;
  }
  if (lastWaiter_ == waiter) lastWaiter_ = previous;
  waiter->next = nullptr;
}

void HandOffSemaphore::WakeOldestIfAvailable() {
  if (firstWaiter_ != nullptr && available_ > 0) {
    firstWaiter_->ready.Signal();
  }
}

}  // namespace brindled
