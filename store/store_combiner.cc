#include "store/store_combiner.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "store/kv_store_pool.h"
#include "store/store_lease.h"

namespace {

// How long a waiter spins before it sleeps: a store job takes a few
// microseconds, so most waits end while spinning.
constexpr int kSpinsBeforeSleep = 4000;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while *word is expected, at most a millisecond: a job queued just
// as a combiner let go has no combiner until its owner wakes and takes the
// turn itself.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  struct timespec timeout = {0, 1000000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE,
          expected, &timeout, nullptr, 0);
}

// The owner may return and free the job as soon as it sees kDone; waking an
// address that is no longer in use is harmless, as for a mutex unlock.
void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1,
          nullptr, nullptr, 0);
}

bool IsDone(const StoreJob* job) {
  return job->state.load(std::memory_order_acquire) == StoreJob::kDone;
}

}  // namespace

// Owners asleep on jobs the combiner finished; woken once the turn is over,
// so the wake-up system calls stay off the path every waiter is queued on.
struct StoreCombiner::Sleepers {
  std::atomic<uint32_t>* words[kMaxJobsPerTurn];
  int count = 0;

  void Finish(StoreJob* job) {
    if (job->state.exchange(StoreJob::kDone, std::memory_order_acq_rel) ==
        StoreJob::kSleeping) {
      if (count == kMaxJobsPerTurn) {
        FutexWake(&job->state);
      } else {
        words[count++] = &job->state;
      }
    }
  }
};

void StoreCombiner::Run(KvStorePool* pool, StoreJob* job) {
  pool->combiner()->RunJob(job);
}

// Runs queued jobs, oldest first, until none is left or the turn is over.
void StoreCombiner::Combine(Sleepers* sleepers) {
  StoreBatch batch(pool_);
  int ran = 0;
  while (ran < kMaxJobsPerTurn) {
    StoreJob* stack = queued_.exchange(nullptr, std::memory_order_acquire);
    if (stack == nullptr) break;
    StoreJob* fifo = nullptr;
    while (stack != nullptr) {
      StoreJob* next = stack->next;
      stack->next = fifo;
      fifo = stack;
      stack = next;
    }
    while (fifo != nullptr) {
      StoreJob* job = fifo;
      fifo = job->next;
      job->run(job->context);
      sleepers->Finish(job);
      ++ran;
    }
  }
}

bool StoreCombiner::TryCombine() {
  if (combining_.exchange(true, std::memory_order_acquire)) return false;
  Sleepers sleepers;
  Combine(&sleepers);
  combining_.store(false, std::memory_order_release);
  for (int i = 0; i < sleepers.count; ++i) FutexWake(sleepers.words[i]);
  return true;
}

void StoreCombiner::RunJob(StoreJob* job) {
  job->state.store(StoreJob::kQueued, std::memory_order_relaxed);
  job->next = queued_.load(std::memory_order_relaxed);
  while (!queued_.compare_exchange_weak(
      job->next, job, std::memory_order_release, std::memory_order_relaxed)) {
  }
  for (;;) {
    if (IsDone(job)) return;
    if (TryCombine()) continue;
    // Another thread is combining and will likely run this job soon.
    bool turnFree = false;
    for (int i = 0; i < kSpinsBeforeSleep; ++i) {
      if (IsDone(job)) return;
      if ((i & 63) == 63 && !combining_.load(std::memory_order_relaxed)) {
        turnFree = true;
        break;
      }
      Pause();
    }
    if (turnFree) continue;
    uint32_t expected = StoreJob::kQueued;
    if (job->state.compare_exchange_strong(expected, StoreJob::kSleeping,
                                           std::memory_order_acq_rel)) {
      FutexWait(&job->state, StoreJob::kSleeping);
      expected = StoreJob::kSleeping;
      job->state.compare_exchange_strong(expected, StoreJob::kQueued,
                                         std::memory_order_acq_rel);
    }
  }
}
