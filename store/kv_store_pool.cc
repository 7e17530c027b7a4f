#include "store/kv_store_pool.h"

#include <chrono>

KvStorePool::~KvStorePool() {
  brindled::MutexLock hold(&lock_);
  stores_.clear();
  freeRing_.clear();
  lent_.clear();
  semaphore_.reset();
}

int KvStorePool::Create(const char* databaseName, int count, int waitSeconds) {
  if (count <= 0) return 0;
  {
    brindled::MutexLock hold(&lock_);
    if (count_ != 0) return 0;
  }
  std::vector<std::unique_ptr<KvStore>> stores;
  std::vector<int> ring(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto store = std::make_unique<KvStore>();
    if (store->Open(databaseName) != 1) return 0;  // closes what it opened
    stores.push_back(std::move(store));
    ring[static_cast<size_t>(i)] = i;
  }
  brindled::MutexLock hold(&lock_);
  waitMs_ = waitSeconds > 0 ? static_cast<uint32_t>(waitSeconds) * 1000u : 0u;
  semaphore_ = std::make_unique<brindled::HandOffSemaphore>(count);
  stores_ = std::move(stores);
  freeRing_ = std::move(ring);
  lent_.assign(static_cast<size_t>(count), 0);
  count_ = count;
  head_ = 0;
  freeCount_ = count;
  return 1;
}

KvStore* KvStorePool::Acquire() {
  brindled::HandOffSemaphore* semaphore = nullptr;
  uint32_t waitMs = 0;
  {
    brindled::MutexLock hold(&lock_);
    semaphore = semaphore_.get();
    waitMs = waitMs_;
  }
  if (semaphore == nullptr) return nullptr;
  if (!semaphore->TryAcquireFor(std::chrono::milliseconds(waitMs))) {
    return nullptr;
  }
  brindled::MutexLock hold(&lock_);
  if (freeCount_ <= 0) return nullptr;  // cannot happen: the count says free
  const int index = freeRing_[static_cast<size_t>(head_)];
  head_ = (head_ + 1) % count_;
  --freeCount_;
  lent_[static_cast<size_t>(index)] = 1;
  return stores_[static_cast<size_t>(index)].get();
}

void KvStorePool::Release(KvStore* store) {
  if (store == nullptr) return;
  brindled::MutexLock hold(&lock_);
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

// The store lock is held from here to EndLoan, across the scope of a lease
// or a batch, which the analysis cannot follow.
KvStore* KvStorePool::TakeLoan() NO_THREAD_SAFETY_ANALYSIS {
  KvStore* store = Acquire();
  if (store == nullptr) return nullptr;
  leaseTurn_.Acquire();
  storeLock_.Lock();
  loanStore_ = store;
  loanOwner_.store(std::this_thread::get_id(), std::memory_order_release);
  return store;
}

void KvStorePool::EndLoan() NO_THREAD_SAFETY_ANALYSIS {
  KvStore* store = loanStore_;
  loanStore_ = nullptr;
  loanOwner_.store(std::thread::id(), std::memory_order_release);
  storeLock_.Unlock();
  leaseTurn_.Release();
  Release(store);
}

KvStore* KvStorePool::BeginLoanedLease(bool* ownsLoan) {
  *ownsLoan = false;
  KvStore* store = TakeLoan();
  if (store == nullptr) return nullptr;
  // Taken inside this thread's open batch, the loan lasts until the batch
  // closes; a later lease of the batch tries again when this one found no
  // connection.
  *ownsLoan =
      batchOwner_.load(std::memory_order_relaxed) != std::this_thread::get_id();
  return store;
}

bool KvStorePool::OpenBatch() {
  const std::thread::id self = std::this_thread::get_id();
  if (LoanHeldHere() || batchOwner_.load(std::memory_order_relaxed) == self) {
    return false;
  }
  std::thread::id none;
  if (batchOwner_.compare_exchange_strong(none, self,
                                          std::memory_order_acquire)) {
    return true;
  }
  // Another thread's batch is open. Counted before the retry under
  // batchLock_, so that a closing batch that misses the count has already
  // emptied the slot the retry then finds.
  batchWaiters_.fetch_add(1, std::memory_order_seq_cst);
  {
    brindled::MutexLock hold(&batchLock_);
    for (;;) {
      none = std::thread::id();
      if (batchOwner_.compare_exchange_strong(none, self,
                                              std::memory_order_seq_cst)) {
        break;
      }
      batchClosed_.Wait(&batchLock_);
    }
  }
  batchWaiters_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void KvStorePool::CloseBatch() {
  if (LoanHeldHere()) EndLoan();
  batchOwner_.store(std::thread::id(), std::memory_order_seq_cst);
  if (batchWaiters_.load(std::memory_order_seq_cst) != 0) {
    brindled::MutexLock hold(&batchLock_);
    batchClosed_.SignalAll();
  }
}
