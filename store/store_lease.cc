#include "store/store_lease.h"

#include "store/kv_store_pool.h"

StoreLease::StoreLease(KvStorePool* pool) : pool_(pool) {
  if (pool_ != nullptr) store_ = pool_->BeginLease(&ownsLoan_);
}

StoreLease::~StoreLease() {
  if (ownsLoan_) pool_->EndLoan();
  store_ = nullptr;
}

StoreBatch::StoreBatch(KvStorePool* pool) : pool_(pool) {
  if (pool_ != nullptr) open_ = pool_->OpenBatch();
}

StoreBatch::~StoreBatch() {
  if (open_) pool_->CloseBatch();
}
