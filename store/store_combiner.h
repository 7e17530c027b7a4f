// StoreCombiner: runs work that needs a store on whichever thread holds it,
// so that many I/O threads share the single-threaded store without handing
// its lock from one to the next for every request.
//
// A thread with work queues a StoreJob and tries to become the combiner. The
// combiner runs every queued job, its own and the other threads', one after
// another inside one StoreBatch (one loan of a pooled connection and one
// hold of the store lock), then lets go. A thread whose job another combiner
// runs waits for it: spinning first, then asleep on the job's state.
//
// Each KvStorePool has its own combiner (its queue and its turn), so the
// combiners of two pools run side by side. A job may run a job on another
// pool's combiner; pools nested that way are taken in one fixed order, as
// their leases are.
//
// Threading: Run is safe from any thread, except one that holds the pool's
// loan or has a batch open on it (a job inside a turn is such a thread): it
// would wait for a combiner that waits for it. A job's function runs on some
// thread while the job's owner waits inside Run, so it may use the owner's
// state freely but must not touch anything bound to the owner's thread.
// Ownership: a StoreJob lives on its owner's stack for the length of Run.
// The combiner is a member of its pool; the pool must outlive every Run.
#ifndef BRINDLED_STORE_STORE_COMBINER_H_
#define BRINDLED_STORE_STORE_COMBINER_H_

#include <atomic>
#include <cstdint>

class KvStorePool;

struct StoreJob {
  // The values of state.
  static constexpr uint32_t kQueued = 0;
  static constexpr uint32_t kSleeping = 1;  // its owner waits on the futex
  static constexpr uint32_t kDone = 2;

  void (*run)(void* context) = nullptr;
  void* context = nullptr;
  std::atomic<uint32_t> state{kQueued};
  StoreJob* next = nullptr;
};

class StoreCombiner {
 public:
  // Jobs one combiner runs before it lets another thread take over, so its
  // own connection's replies are not held back for long. Checked between
  // takes of the queue, so a turn may run a queue's worth more.
  static constexpr int kMaxJobsPerTurn = 256;

  explicit StoreCombiner(KvStorePool* pool) : pool_(pool) {}
  StoreCombiner(const StoreCombiner&) = delete;
  StoreCombiner& operator=(const StoreCombiner&) = delete;

  // Runs job->run(job->context) while this thread, or the combiner of the
  // moment, holds a StoreBatch on pool. Returns once it has run.
  static void Run(KvStorePool* pool, StoreJob* job);

  // The same, on this combiner's pool.
  void RunJob(StoreJob* job);

 private:
  struct Sleepers;

  bool TryCombine();
  void Combine(Sleepers* sleepers);

  KvStorePool* const pool_;
  // On a line of their own: every arrival writes one, every waiter reads
  // the other.
  alignas(64) std::atomic<StoreJob*> queued_{nullptr};  // newest first
  // Held by the combiner of the moment.
  std::atomic<bool> combining_{false};
};

#endif  // BRINDLED_STORE_STORE_COMBINER_H_
