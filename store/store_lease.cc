#include "store/store_lease.h"

#include "store/sharded_store.h"
#include "store/store_shard.h"

namespace brindled {

namespace {

// BusyRefusals alive on this thread, and refused set leases alive on it.
thread_local int tRefusals = 0;
thread_local int tRefusedSets = 0;
// Shards this thread holds, and the first it took while it held none.
thread_local int tHeld = 0;
thread_local int tFirstHeld = -1;

void NoteTaken(int index) {
  if (tHeld == 0) tFirstHeld = index;
  ++tHeld;
}

}  // namespace

BusyRefusal::BusyRefusal() { ++tRefusals; }
BusyRefusal::~BusyRefusal() { --tRefusals; }

int StoreLease::SoleShard() { return tHeld == 1 ? tFirstHeld : -1; }

// A lease holds its shard only when this thread did not already: a
// condition the analysis cannot follow, so the four are left out of it.
StoreLease::StoreLease(StoreShard* shard) NO_THREAD_SAFETY_ANALYSIS
    : shard_(shard) {
  if (shard_ == nullptr) return;
  if (!shard_->HeldHere()) {
    if (tRefusals == 0) {
      shard_->Take();
    } else if (tRefusedSets > 0 || !shard_->TakeUnlessBusy()) {
      refusedBusy_ = true;
      return;
    }
    owns_ = true;
    NoteTaken(shard_->index());
  }
  store_ = shard_->store();
}

StoreLease::~StoreLease() NO_THREAD_SAFETY_ANALYSIS {
  if (!owns_) return;
  --tHeld;
  shard_->Give();
}

namespace {

void GiveBack(ShardedStore* store, uint64_t taken);

// Takes, in index order, the shards of store in wanted that this thread
// does not hold; the bits of those it took. Under a BusyRefusal a shard a
// script holds past its time gives every one back: *refused then.
uint64_t TakeInOrder(ShardedStore* store, uint64_t wanted,
                     bool* refused) NO_THREAD_SAFETY_ANALYSIS {
  static_assert(ShardedStore::kMaxShards <= 64, "one bit per shard");
  uint64_t taken = 0;
  for (int i = 0; i < store->count(); ++i) {
    if (((wanted >> i) & 1u) == 0) continue;
    StoreShard* shard = store->shard(i);
    if (shard->HeldHere()) continue;
    if (tRefusals == 0) {
      shard->Take();
    } else if (tRefusedSets > 0 || !shard->TakeUnlessBusy()) {
      GiveBack(store, taken);
      *refused = true;
      ++tRefusedSets;
      return 0;
    }
    taken |= uint64_t{1} << i;
    NoteTaken(i);
  }
  return taken;
}

void GiveBack(ShardedStore* store, uint64_t taken) NO_THREAD_SAFETY_ANALYSIS {
  for (int i = store->count() - 1; i >= 0; --i) {
    if ((taken >> i) & 1u) {
      --tHeld;
      store->shard(i)->Give();
    }
  }
}

}  // namespace

AllShardsLease::AllShardsLease(ShardedStore* store) : store_(store) {
  if (store_ != nullptr) taken_ = TakeInOrder(store_, ~uint64_t{0}, &refused_);
}

AllShardsLease::~AllShardsLease() {
  if (store_ != nullptr) GiveBack(store_, taken_);
  if (refused_) --tRefusedSets;
}

ShardSetLease::ShardSetLease(ShardedStore* store, uint64_t shards)
    : store_(store) {
  if (store_ != nullptr) taken_ = TakeInOrder(store_, shards, &refused_);
}

ShardSetLease::~ShardSetLease() {
  if (store_ != nullptr) GiveBack(store_, taken_);
  if (refused_) --tRefusedSets;
}

}  // namespace brindled
