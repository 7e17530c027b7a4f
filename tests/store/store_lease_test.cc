#include "store/store_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "store/kv_store_pool.h"
#include "tests/store/test_database.h"

namespace {

// Whether some other thread holds pool's store lock right now.
bool LockHeldElsewhere(KvStorePool& pool) {
  bool taken = false;
  std::thread probe([&] {
    if (pool.storeLock()->TryLock()) {
      pool.storeLock()->Unlock();
      taken = true;
    }
  });
  probe.join();
  return !taken;
}

// A pool of one connection, so that a lease which wrongly acquired a second
// one would come back null after the wait.
class StoreLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.Create(UniqueDatabaseName().c_str(), 1, 1), 1);
  }
  bool StoreLockHeldElsewhere() { return LockHeldElsewhere(pool_); }
  // The pool's connection is free again: take it and give it back.
  bool PoolConnectionFree() { return ConnectionFree(pool_); }
  static bool ConnectionFree(KvStorePool& pool) {
    KvStore* store = nullptr;
    std::thread other([&] { store = pool.Acquire(); });
    other.join();
    pool.Release(store);
    return store != nullptr;
  }

  KvStorePool pool_;
};

TEST_F(StoreLeaseTest, HoldsAConnectionAndTheStoreLockForItsScope) {
  {
    StoreLease lease(&pool_);
    ASSERT_NE(lease.store(), nullptr);
    EXPECT_TRUE(StoreLockHeldElsewhere());
    EXPECT_EQ(lease.store()->Put(0, "k", 1, "v", 0, Upsert), 1);
  }
  EXPECT_FALSE(StoreLockHeldElsewhere());
  EXPECT_TRUE(PoolConnectionFree());
}

TEST_F(StoreLeaseTest, WithoutAPoolThereIsNoStore) {
  StoreLease lease(nullptr);
  EXPECT_EQ(lease.store(), nullptr);
  EXPECT_FALSE(StoreLockHeldElsewhere());
}

TEST_F(StoreLeaseTest, NestedLeaseSharesTheOuterLoan) {
  StoreLease outer(&pool_);
  ASSERT_NE(outer.store(), nullptr);
  {
    StoreLease inner(&pool_);
    EXPECT_EQ(inner.store(), outer.store());
  }
  EXPECT_TRUE(StoreLockHeldElsewhere());
  EXPECT_EQ(outer.store()->Put(0, "k", 1, "v", 0, Upsert), 1);
}

TEST_F(StoreLeaseTest, LeasesInABatchShareOneLoanUntilTheBatchEnds) {
  {
    StoreBatch batch(&pool_);
    EXPECT_FALSE(StoreLockHeldElsewhere());  // nothing taken before a lease
    KvStore* first = nullptr;
    {
      StoreLease lease(&pool_);
      first = lease.store();
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->Put(0, "k", 1, "v", 0, Upsert), 1);
    }
    EXPECT_TRUE(StoreLockHeldElsewhere());
    {
      StoreLease lease(&pool_);
      EXPECT_EQ(lease.store(), first);
      EXPECT_EQ(lease.store()->Exists(0, "k"), 1);
    }
    EXPECT_TRUE(StoreLockHeldElsewhere());
  }
  EXPECT_FALSE(StoreLockHeldElsewhere());
  EXPECT_TRUE(PoolConnectionFree());
}

TEST_F(StoreLeaseTest, NestedBatchAddsNothing) {
  StoreBatch outer(&pool_);
  KvStore* first = nullptr;
  {
    StoreBatch inner(&pool_);
    StoreLease lease(&pool_);
    first = lease.store();
    ASSERT_NE(first, nullptr);
  }
  EXPECT_TRUE(StoreLockHeldElsewhere());  // the inner end gave nothing back
  StoreLease lease(&pool_);
  EXPECT_EQ(lease.store(), first);
}

TEST_F(StoreLeaseTest, BatchInsideALeaseAddsNothing) {
  StoreLease outer(&pool_);
  ASSERT_NE(outer.store(), nullptr);
  {
    StoreBatch batch(&pool_);
    StoreLease inner(&pool_);
    EXPECT_EQ(inner.store(), outer.store());
  }
  EXPECT_TRUE(StoreLockHeldElsewhere());
}

// Each pool is a store of its own: inside a batch on one, a lease or a batch
// on another takes that pool's own connection and lock, and gives them back
// at its end while the first batch keeps its loan.
TEST_F(StoreLeaseTest, LeaseOnAnotherPoolInsideABatchTakesThatPoolsOwn) {
  KvStorePool other;
  ASSERT_EQ(other.Create(UniqueDatabaseName().c_str(), 1, 1), 1);
  StoreBatch batch(&pool_);
  StoreLease lease(&pool_);
  ASSERT_NE(lease.store(), nullptr);
  {
    StoreLease foreign(&other);
    ASSERT_NE(foreign.store(), nullptr);
    EXPECT_NE(foreign.store(), lease.store());
    EXPECT_TRUE(LockHeldElsewhere(other));
    EXPECT_EQ(foreign.store()->Put(0, "k", 1, "v", 0, Upsert), 1);
    EXPECT_EQ(lease.store()->Exists(0, "k"), 0);  // another database
  }
  EXPECT_FALSE(LockHeldElsewhere(other));
  EXPECT_TRUE(ConnectionFree(other));
  {
    StoreBatch otherBatch(&other);
    KvStore* first = nullptr;
    {
      StoreLease foreign(&other);
      first = foreign.store();
      ASSERT_NE(first, nullptr);
    }
    EXPECT_TRUE(LockHeldElsewhere(other));  // the batch keeps it
    StoreLease again(&other);
    EXPECT_EQ(again.store(), first);
  }
  EXPECT_FALSE(LockHeldElsewhere(other));
  EXPECT_TRUE(StoreLockHeldElsewhere());
}

// A pool has one open batch at a time (the turn of its combiner): another
// thread's batch opens once the first has closed, and then takes the loan.
TEST_F(StoreLeaseTest, BatchesOfTwoThreadsOnOnePoolTakeTurns) {
  std::atomic<bool> opened{false};
  KvStore* secondStore = nullptr;
  std::optional<StoreBatch> first(std::in_place, &pool_);
  std::thread second([&] {
    StoreBatch batch(&pool_);
    opened = true;
    StoreLease lease(&pool_);
    secondStore = lease.store();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(opened.load());
  first.reset();
  second.join();
  EXPECT_TRUE(opened.load());
  EXPECT_NE(secondStore, nullptr);
  EXPECT_FALSE(StoreLockHeldElsewhere());
  EXPECT_TRUE(PoolConnectionFree());
}

TEST_F(StoreLeaseTest, BatchWithoutLeasesTakesNothing) {
  { StoreBatch batch(&pool_); }
  EXPECT_TRUE(PoolConnectionFree());
  EXPECT_FALSE(StoreLockHeldElsewhere());
}

// Waits out the pool's full second once.
TEST_F(StoreLeaseTest, BatchRetriesAfterABusyFirstLease) {
  KvStore* taken = pool_.Acquire();
  ASSERT_NE(taken, nullptr);
  {
    StoreBatch batch(&pool_);
    {
      StoreLease busy(&pool_);
      EXPECT_EQ(busy.store(), nullptr);
    }
    EXPECT_FALSE(StoreLockHeldElsewhere());
    pool_.Release(taken);
    StoreLease lease(&pool_);
    EXPECT_EQ(lease.store(), taken);
    EXPECT_TRUE(StoreLockHeldElsewhere());
  }
  EXPECT_FALSE(StoreLockHeldElsewhere());
  EXPECT_TRUE(PoolConnectionFree());
}

// Eight threads of leases and batches on overlapping keys, plus a sweeper
// on a connection of its own under the store lock: no operation may fail
// because another connection's statement was running.
TEST(StoreConcurrencyTest, SerializedLeasesNeverFail) {
  const std::string name = UniqueDatabaseName();
  KvStorePool pool;
  ASSERT_EQ(pool.Create(name.c_str(), 5, 1), 1);
  KvStore sweeperStore;
  ASSERT_EQ(sweeperStore.Open(name.c_str()), 1);

  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  auto fail = [&](const char* what, int result) {
    if (failures.fetch_add(1) < 10) {
      ADD_FAILURE() << what << " gave " << result;
    }
  };

  std::thread sweeper([&] {
    while (!stop) {
      brindled::MutexLock guard(pool.storeLock());
      const int result = sweeperStore.DeleteExpired(50);
      if (result < 0) fail("DeleteExpired", result);
    }
  });

  auto work = [&](int t) {
    const std::string own = "own" + std::to_string(t);
    const std::string ownValue = "value of " + own;
    for (int round = 0; round < kRounds; ++round) {
      const std::string shared = "shared" + std::to_string(round % 7);
      const int64_t expiry = round % 3 == 0 ? NowMs() - 1 : 0;
      // Every other round runs as one batch of several leases.
      std::optional<StoreBatch> batch;
      if (round % 2 == 0) batch.emplace(&pool);
      {
        StoreLease lease(&pool);
        KvStore* store = lease.store();
        if (store == nullptr) {
          fail("lease", 0);
          continue;
        }
        int result = store->Put(0, shared.c_str(), 1, "x", expiry, Upsert);
        if (result != 1) fail("Put shared", result);
        result = store->Put(0, own.c_str(), static_cast<int>(ownValue.size()),
                            ownValue.data(), 0, Upsert);
        if (result != 1) fail("Put own", result);
      }
      {
        StoreLease lease(&pool);
        KvStore* store = lease.store();
        if (store == nullptr) {
          fail("lease", 0);
          continue;
        }
        std::string text;
        int result = store->GetText(0, own.c_str(), &text);
        if (result != 1 || text != ownValue) fail("GetText own", result);
        if (store->Exists(0, own.c_str()) != 1) fail("Exists own", 0);
        int64_t remaining = 0;
        int hasExpiry = 0;
        if (store->GetTtl(0, own.c_str(), &remaining, &hasExpiry) != 1) {
          fail("GetTtl own", 0);
        }
        result = store->GetText(0, shared.c_str(), &text);
        if (result < 0) fail("GetText shared", result);
        if (store->SetExpire(0, shared.c_str(), 0) < 0) fail("SetExpire", -1);
        if (round % 5 == 0) store->Delete(0, shared.c_str());
        result = store->CountKeys(0);
        if (result < 1) fail("CountKeys", result);
        result = store->ForEachKey(0, nullptr, nullptr);
        if (result < 1) fail("ForEachKey", result);
        if (round % 50 == 0 && store->ClearDb(1) != 1) fail("ClearDb", 0);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
  stop = true;
  sweeper.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
