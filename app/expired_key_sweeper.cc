/*
 * Deletes expired keys in the background: a thread waits out an interval, sweeps the shards up to
 * a row limit, and starts over until told to stop. Stop raises a flag under the lock, wakes the
 * waiting thread and joins it.
 */
#include "app/expired_key_sweeper.h"

#include <system_error>

#include "store/kv_store.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

ExpiredKeySweeper::~ExpiredKeySweeper() { Stop(); }

bool ExpiredKeySweeper::Start(std::chrono::milliseconds interval, int limit,
                              ShardedStore* store) {
  if (thread_.joinable()) return true;
  if (interval.count() <= 0) return false;
  interval_ = interval;
  limit_ = limit;
  store_ = store;
  {
    // After an earlier Stop the flag is still set, and a new thread would end at once.
    MutexLock hold(&lock_);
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
    MutexLock hold(&lock_);
    stop_ = true;
  }
  wake_.SignalAll();
  thread_.join();
}

int ExpiredKeySweeper::SweepOnce(ShardedStore* store, int limit) {
  if (store == nullptr || store->count() < 1) return -1;
  const int count = store->count();
  int deleted = 0;
  int left = limit;
  for (int i = 0; i < count && left > 0; ++i) {
    // With 4 shards and nextShard_ at 3 the order is 3, 0, 1, 2.
    const int index = (nextShard_ + i) % count;
    StoreLease lease(store->shard(index));
    KvStore* shard = lease.store();
    const int rows = shard != nullptr ? shard->DeleteExpired(left) : -1;
    // Leaves nextShard_ alone, so the next sweep starts at the same shard.
    if (rows < 0) return -1;
    deleted += rows;
    left -= rows;
  }
  nextShard_ = (nextShard_ + 1) % count;
  return deleted;
}

void ExpiredKeySweeper::Loop() {
  for (;;) {
    {
      MutexLock hold(&lock_);
      // A spurious wake-up must not start an early sweep: wait out the
      // whole interval unless stopped.
      const auto deadline = std::chrono::steady_clock::now() + interval_;
      while (!stop_ && wake_.WaitUntil(&lock_, deadline)) {
      }
      if (stop_) return;
    }
    SweepOnce(store_, limit_);
  }
}

}  // namespace brindled
