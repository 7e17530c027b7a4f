// ParkingLock: a lock for holds of a few microseconds at most (a statement
// on a shard, an append to the command log), taken by many threads. A
// waiter spins with `pause` for about one hold's length and then parks on a
// futex: a thread that sleeps at once costs more than the wait (and, while
// it holds another lock, makes every thread behind that one sleep too),
// and one that spins on costs a core while a long hold (a flush, a
// snapshot's cut) runs. ParkingLockHold holds one for a scope.
//
// Threading: safe from any thread; not recursive. Ownership: owns nothing.
#ifndef BRINDLED_BASE_PARKING_LOCK_H_
#define BRINDLED_BASE_PARKING_LOCK_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/thread_annotations.h"

namespace brindled {

class CAPABILITY("mutex") ParkingLock {
 public:
  // How long a waiter spins before it parks.
  static constexpr int kSpinMicros = 3;

  ParkingLock() = default;
  ParkingLock(const ParkingLock&) = delete;
  ParkingLock& operator=(const ParkingLock&) = delete;

  void Lock() ACQUIRE() {
    uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld,
                                       std::memory_order_acquire)) {
      return;
    }
    (void)LockContended();
  }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld,
                                          std::memory_order_acquire);
  }
  // Lock, unless stop is set before the lock is had: false then. A parked
  // waiter looks at stop at least every kStopCheckMillis.
  [[nodiscard]] bool LockUnless(const std::atomic<bool>& stop)
      TRY_ACQUIRE(true) {
    if (TryLock()) return true;
    return LockContended(&stop);
  }
  void Unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
  void AssertHeld() ASSERT_CAPABILITY(this) {}

  // One step of a spin: tells the core that this thread waits.
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  // Held, and a waiter may be parked: the unlock wakes one.
  static constexpr uint32_t kContended = 2;

  static constexpr int kStopCheckMillis = 20;

  bool LockContended(const std::atomic<bool>* stop = nullptr) {
    // The clock is read every few dozen pauses: one read costs about as
    // much.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(kSpinMicros);
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (state_.load(std::memory_order_relaxed) == kFree) {
          uint32_t expected = kFree;
          if (state_.compare_exchange_weak(expected, kHeld,
                                           std::memory_order_acquire)) {
            return true;
          }
        }
        Pause();
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    // From here whoever takes the lock marks it contended, so that its
    // unlock wakes the next sleeper.
    const struct timespec wait = {0, kStopCheckMillis * 1000000L};
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      if (stop != nullptr && stop->load(std::memory_order_acquire)) {
        return false;
      }
      syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kContended,
              stop != nullptr ? &wait : nullptr, nullptr, 0);
    }
    return true;
  }

  std::atomic<uint32_t> state_{kFree};
};

class SCOPED_CAPABILITY ParkingLockHold {
 public:
  explicit ParkingLockHold(ParkingLock* lock) ACQUIRE(lock) : lock_(lock) {
    lock_->Lock();
  }
  ~ParkingLockHold() RELEASE() { lock_->Unlock(); }
  ParkingLockHold(const ParkingLockHold&) = delete;
  ParkingLockHold& operator=(const ParkingLockHold&) = delete;

 private:
  ParkingLock* const lock_;
};

}  // namespace brindled

#endif  // BRINDLED_BASE_PARKING_LOCK_H_
