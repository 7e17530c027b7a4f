// StoreLease, the scoped holder through which every borrower uses one of a
// pool's connections, and StoreBatch, which lets the leases of one
// pipelined batch share a single loan.
//
// Threading: a lease or a batch belongs to the thread that made it and lives
// on its stack; leases and batches on one thread end in reverse order.
// Ownership: the pool must outlive every lease and batch made on it.
#ifndef BRINDLED_STORE_STORE_LEASE_H_
#define BRINDLED_STORE_STORE_LEASE_H_

#include "store/kv_store.h"

class KvStorePool;

// Borrows a connection of pool for a scope and holds the pool's store lock
// while it has one, so the borrower's statements never meet another
// connection's. When this thread already holds the pool's loan (inside a
// StoreBatch, or inside another lease on the pool: a snapshot started from
// a handler) it shares that loan. A lease on another pool takes that pool's
// own loan, whatever this thread holds of the first.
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
  // True when this lease took the loan itself and ends it at its end.
  bool ownsLoan_ = false;
};

// While alive, the leases made on this thread on pool share one connection
// and one hold of the pool's store lock, taken by the first of them and
// given back when the batch ends. A batch made while this thread already
// has a batch open or holds the loan on the same pool adds nothing. If the
// first lease finds no free connection in time it gets null, and a later
// lease of the batch tries again. One batch per pool is open at a time; a
// batch made while another thread's batch on the pool is open waits for it.
class StoreBatch {
 public:
  explicit StoreBatch(KvStorePool* pool);
  StoreBatch(const StoreBatch&) = delete;
  StoreBatch& operator=(const StoreBatch&) = delete;
  ~StoreBatch();

 private:
  KvStorePool* pool_;
  bool open_ = false;
};

#endif  // BRINDLED_STORE_STORE_LEASE_H_
