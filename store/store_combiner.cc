#include "store/store_combiner.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "store/kv_store_pool.h"

namespace {

constexpr uint32_t kQueued = 0;
constexpr uint32_t kSleeping = 1;
constexpr uint32_t kDone = 2;

// Jobs one combiner runs before it lets another thread take over, so its
// own connection's replies are not held back for long.
constexpr int kMaxJobsPerTurn = 256;
// How long a waiter spins before it sleeps: a store job takes a few
// microseconds, so most waits end while spinning.
constexpr int kSpinsBeforeSleep = 4000;

std::atomic<StoreJob*> queued{nullptr};
// Held by the combiner of the moment.
std::atomic<bool> combining{false};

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

// Owners asleep on jobs the combiner finished; woken once the turn is over,
// so the wake-up system calls stay off the path every waiter is queued on.
struct Sleepers {
  std::atomic<uint32_t>* words[kMaxJobsPerTurn];
  int count = 0;
};

void Finish(StoreJob* job, Sleepers* sleepers) {
  if (job->state.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
    if (sleepers->count == kMaxJobsPerTurn) {
      FutexWake(&job->state);
    } else {
      sleepers->words[sleepers->count++] = &job->state;
    }
  }
}

bool IsDone(const StoreJob* job) {
  return job->state.load(std::memory_order_acquire) == kDone;
}

// Runs queued jobs, oldest first, until none is left or the turn is over.
void Combine(KvStorePool* pool, Sleepers* sleepers) {
  StoreBatch batch(pool);
  int ran = 0;
  while (ran < kMaxJobsPerTurn) {
    StoreJob* stack = queued.exchange(nullptr, std::memory_order_acquire);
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
      Finish(job, sleepers);
      ++ran;
    }
  }
}

bool TryCombine(KvStorePool* pool) {
  if (combining.exchange(true, std::memory_order_acquire)) return false;
  Sleepers sleepers;
  Combine(pool, &sleepers);
  combining.store(false, std::memory_order_release);
  for (int i = 0; i < sleepers.count; ++i) FutexWake(sleepers.words[i]);
  return true;
}

}  // namespace

void StoreCombiner::Run(KvStorePool* pool, StoreJob* job) {
  job->state.store(kQueued, std::memory_order_relaxed);
  job->next = queued.load(std::memory_order_relaxed);
  while (!queued.compare_exchange_weak(
      job->next, job, std::memory_order_release, std::memory_order_relaxed)) {
  }
  for (;;) {
    if (IsDone(job)) return;
    if (TryCombine(pool)) continue;
    // Another thread is combining and will likely run this job soon.
    bool turnFree = false;
    for (int i = 0; i < kSpinsBeforeSleep; ++i) {
      if (IsDone(job)) return;
      if ((i & 63) == 63 && !combining.load(std::memory_order_relaxed)) {
        turnFree = true;
        break;
      }
      Pause();
    }
    if (turnFree) continue;
    uint32_t expected = kQueued;
    if (job->state.compare_exchange_strong(expected, kSleeping,
                                           std::memory_order_acq_rel)) {
      FutexWait(&job->state, kSleeping);
      expected = kSleeping;
      job->state.compare_exchange_strong(expected, kQueued,
                                         std::memory_order_acq_rel);
    }
  }
}
