#include "store/store_lease.h"

#include "store/sharded_store.h"
#include "store/store_shard.h"

namespace brindled {

StoreLease::StoreLease(StoreShard* shard) : shard_(shard) {
  if (shard_ == nullptr) return;
  if (!shard_->HeldHere()) {
    shard_->Take();
    owns_ = true;
  }
  store_ = shard_->store();
}

StoreLease::~StoreLease() {
  if (owns_) shard_->Give();
}

AllShardsLease::AllShardsLease(ShardedStore* store) : store_(store) {
  static_assert(ShardedStore::kMaxShards <= 64, "one bit per shard");
  if (store_ == nullptr) return;
  for (int i = 0; i < store_->count(); ++i) {
    StoreShard* shard = store_->shard(i);
    if (shard->HeldHere()) continue;
    shard->Take();
    taken_ |= 1ull << i;
  }
}

AllShardsLease::~AllShardsLease() {
  if (store_ == nullptr) return;
  for (int i = store_->count() - 1; i >= 0; --i) {
    if ((taken_ >> i) & 1u) store_->shard(i)->Give();
  }
}

}  // namespace brindled
