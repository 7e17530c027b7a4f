#include "store/store_lease.h"

#include "store/sharded_store.h"
#include "store/store_shard.h"

namespace brindled {

// A lease holds its shard only when this thread did not already: a
// condition the analysis cannot follow, so the four are left out of it.
StoreLease::StoreLease(StoreShard* shard) NO_THREAD_SAFETY_ANALYSIS
    : shard_(shard) {
  if (shard_ == nullptr) return;
  if (!shard_->HeldHere()) {
    shard_->Take();
    owns_ = true;
  }
  store_ = shard_->store();
}

StoreLease::~StoreLease() NO_THREAD_SAFETY_ANALYSIS {
  if (owns_) shard_->Give();
}

namespace {

// Takes, in index order, the shards of store in wanted that this thread
// does not hold; the bits of those it took.
uint64_t TakeInOrder(ShardedStore* store,
                     uint64_t wanted) NO_THREAD_SAFETY_ANALYSIS {
  static_assert(ShardedStore::kMaxShards <= 64, "one bit per shard");
  uint64_t taken = 0;
  for (int i = 0; i < store->count(); ++i) {
    if (((wanted >> i) & 1u) == 0) continue;
    StoreShard* shard = store->shard(i);
    if (shard->HeldHere()) continue;
    shard->Take();
    taken |= uint64_t{1} << i;
  }
  return taken;
}

void GiveBack(ShardedStore* store, uint64_t taken) NO_THREAD_SAFETY_ANALYSIS {
  for (int i = store->count() - 1; i >= 0; --i) {
    if ((taken >> i) & 1u) store->shard(i)->Give();
  }
}

}  // namespace

AllShardsLease::AllShardsLease(ShardedStore* store) : store_(store) {
  if (store_ != nullptr) taken_ = TakeInOrder(store_, ~uint64_t{0});
}

AllShardsLease::~AllShardsLease() {
  if (store_ != nullptr) GiveBack(store_, taken_);
}

ShardSetLease::ShardSetLease(ShardedStore* store, uint64_t shards)
    : store_(store) {
  if (store_ != nullptr) taken_ = TakeInOrder(store_, shards);
}

ShardSetLease::~ShardSetLease() {
  if (store_ != nullptr) GiveBack(store_, taken_);
}

}  // namespace brindled
