#include "app/expired_key_sweeper.h"

#include <system_error>

#include "store/kv_store.h"
#include "store/kv_store_pool.h"

ExpiredKeySweeper::~ExpiredKeySweeper() { Stop(); }

bool ExpiredKeySweeper::Start(std::chrono::milliseconds interval, int limit,
                              KvStorePool* pool, KvStore* store,
                              AfterSweep afterSweep) {
  if (thread_.joinable()) return true;
  if (interval.count() <= 0) return false;
  interval_ = interval;
  limit_ = limit;
  pool_ = pool;
  store_ = store;
  afterSweep_ = std::move(afterSweep);
  {
    brindled::MutexLock hold(&lock_);
    stop_ = false;
  }
  try {
    thread_ = std::thread(&ExpiredKeySweeper::Loop, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ExpiredKeySweeper::Stop() {
  if (!thread_.joinable()) return;
  {
    brindled::MutexLock hold(&lock_);
    stop_ = true;
  }
  wake_.SignalAll();
  thread_.join();
}

int ExpiredKeySweeper::SweepOnce(KvStorePool* pool, KvStore* store, int limit) {
  if (pool == nullptr || store == nullptr) return -1;
  // Our connection is not pooled, so it takes the lock directly; nothing
  // else is held here, which keeps the lock order of the leases.
  brindled::MutexLock hold(pool->storeLock());
  return store->DeleteExpired(limit);
}

void ExpiredKeySweeper::Loop() {
  for (;;) {
    {
      brindled::MutexLock hold(&lock_);
      // A spurious wake-up must not start an early sweep: wait out the
      // whole interval unless stopped.
      const auto deadline = std::chrono::steady_clock::now() + interval_;
      while (!stop_ && wake_.WaitUntil(&lock_, deadline)) {
      }
      if (stop_) return;
    }
    const int deleted = SweepOnce(pool_, store_, limit_);
    if (afterSweep_) afterSweep_(deleted);
  }
}
