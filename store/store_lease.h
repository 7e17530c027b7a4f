// StoreLease, the scoped hold through which every statement reaches a shard,
// and AllShardsLease, which holds every shard for whole-store work.
//
// A thread waits for a shard only while it holds none of a higher index: a
// thread that holds one shard and waits for a lower one could wait for ever
// against one that holds the lower and waits for the higher. So a thread
// holds one shard, or a set of them taken at once in index order
// (ShardSetLease: work on several keys), or all of them (AllShardsLease:
// whole-store work); it takes a set or all while holding none.
//
// Threading: a lease belongs to the thread that made it and lives on its
// stack; leases on one thread end in reverse order.
// Ownership: the shards must outlive every lease on them.
#ifndef BRINDLED_STORE_STORE_LEASE_H_
#define BRINDLED_STORE_STORE_LEASE_H_

#include <cstdint>

#include "store/kv_store.h"

namespace brindled {

class ShardedStore;
class StoreShard;

// While one lives on a thread (the I/O threads' requests), the thread's
// leases do not wait for a shard that a script holds past its time: they
// are refused instead (StoreLease::refusedBusy, ShardSetLease::refused),
// and so is every further lease of a thread whose set was refused, until
// that set lease ends. Elsewhere (the replay, snapshots) leases wait.
class BusyRefusal {
 public:
  BusyRefusal();
  ~BusyRefusal();
  BusyRefusal(const BusyRefusal&) = delete;
  BusyRefusal& operator=(const BusyRefusal&) = delete;
};

// Holds shard for a scope; shares the hold when this thread holds the shard
// already (inside a batch's group, or inside AllShardsLease).
class StoreLease {
 public:
  explicit StoreLease(StoreShard* shard);
  StoreLease(const StoreLease&) = delete;
  StoreLease& operator=(const StoreLease&) = delete;
  ~StoreLease();

  // The shard's connection; null for a null or closed shard.
  KvStore* store() const { return store_; }
  // Refused: a script past its time holds the shard (BusyRefusal).
  bool refusedBusy() const { return refusedBusy_; }

  // The index of the one shard this thread holds, through leases of any
  // kind; -1 when it holds none or several. A change recorded now concerns
  // that shard's keys alone.
  static int SoleShard();

 private:
  StoreShard* shard_;
  KvStore* store_ = nullptr;
  bool owns_ = false;
  bool refusedBusy_ = false;
};

// Holds every shard of store for a scope, taken in index order (those this
// thread holds already are shared): no statement runs anywhere meanwhile.
class AllShardsLease {
 public:
  explicit AllShardsLease(ShardedStore* store);
  AllShardsLease(const AllShardsLease&) = delete;
  AllShardsLease& operator=(const AllShardsLease&) = delete;
  ~AllShardsLease();
  // Nothing is held: a script past its time holds a shard (BusyRefusal).
  bool refused() const { return refused_; }

 private:
  ShardedStore* store_;
  // Bit i: this lease took shard i itself.
  uint64_t taken_ = 0;
  bool refused_ = false;
};

// Holds the shards of store whose bits are set in shards (bit i: shard i)
// for a scope, taken in index order (those this thread holds already are
// shared), so that work on keys of several shards is one step for every
// other client.
class ShardSetLease {
 public:
  ShardSetLease(ShardedStore* store, uint64_t shards);
  ShardSetLease(const ShardSetLease&) = delete;
  ShardSetLease& operator=(const ShardSetLease&) = delete;
  ~ShardSetLease();
  // Nothing is held: a script past its time holds a shard (BusyRefusal).
  bool refused() const { return refused_; }

 private:
  ShardedStore* store_;
  // Bit i: this lease took shard i itself.
  uint64_t taken_ = 0;
  bool refused_ = false;
};

}  // namespace brindled

#endif  // BRINDLED_STORE_STORE_LEASE_H_
