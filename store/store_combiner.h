// StoreCombiner: runs work that needs the store on whichever thread holds
// it, so that many I/O threads share the single-threaded store without
// handing its lock from one to the next for every request.
//
// A thread with work queues a StoreJob and tries to become the combiner. The
// combiner runs every queued job, its own and the other threads', one after
// another inside one StoreBatch (one loan of a pooled connection and one
// hold of the store lock), then lets go. A thread whose job another combiner
// runs waits for it: spinning first, then asleep on the job's state.
//
// Threading: Run is safe from any thread. A job's function runs on some
// thread while the job's owner waits inside Run, so it may use the owner's
// state freely but must not touch anything bound to the owner's thread.
// Ownership: a StoreJob lives on its owner's stack for the length of Run.
// The pool must outlive every Run.
#ifndef BRINDLED_STORE_STORE_COMBINER_H_
#define BRINDLED_STORE_STORE_COMBINER_H_

#include <atomic>
#include <cstdint>

class KvStorePool;

struct StoreJob {
  void (*run)(void* context) = nullptr;
  void* context = nullptr;
  // kQueued, kSleeping (its owner waits on the futex) or kDone.
  std::atomic<uint32_t> state{0};
  StoreJob* next = nullptr;
};

class StoreCombiner {
 public:
  // Runs job->run(job->context) while this thread, or the combiner of the
  // moment, holds a StoreBatch on pool. Returns once it has run.
  static void Run(KvStorePool* pool, StoreJob* job);
};

#endif  // BRINDLED_STORE_STORE_COMBINER_H_
