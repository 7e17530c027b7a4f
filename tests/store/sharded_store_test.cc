// The shards: a key's fixed shard, the shard count rule, the leases that
// hold one shard or all, and many threads on many shards at once.
#include "store/sharded_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/parking_lock.h"
#include "store/store_lease.h"
#include "tests/store/test_database.h"

namespace brindled {
namespace {

// A key's shard is the documented hash: these figures were worked out
// apart from the code (FNV-1a 64 by hand), so a changed hash shows here.
TEST(ShardIndexTest, FnvOfTheDatabaseNumberThenTheKey) {
  struct Case {
    int db;
    std::string key;
    int count;
    int shard;
  };
  const Case cases[] = {
      {0, "a", 1, 0},
      {0, "a", 16, 12},
      {1, "a", 16, 15},
      {0, "b", 16, 5},
      {0, "key:1", 32, 9},
      {15, "key:1", 32, 16},
      {0, std::string(128, 'k'), 64, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ShardedStore::ShardIndex(c.db, c.key.data(), c.key.size(), c.count),
        c.shard)
        << c.db << " " << c.key << " of " << c.count;
  }
}

TEST(ShardIndexTest, KeysSpreadOverEveryShard) {
  constexpr int kShards = 16;
  std::vector<int> keys(kShards);
  for (int i = 0; i < 16000; ++i) {
    const std::string key = "key:" + std::to_string(i);
    ++keys[static_cast<size_t>(
        ShardedStore::ShardIndex(0, key.data(), key.size(), kShards))];
  }
  for (int shard = 0; shard < kShards; ++shard) {
    EXPECT_GT(keys[static_cast<size_t>(shard)], 800) << shard;
    EXPECT_LT(keys[static_cast<size_t>(shard)], 1200) << shard;
  }
}

TEST(ShardCountTest, SmallestPowerOfTwoAtLeastEightTimesTheThreadsWithinLimits) {
  const std::pair<unsigned, int> cases[] = {
      {0, 8},  {1, 8},  {2, 16}, {3, 32},  {4, 32},
      {5, 64}, {8, 64}, {15, 64}, {200, 64}};
  for (const auto& [threads, count] : cases) {
    EXPECT_EQ(ShardedStore::CountForThreads(threads), count) << threads;
  }
}

TEST(ShardedStoreTest, OpensOneToSixtyFourShards) {
  ShardedStore store;
  EXPECT_EQ(store.Open(0), 0);
  EXPECT_EQ(store.Open(ShardedStore::kMaxShards + 1), 0);
  EXPECT_EQ(store.count(), 0);
  ASSERT_EQ(store.Open(ShardedStore::kMaxShards), 1);
  EXPECT_EQ(store.count(), ShardedStore::kMaxShards);
  ASSERT_EQ(store.Open(3), 1);
  EXPECT_EQ(store.count(), 3);
}

// Each shard is a database of its own; a key lives in the shard ShardFor
// names and nowhere else.
TEST(ShardedStoreTest, ShardsAreSeparateDatabases) {
  ShardedStore store;
  ASSERT_EQ(store.Open(8), 1);
  for (int i = 0; i < 200; ++i) {
    const std::string key = std::string("k").append(std::to_string(i));
    StoreLease lease(store.ShardFor(0, key.c_str()));
    ASSERT_EQ(lease.store()->Put(0, key.c_str(), 1, "v", 0, Upsert), 1);
  }
  int total = 0;
  for (int i = 0; i < store.count(); ++i) {
    StoreLease lease(store.shard(i));
    const int rows = lease.store()->CountKeys(0);
    EXPECT_GT(rows, 0) << i;
    total += rows;
  }
  EXPECT_EQ(total, 200);
  for (int i = 0; i < 200; ++i) {
    const std::string key = std::string("k").append(std::to_string(i));
    StoreShard* home = store.ShardFor(0, key.c_str());
    for (int s = 0; s < store.count(); ++s) {
      StoreLease lease(store.shard(s));
      EXPECT_EQ(lease.store()->Exists(0, key.c_str()),
                store.shard(s) == home ? 1 : 0);
    }
  }
}

TEST(StoreLeaseTest, HoldsTheShardForItsScopeAndNestedLeasesShareIt) {
  ShardedStore store;
  ASSERT_EQ(store.Open(2), 1);
  StoreShard* shard = store.shard(0);
  EXPECT_FALSE(shard->HeldHere());
  {
    StoreLease outer(shard);
    EXPECT_NE(outer.store(), nullptr);
    EXPECT_TRUE(shard->HeldHere());
    {
      StoreLease inner(shard);  // would wait for ever if it took the lock
      EXPECT_EQ(inner.store(), outer.store());
    }
    EXPECT_TRUE(shard->HeldHere());
    EXPECT_FALSE(store.shard(1)->HeldHere());
  }
  EXPECT_FALSE(shard->HeldHere());
  StoreLease none(nullptr);
  EXPECT_EQ(none.store(), nullptr);
}

TEST(StoreLeaseTest, AllShardsLeaseHoldsEveryShardAndSharesHeldOnes) {
  ShardedStore store;
  ASSERT_EQ(store.Open(5), 1);
  {
    AllShardsLease all(&store);
    for (int i = 0; i < store.count(); ++i) {
      EXPECT_TRUE(store.shard(i)->HeldHere());
    }
    StoreLease inside(store.shard(3));
    EXPECT_NE(inside.store(), nullptr);
    AllShardsLease again(&store);  // shares every hold
  }
  for (int i = 0; i < store.count(); ++i) {
    EXPECT_FALSE(store.shard(i)->HeldHere());
  }
}

TEST(StoreLeaseTest, ShardSetLeaseHoldsItsShardsAndSharesHeldOnes) {
  ShardedStore store;
  ASSERT_EQ(store.Open(6), 1);
  {
    StoreLease outer(store.shard(4));
    ShardSetLease set(&store, (1u << 1) | (1u << 4));
    EXPECT_TRUE(store.shard(1)->HeldHere());
    EXPECT_TRUE(store.shard(4)->HeldHere());
    EXPECT_FALSE(store.shard(2)->HeldHere());
  }
  for (int i = 0; i < store.count(); ++i) {
    EXPECT_FALSE(store.shard(i)->HeldHere());
  }
  ShardSetLease none(&store, 0);
  ShardSetLease beyond(&store, uint64_t{1} << 40);  // no such shard
}

// The one shard a thread holds names the lane its changes' records go to;
// several, or none, name none.
TEST(StoreLeaseTest, SoleShardIsTheOneShardHeldThroughAnyLease) {
  ShardedStore store;
  ASSERT_EQ(store.Open(6), 1);
  EXPECT_EQ(StoreLease::SoleShard(), -1);
  {
    StoreLease one(store.shard(4));
    EXPECT_EQ(StoreLease::SoleShard(), 4);
    {
      StoreLease shared(store.shard(4));
      EXPECT_EQ(StoreLease::SoleShard(), 4);
      AllShardsLease all(&store);
      EXPECT_EQ(StoreLease::SoleShard(), -1);
    }
    EXPECT_EQ(StoreLease::SoleShard(), 4);
  }
  EXPECT_EQ(StoreLease::SoleShard(), -1);
  {
    ShardSetLease single(&store, 1u << 2);
    EXPECT_EQ(StoreLease::SoleShard(), 2);
    StoreLease inside(store.shard(2));
    EXPECT_EQ(StoreLease::SoleShard(), 2);
  }
  {
    ShardSetLease pair(&store, (1u << 1) | (1u << 3));
    EXPECT_EQ(StoreLease::SoleShard(), -1);
  }
  EXPECT_EQ(StoreLease::SoleShard(), -1);
}

// Threads move amounts between keys of different shards under the pair's
// set, while others read every key under the whole set and one-shard
// writers run beside: the overlapping sets never deadlock, and no reader
// sees a move half done.
TEST(StoreLeaseTest, OverlappingShardSetsAreOneStepForEveryone) {
  ShardedStore store;
  ASSERT_EQ(store.Open(8), 1);
  constexpr int kKeys = 8;
  constexpr int kTotal = 800;
  std::vector<std::string> keys;
  uint64_t every = 0;
  for (int i = 0; keys.size() < kKeys; ++i) {
    std::string key = std::to_string(i);
    key.insert(key.begin(), 'k');
    const int shard = ShardedStore::ShardIndex(0, key.data(), key.size(), 8);
    if ((every >> shard) & 1u) continue;  // one key per shard
    every |= uint64_t{1} << shard;
    keys.push_back(key);
  }
  auto bit = [&](int k) {
    return uint64_t{1} << ShardedStore::ShardIndex(0, keys[k].data(),
                                                   keys[k].size(), 8);
  };
  auto read = [&](int k) {
    std::string text;
    StoreLease lease(store.ShardFor(0, keys[k].c_str()));
    if (lease.store()->GetText(0, keys[k].c_str(), &text) != 1) return -1;
    return std::stoi(text);
  };
  auto write = [&](int k, int amount) {
    const std::string text = std::to_string(amount);
    StoreLease lease(store.ShardFor(0, keys[k].c_str()));
    return lease.store()->Put(0, keys[k].c_str(), static_cast<int>(text.size()),
                              text.data(), 0, Upsert);
  };
  for (int k = 0; k < kKeys; ++k) ASSERT_EQ(write(k, kTotal / kKeys), 1);
  std::atomic<int> torn{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        const int from = (t + round) % kKeys;
        const int to = (from + 1 + round % (kKeys - 1)) % kKeys;
        ShardSetLease set(&store, bit(from) | bit(to));
        const int a = read(from);
        const int b = read(to);
        if (a > 0 && write(from, a - 1) == 1) (void)write(to, b + 1);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      ShardSetLease set(&store, every);
      int sum = 0;
      for (int k = 0; k < kKeys; ++k) sum += read(k);
      if (sum != kTotal) torn.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      StoreLease lease(store.ShardFor(0, "other"));
      (void)lease.store()->Put(0, "other", 1, "x", 0, Upsert);
    }
  });
  for (int t = 0; t < 4; ++t) threads[static_cast<size_t>(t)].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  int sum = 0;
  for (int k = 0; k < kKeys; ++k) sum += read(k);
  EXPECT_EQ(sum, kTotal);
}

// Another thread's lease on a held shard waits until the holder lets go,
// then runs; its writes are never lost.
TEST(StoreLeaseTest, AHeldShardMakesOthersWaitNotFail) {
  ShardedStore store;
  ASSERT_EQ(store.Open(2), 1);
  std::atomic<bool> done{false};
  std::thread other;
  {
    AllShardsLease all(&store);
    other = std::thread([&] {
      StoreLease lease(store.shard(1));
      EXPECT_EQ(lease.store()->Put(0, "k", 1, "v", 0, Upsert), 1);
      done = true;
    });
    // Holds long enough for the waiter to pass its spin and park.
    const int64_t until = NowMs() + 20;
    while (NowMs() < until) std::this_thread::yield();
    EXPECT_FALSE(done.load());
  }
  other.join();
  EXPECT_TRUE(done.load());
  StoreLease lease(store.shard(1));
  EXPECT_EQ(lease.store()->Exists(0, "k"), 1);
}

// The lock itself: counts made under it by many threads add up.
TEST(ParkingLockTest, ExcludesEveryOtherHolder) {
  ParkingLock lock;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.Lock();
        ++counter;
        lock.Unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 20000);
}

// Holds longer than the spin, so waiters park: every unlock that has a
// sleeper behind it must wake one, or a thread here never finishes.
TEST(ParkingLockTest, ParkedWaitersAreWoken) {
  ParkingLock lock;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        ParkingLockHold hold(&lock);
        ++counter;
        if ((i + t) % 3 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 6 * 300);
}

// Eight threads on overlapping keys of many shards, one holding every shard
// now and then (as a flush or a snapshot's cut does), and a sweep going
// from shard to shard: no operation may fail and no thread's own keys may
// read back wrong.
TEST(ShardedStoreTest, ManyThreadsOnManyShardsNeverFail) {
  ShardedStore store;
  ASSERT_EQ(store.Open(16), 1);
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  auto fail = [&](const char* what, int result) {
    if (failures.fetch_add(1) < 10) ADD_FAILURE() << what << " gave " << result;
  };
  std::thread sweeper([&] {
    while (!stop) {
      for (int i = 0; i < store.count(); ++i) {
        StoreLease lease(store.shard(i));
        if (lease.store()->DeleteExpired(50) < 0) fail("DeleteExpired", -1);
      }
      AllShardsLease all(&store);
      for (int i = 0; i < store.count(); ++i) {
        if (store.shard(i)->store()->CountKeys(0) < 0) fail("CountKeys", -1);
      }
    }
  });
  auto work = [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string own =
          "own" + std::to_string(t) + ":" + std::to_string(round % 13);
      const std::string value = "value " + std::to_string(round);
      const std::string shared = "shared" + std::to_string(round % 7);
      const int64_t expiry = round % 3 == 0 ? NowMs() - 1 : 0;
      {
        StoreLease lease(store.ShardFor(0, shared.c_str()));
        const int result =
            lease.store()->Put(0, shared.c_str(), 1, "x", expiry, Upsert);
        if (result != 1) fail("Put shared", result);
      }
      {
        StoreLease lease(store.ShardFor(0, own.c_str()));
        KvStore* shard = lease.store();
        int result = shard->Put(0, own.c_str(), static_cast<int>(value.size()),
                                value.data(), 0, Upsert);
        if (result != 1) fail("Put own", result);
        std::string text;
        result = shard->GetText(0, own.c_str(), &text);
        if (result != 1 || text != value) fail("GetText own", result);
      }
      {
        StoreLease lease(store.ShardFor(0, shared.c_str()));
        std::string text;
        if (lease.store()->GetText(0, shared.c_str(), &text) < 0) {
          fail("GetText shared", -1);
        }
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
}  // namespace brindled
