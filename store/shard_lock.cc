#include "store/shard_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace brindled {

namespace {

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void ShardLock::LockContended() {
  // The clock is read every few dozen pauses: one read costs about as much.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (state_.load(std::memory_order_relaxed) == kFree) {
        uint32_t expected = kFree;
        if (state_.compare_exchange_weak(expected, kHeld,
                                         std::memory_order_acquire)) {
          return;
        }
      }
      Pause();
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  // From here whoever takes the lock marks it contended, so that its unlock
  // wakes the next sleeper.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kContended, nullptr,
            nullptr, 0);
  }
}

void ShardLock::Wake() {
  syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace brindled
