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

AllShardsLease::AllShardsLease(ShardedStore* store) NO_THREAD_SAFETY_ANALYSIS
    : store_(store) {
  static_assert(ShardedStore::kMaxShards <= 64, "one bit per shard");
  if (store_ == nullptr) return;
  for (int i = 0; i < store_->count(); ++i) {
    StoreShard* shard = store_->shard(i);
    if (shard->HeldHere()) continue;
    shard->Take();
    taken_ |= 1ull << i;
  }
}

AllShardsLease::~AllShardsLease() NO_THREAD_SAFETY_ANALYSIS {
  if (store_ == nullptr) return;
  for (int i = store_->count() - 1; i >= 0; --i) {
    if ((taken_ >> i) & 1u) store_->shard(i)->Give();
  }
}

}  // namespace brindled
