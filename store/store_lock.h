// The store lock: every statement on the shared in-memory database runs
// while its thread holds this lock. And HandOffSemaphore, the waiting
// primitive behind the pool and behind the leases' turn at the lock.
//
// SQLite's shared cache answers a statement that meets another connection's
// table lock with SQLITE_LOCKED at once, and takes one internal mutex per
// statement anyway, so the store is single-threaded whatever we do. Holding
// our own lock turns those failures into short waits, so a conflict never
// changes a reply. Keep the time under it short: everything but the
// statements runs outside it.
#ifndef BRINDLED_STORE_STORE_LOCK_H_
#define BRINDLED_STORE_STORE_LOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

// Safe from any thread. Taken after a pool connection, never before one.
// Leases take it through StoreLeaseTurn() first, so that they get it in
// turn; other users (the sweeper) lock it directly.
std::mutex& StoreLock();

// A counting semaphore that bounds how long a waiter can be overtaken.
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
class HandOffSemaphore {
 public:
  static constexpr std::chrono::milliseconds kHandOffAfter{10};

  explicit HandOffSemaphore(int count) : available_(count) {}
  HandOffSemaphore(const HandOffSemaphore&) = delete;
  HandOffSemaphore& operator=(const HandOffSemaphore&) = delete;

  // Takes a unit, waiting at most wait; false when none came in time.
  [[nodiscard]] bool TryAcquireFor(std::chrono::milliseconds wait);
  // Takes a unit, however long that takes.
  void Acquire();
  // Gives a unit back (to the oldest waiter, when it is overdue).
  void Release();

 private:
  using Clock = std::chrono::steady_clock;
  // Lives on the waiting thread's stack while it is queued.
  struct Waiter {
    std::condition_variable ready;
    Clock::time_point since;
    bool granted = false;    // a unit was handed over; guarded by lock_
    Waiter* next = nullptr;  // guarded by lock_
  };

  // With lock_ held.
  bool OldestOverdue(Clock::time_point now) const;
  void Remove(Waiter* waiter);
  void WakeOldestIfAvailable();
  bool Wait(const Clock::time_point* deadline);

  std::mutex lock_;
  int available_;                  // guarded by lock_
  Waiter* firstWaiter_ = nullptr;  // guarded by lock_; oldest first
  Waiter* lastWaiter_ = nullptr;   // guarded by lock_
};

// The semaphore of one unit that leases pass before they lock StoreLock().
HandOffSemaphore& StoreLeaseTurn();

#endif  // BRINDLED_STORE_STORE_LOCK_H_
