#include "cmdlog/group_commit.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "base/parking_lock.h"

namespace brindled {

namespace {

// About one write of a pass's records.
constexpr auto kSpin = std::chrono::microseconds(20);

}  // namespace

void GroupCommit::Wait(uint64_t wanted) {
  // The clock is read every few dozen pauses: one read costs about as much.
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 32; ++i) {
      if (!Waiting(wanted)) return;
      ParkingLock::Pause();
    }
  } while (std::chrono::steady_clock::now() < until);
  const uint32_t ends = ends_.load(std::memory_order_seq_cst);
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // An end after the load above changed ends_: the wait returns at once.
  if (Waiting(wanted)) {
    syscall(SYS_futex, &ends_, FUTEX_WAIT_PRIVATE, ends, nullptr, nullptr, 0);
  }
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void GroupCommit::WakeWaiters() {
  ends_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    syscall(SYS_futex, &ends_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
  }
}

}  // namespace brindled
