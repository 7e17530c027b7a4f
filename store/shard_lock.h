// ShardLock: the lock of one store shard. Holds are a few microseconds (one
// statement, or a batch's group of them), so a waiter spins with `pause`
// for about one hold's length and then parks on a futex: a thread that
// sleeps at once costs more than the wait, and one that spins on costs a
// core while a long hold (a flush, a snapshot's cut) runs.
//
// Threading: safe from any thread; not recursive (StoreLease makes holds
// re-entrant per thread). Ownership: owns nothing.
#ifndef BRINDLED_STORE_SHARD_LOCK_H_
#define BRINDLED_STORE_SHARD_LOCK_H_

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

namespace brindled {

class CAPABILITY("mutex") ShardLock {
 public:
  ShardLock() = default;
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

  void Lock() ACQUIRE() {
    uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld,
                                       std::memory_order_acquire)) {
      return;
    }
    LockContended();
  }
  void Unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) {
      Wake();
    }
  }
  void AssertHeld() ASSERT_CAPABILITY(this) {}

  // How long a waiter spins before it parks.
  static constexpr int kSpinMicros = 3;

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  // Held, and a waiter may be parked: the unlock wakes one.
  static constexpr uint32_t kContended = 2;

  void LockContended();
  void Wake();

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace brindled

#endif  // BRINDLED_STORE_SHARD_LOCK_H_
