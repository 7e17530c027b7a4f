// KvStorePool: one store object. It holds a fixed set of KvStore connections
// to one shared in-memory database, lent to command handlers one at a time,
// and everything that serializes work on that database: the store lock, the
// leases' turn at it, the loan the leases of one thread share, and the
// combiner that runs other threads' work where the store is held. Two pools
// on two databases are two independent stores.
//
// The store lock: every statement on the database runs while its thread
// holds this pool's store lock. SQLite's shared cache answers a statement
// that meets another connection's table lock with SQLITE_LOCKED at once, and
// takes one internal mutex per statement anyway, so the store is
// single-threaded whatever we do. Holding our own lock turns those failures
// into short waits, so a conflict never changes a reply. Keep the time under
// it short: everything but the statements runs outside it.
//
// The loan: since the store lock is exclusive, at most one thread holds this
// pool's loan (one connection and the store lock) at a time, so the pool
// keeps it: its owning thread and its connection. Leases and batches on the
// owning thread share it (store/store_lease.h). A thread may hold the loans
// of several pools at once; threads that do must take them in one fixed
// order, or two of them can wait for each other for ever.
//
// Threading: Acquire, Release and the combiner are safe from any thread; a
// loan belongs to the thread that took it.
// Ownership: the pool owns its connections and must outlive every lease,
// batch and combiner run made on it.
#ifndef BRINDLED_STORE_KV_STORE_POOL_H_
#define BRINDLED_STORE_KV_STORE_POOL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/hand_off_semaphore.h"
#include "store/kv_store.h"
#include "store/store_combiner.h"

class KvStorePool {
 public:
  KvStorePool() = default;
  KvStorePool(const KvStorePool&) = delete;
  KvStorePool& operator=(const KvStorePool&) = delete;
  virtual ~KvStorePool();

  // Opens count connections to databaseName; Acquire waits at most
  // waitSeconds. 1 created, 0 failed (count 0, or an open failed).
  [[nodiscard]] int Create(const char* databaseName, int count,
                           int waitSeconds);
  // A free connection, or null when none became free within the wait.
  // Connections are handed out in the order they came back.
  KvStore* Acquire();
  // Gives a borrowed connection back; null or a foreign store is ignored.
  void Release(KvStore* store);

  // The store lock, for a connection to this pool's database that the pool
  // does not lend (the sweeper's own): lock it around that connection's
  // statements, and wait for nothing of this pool while holding it. Not for
  // a thread that holds this pool's loan, which holds the lock already.
  // Leases take it themselves, after a connection and their turn.
  brindled::Mutex* storeLock() RETURN_CAPABILITY(storeLock_) {
    return &storeLock_;
  }

  // The combiner that runs store jobs on this pool (store/store_combiner.h).
  StoreCombiner* combiner() { return &combiner_; }

 private:
  friend class StoreLease;
  friend class StoreBatch;

  // For StoreLease: this thread's loan of the pool when it holds one, else
  // a new loan; null when no connection became free in time. *ownsLoan says
  // whether the lease took the loan for itself and must end it (EndLoan):
  // a loan taken while this thread has a batch open belongs to the batch.
  KvStore* BeginLease(bool* ownsLoan) {
    if (LoanHeldHere()) {       // the fast path of every lease in a batch
      storeLock_.AssertHeld();  // the loan's owner holds the lock
      *ownsLoan = false;
      return loanStore_;
    }
    return BeginLoanedLease(ownsLoan);
  }
  void EndLoan();
  // For StoreBatch: true when the batch is this thread's open batch on the
  // pool; false (it adds nothing) when the thread already holds the loan or
  // has a batch open. Batches on one pool are open one at a time: a batch
  // opened while another thread's is open waits for it to close. The
  // server's batches are its combiner's turns, exclusive anyway.
  bool OpenBatch();
  // Ends the batch's loan, if it took one.
  void CloseBatch();

  bool LoanHeldHere() const {
    return loanOwner_.load(std::memory_order_acquire) ==
           std::this_thread::get_id();
  }
  // BeginLease for a thread without the loan: takes it, for the lease or
  // for the thread's open batch.
  KvStore* BeginLoanedLease(bool* ownsLoan);
  // Pool connection first, store lock second: waiting for a connection
  // while holding the lock would stall every other borrower.
  KvStore* TakeLoan();

  brindled::Mutex lock_;
  // Counts the free connections. A HandOffSemaphore rather than
  // std::counting_semaphore, so that a waiter under steady load is served
  // within a few milliseconds instead of timing out.
  std::unique_ptr<brindled::HandOffSemaphore> semaphore_ GUARDED_BY(lock_);
  uint32_t waitMs_ GUARDED_BY(lock_) = 1000;
  std::vector<std::unique_ptr<KvStore>> stores_ GUARDED_BY(lock_);
  std::vector<int> freeRing_ GUARDED_BY(lock_);
  // Per connection, whether it is lent out; a second Release of one store
  // must not put it in the ring twice.
  std::vector<char> lent_ GUARDED_BY(lock_);
  int count_ GUARDED_BY(lock_) = 0;
  int head_ GUARDED_BY(lock_) = 0;
  int freeCount_ GUARDED_BY(lock_) = 0;

  brindled::Mutex storeLock_;
  // The semaphore of one unit that leases pass before they lock storeLock_,
  // so that they get it in turn; the sweeper locks it directly.
  brindled::HandOffSemaphore leaseTurn_{1};
  // The thread holding the loan; compared with this thread's id on every
  // lease, so only the owner ever finds its own id here.
  std::atomic<std::thread::id> loanOwner_{};
  KvStore* loanStore_ GUARDED_BY(storeLock_) = nullptr;
  // The thread whose batch is open, with or without the loan yet.
  std::atomic<std::thread::id> batchOwner_{};
  // A batch waiting for another thread's to close (never in the server).
  std::atomic<int> batchWaiters_{0};
  brindled::Mutex batchLock_;
  brindled::CondVar batchClosed_;

  StoreCombiner combiner_{this};
};

#endif  // BRINDLED_STORE_KV_STORE_POOL_H_
