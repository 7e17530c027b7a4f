// HandOffSemaphore: a counting semaphore that bounds how long a waiter can
// be overtaken; the waiting primitive behind a pool's free connections and
// its leases' turn at the store lock.
//
// An arrival may take a free unit ahead of sleeping waiters, which keeps
// the units busy; but once the oldest waiter has waited kHandOffAfter, a
// released unit goes straight to it and arrivals queue behind it.
// libstdc++'s std::counting_semaphore and std::mutex let threads that
// release and re-take in a loop overtake a sleeper for up to a second (a
// pool wait then ends "db bussy" with every connection in steady use);
// handing over after 1 ms cut throughput by half, after 10 ms it costs
// little and no wait measured exceeded about 25 ms.
//
// Threading: safe from any thread.
// Ownership: must outlive every waiter; owns nothing else.
#ifndef BRINDLED_STORE_HAND_OFF_SEMAPHORE_H_
#define BRINDLED_STORE_HAND_OFF_SEMAPHORE_H_

#include <chrono>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class HandOffSemaphore {
 public:
  static constexpr std::chrono::milliseconds kHandOffAfter{10};

  explicit HandOffSemaphore(int count) : available_(count) {}
  HandOffSemaphore(const HandOffSemaphore&) = delete;
  HandOffSemaphore& operator=(const HandOffSemaphore&) = delete;

  // Takes a unit, waiting at most wait; false when none came in time.
  [[nodiscard]] bool TryAcquireFor(std::chrono::milliseconds wait)
      EXCLUDES(lock_);
  // Takes a unit, however long that takes.
  void Acquire() EXCLUDES(lock_);
  // Gives a unit back (to the oldest waiter, when it is overdue).
  void Release() EXCLUDES(lock_);

 private:
  using Clock = std::chrono::steady_clock;
  // Lives on the waiting thread's stack while it is queued. Its fields are
  // guarded by the semaphore's lock_, which the analysis cannot name here.
  struct Waiter {
    CondVar ready;
    Clock::time_point since;
    bool granted = false;  // a unit was handed over
    Waiter* next = nullptr;
  };

  bool OldestOverdue(Clock::time_point now) const REQUIRES(lock_);
  void Remove(Waiter* waiter) REQUIRES(lock_);
  void WakeOldestIfAvailable() REQUIRES(lock_);
  bool Wait(const Clock::time_point* deadline) EXCLUDES(lock_);

  Mutex lock_;
  int available_ GUARDED_BY(lock_);
  Waiter* firstWaiter_ GUARDED_BY(lock_) = nullptr;  // oldest first
  Waiter* lastWaiter_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace brindled

#endif  // BRINDLED_STORE_HAND_OFF_SEMAPHORE_H_
