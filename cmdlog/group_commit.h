// GroupCommit: many threads' write throughs of the command log, as few
// writes of the file as there can be. A caller whose records are appended
// needs a write that starts after its call; when one is running already,
// the caller waits for it to end (its records may have come too late for
// it) and then either finds that a later write took its records or runs
// that write itself, for every thread that waits meanwhile.
//
// A waiter spins for about one write's length before it sleeps: the wait
// is short, and a sleeping waiter costs a wake-up on top.
//
// Threading: safe from any thread. Ownership: owns nothing.
#ifndef BRINDLED_CMDLOG_GROUP_COMMIT_H_
#define BRINDLED_CMDLOG_GROUP_COMMIT_H_

#include <atomic>
#include <cstdint>

namespace brindled {

class GroupCommit {
 public:
  GroupCommit() = default;
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Makes sure that a run of write (true: written) starts after this call,
  // running it here when no other thread does. True when such a run, or a
  // later one, wrote.
  template <typename Write>
  bool Run(Write&& write) {
    // A read-modify-write: the run that numbers itself after this one sees
    // every record the caller appended before it.
    const uint64_t wanted =
        started_.fetch_add(0, std::memory_order_acq_rel) + 1;
    for (;;) {
      if (ended_.load(std::memory_order_acquire) >= wanted) break;
      bool idle = false;
      if (!running_.compare_exchange_strong(idle, true,
                                            std::memory_order_acq_rel)) {
        Wait(wanted);
        continue;
      }
      if (ended_.load(std::memory_order_acquire) < wanted) {
        const uint64_t number =
            started_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (write()) written_.store(number, std::memory_order_release);
        ended_.store(number, std::memory_order_release);
      }
      running_.store(false, std::memory_order_release);
      WakeWaiters();
    }
    return written_.load(std::memory_order_acquire) >= wanted;
  }

 private:
  // Until the run under way ends, or runs ended up to wanted.
  void Wait(uint64_t wanted);
  void WakeWaiters();
  bool Waiting(uint64_t wanted) const {
    return running_.load(std::memory_order_acquire) &&
           ended_.load(std::memory_order_acquire) < wanted;
  }

  // Runs numbered from 1 as they start; the last that ended, the last that
  // wrote; one at a time.
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> ended_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> running_{false};
  // Moves at every end, for the sleepers' futex; and how many sleep.
  std::atomic<uint32_t> ends_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_GROUP_COMMIT_H_
