#include "store/kv_store_pool.h"

#include <chrono>

#include "store/store_lock.h"

namespace {

// The loan this thread's leases share: a live batch's, or, outside a batch,
// that of the outermost lease holding one.
thread_local StoreBatch* currentBatch = nullptr;
thread_local KvStorePool* loanPool = nullptr;
thread_local KvStore* loanStore = nullptr;

// Pool connection first, store lock second: waiting for a connection while
// holding the lock would stall every other borrower.
KvStore* TakeLoan(KvStorePool* pool) {
  KvStore* store = pool->Acquire();
  if (store != nullptr) {
    StoreLeaseTurn().Acquire();
    StoreLock().lock();
  }
  return store;
}

void GiveBackLoan(KvStorePool* pool, KvStore* store) {
  StoreLock().unlock();
  StoreLeaseTurn().Release();
  pool->Release(store);
}

}  // namespace

KvStorePool::~KvStorePool() {
  stores_.clear();
  freeRing_.clear();
  lent_.clear();
  semaphore_.reset();
}

int KvStorePool::Create(const char* databaseName, int count, int waitSeconds) {
  if (count <= 0 || count_ != 0) return 0;
  std::vector<std::unique_ptr<KvStore>> stores;
  std::vector<int> ring(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto store = std::make_unique<KvStore>();
    if (store->Open(databaseName) != 1) return 0;  // closes what it opened
    stores.push_back(std::move(store));
    ring[static_cast<size_t>(i)] = i;
  }
  std::lock_guard<std::mutex> guard(lock_);
  waitMs_ = waitSeconds > 0 ? static_cast<uint32_t>(waitSeconds) * 1000u : 0u;
  semaphore_ = std::make_unique<HandOffSemaphore>(count);
  stores_ = std::move(stores);
  freeRing_ = std::move(ring);
  lent_.assign(static_cast<size_t>(count), 0);
  count_ = count;
  head_ = 0;
  freeCount_ = count;
  return 1;
}

KvStore* KvStorePool::Acquire() {
  HandOffSemaphore* semaphore = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    semaphore = semaphore_.get();
  }
  if (semaphore == nullptr) return nullptr;
  if (!semaphore->TryAcquireFor(std::chrono::milliseconds(waitMs_))) {
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (freeCount_ <= 0) return nullptr;  // cannot happen: the count says free
  const int index = freeRing_[static_cast<size_t>(head_)];
  head_ = (head_ + 1) % count_;
  --freeCount_;
  lent_[static_cast<size_t>(index)] = 1;
  return stores_[static_cast<size_t>(index)].get();
}

void KvStorePool::Release(KvStore* store) {
  if (store == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (int index = 0; index < count_; ++index) {
    if (stores_[static_cast<size_t>(index)].get() != store) continue;
    if (lent_[static_cast<size_t>(index)] == 0) return;
    lent_[static_cast<size_t>(index)] = 0;
    freeRing_[static_cast<size_t>((head_ + freeCount_) % count_)] = index;
    ++freeCount_;
    semaphore_->Release();
    return;
  }
}

StoreLease::StoreLease(KvStorePool* pool) : pool_(pool) {
  if (pool_ == nullptr) return;
  if (currentBatch != nullptr) {
    StoreBatch* batch = currentBatch;
    if (batch->pool_ != pool_) return;
    if (batch->store_ == nullptr) batch->store_ = TakeLoan(pool_);
    store_ = batch->store_;
    return;
  }
  if (loanStore != nullptr) {
    if (loanPool == pool_) store_ = loanStore;
    return;
  }
  store_ = TakeLoan(pool_);
  if (store_ != nullptr) {
    ownsLoan_ = true;
    loanPool = pool_;
    loanStore = store_;
  }
}

StoreLease::~StoreLease() {
  if (ownsLoan_) {
    loanPool = nullptr;
    loanStore = nullptr;
    GiveBackLoan(pool_, store_);
  }
  store_ = nullptr;
}

StoreBatch::StoreBatch(KvStorePool* pool) : pool_(pool) {
  if (pool_ == nullptr || currentBatch != nullptr || loanStore != nullptr) {
    return;
  }
  active_ = true;
  currentBatch = this;
}

StoreBatch::~StoreBatch() {
  if (!active_) return;
  currentBatch = nullptr;
  if (store_ != nullptr) GiveBackLoan(pool_, store_);
  store_ = nullptr;
}
