// KvStorePool: a fixed set of KvStore connections to the shared database,
// lent to command handlers one at a time; StoreLease, the scoped holder
// through which every borrower uses one; and StoreBatch, which lets the
// leases of one pipelined batch share a single loan.
//
// Threading: Acquire and Release are safe from any thread. A lease belongs to
// the thread that made it. A StoreBatch lives on one thread's stack.
// Ownership: the pool owns its stores and must outlive every lease and batch
// made on it.
#ifndef BRINDLED_STORE_KV_STORE_POOL_H_
#define BRINDLED_STORE_KV_STORE_POOL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "store/kv_store.h"
#include "store/store_lock.h"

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

 private:
  // Counts the free connections. A HandOffSemaphore rather than
  // std::counting_semaphore, so that a waiter under steady load is served
  // within a few milliseconds instead of timing out (store/store_lock.h).
  std::unique_ptr<HandOffSemaphore> semaphore_;
  uint32_t waitMs_ = 1000;
  std::vector<std::unique_ptr<KvStore>> stores_;
  std::mutex lock_;
  std::vector<int> freeRing_;  // guarded by lock_
  // Per connection, whether it is lent out; a second Release of one store
  // must not put it in the ring twice. Guarded by lock_.
  std::vector<char> lent_;
  int count_ = 0;
  int head_ = 0;       // guarded by lock_
  int freeCount_ = 0;  // guarded by lock_
};

// Borrows a connection for a scope and holds the store lock while it has
// one, so the borrower's statements never meet another connection's. Inside
// a StoreBatch on this thread, it uses the batch's loan instead; a lease made
// while another lease of this thread holds a loan (a snapshot started from a
// handler) shares that loan. Leases on one thread end in reverse order.
// A lease on a different pool than the loan it would share gets null: the
// store lock cannot be taken twice.
class StoreLease {
 public:
  explicit StoreLease(KvStorePool* pool);
  StoreLease(const StoreLease&) = delete;
  StoreLease& operator=(const StoreLease&) = delete;
  virtual ~StoreLease();

  // Null when no connection became free in time ("db bussy").
  KvStore* store() const { return store_; }

 private:
  KvStorePool* pool_;
  KvStore* store_ = nullptr;
  // True when this lease acquired the connection and the store lock itself
  // and gives them back at its end.
  bool ownsLoan_ = false;
};

// While alive, the leases made on this thread share one connection and one
// hold of the store lock, taken by the first of them and given back when the
// batch ends. A batch made while this thread already has a batch or a lease
// with a loan adds nothing. If the first lease finds no free connection in
// time it gets null, and a later lease of the batch tries again.
class StoreBatch {
 public:
  explicit StoreBatch(KvStorePool* pool);
  StoreBatch(const StoreBatch&) = delete;
  StoreBatch& operator=(const StoreBatch&) = delete;
  ~StoreBatch();

 private:
  friend class StoreLease;

  KvStorePool* pool_;
  KvStore* store_ = nullptr;
  bool active_ = false;
};

#endif  // BRINDLED_STORE_KV_STORE_POOL_H_
