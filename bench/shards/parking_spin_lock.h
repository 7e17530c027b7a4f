#ifndef BRINDLED_BENCH_SHARDS_PARKING_SPIN_LOCK_H_
#define BRINDLED_BENCH_SHARDS_PARKING_SPIN_LOCK_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brindled {

// A lock for holds of a few microseconds: a waiter spins with `pause` for
// about one hold's length, then parks on a futex, so no thread burns a core
// waiting behind a long hold. Any thread; not recursive; owns nothing.
class ParkingSpinLock {
 public:
  explicit ParkingSpinLock(int spinMicros = 3) : spinMicros_(spinMicros) {}
  ParkingSpinLock(const ParkingSpinLock&) = delete;
  ParkingSpinLock& operator=(const ParkingSpinLock&) = delete;

  void lock() {
    uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld,
                                       std::memory_order_acquire)) {
      return;
    }
    // The clock is read only every few dozen pauses: a read costs about as
    // much as the pauses themselves.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(spinMicros_);
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (state_.load(std::memory_order_relaxed) == kFree) {
          expected = kFree;
          if (state_.compare_exchange_weak(expected, kHeld,
                                           std::memory_order_acquire)) {
            return;
          }
        }
        __builtin_ia32_pause();
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    // Parked: whoever takes the lock from here marks it contended, so the
    // unlock knows to wake someone.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kContended, nullptr,
              nullptr, 0);
    }
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kContended = 2;

  std::atomic<uint32_t> state_{kFree};
  const int spinMicros_;
};

}  // namespace brindled

#endif  // BRINDLED_BENCH_SHARDS_PARKING_SPIN_LOCK_H_
