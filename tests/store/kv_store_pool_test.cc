/*
 * Checks a pool that opens a fixed number of connections to one database, lends them out and takes
 * them back. The fixture fills a pool of five under a database name of its own, and TakeAll
 * empties it, so a test decides by its releases what the next Acquire returns. Loans go out in the
 * order of return, and an empty pool makes Acquire wait before it gives null.
 */
#include "store/kv_store_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/store/test_database.h"

namespace {

struct CreateCase {
  const char* name;
  const char* databaseName;
  int count;
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class PoolCreateFailureTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(PoolCreateFailureTest, FailsAndLendsNothing) {
  KvStorePool pool;
  EXPECT_EQ(pool.Create(GetParam().databaseName, GetParam().count, 1), 0);
  EXPECT_EQ(pool.Acquire(), nullptr);  // no semaphore: no wait either
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments, PoolCreateFailureTest,
    ::testing::Values(CreateCase{"CountZero", "storetest_pool", 0},
                      CreateCase{"CountNegative", "storetest_pool", -3},
                      CreateCase{"EmptyName", "", 5},
                      CreateCase{"MissingName", nullptr, 5}),
    [](const auto& test) { return std::string(test.param.name); });

class KvStorePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = UniqueDatabaseName();
    // A fatal failure here makes gtest skip the test body, so the tests can rely on five
    // connections.
    ASSERT_EQ(pool_.Create(name_.c_str(), 5, 1), 1);
  }
  // Takes every connection, in the order they are handed out.
  std::vector<KvStore*> TakeAll() {
    std::vector<KvStore*> stores;
    for (int i = 0; i < 5; ++i) stores.push_back(pool_.Acquire());
    return stores;
  }

  std::string name_;
  KvStorePool pool_;
};

TEST_F(KvStorePoolTest, SecondCreateFails) {
  EXPECT_EQ(pool_.Create(name_.c_str(), 5, 1), 0);
}

TEST_F(KvStorePoolTest, LendsDistinctConnectionsToOneDatabase) {
  std::vector<KvStore*> stores = TakeAll();
  // The set merges repeated pointers, so five entries mean that none was lent twice. Null is
  // looked for separately because a single null would count as an entry.
  std::set<KvStore*> distinct(stores.begin(), stores.end());
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_EQ(distinct.count(nullptr), 0u);
  // The write goes through one connection and is looked up through all five, which shows that they
  // share a database.
  ASSERT_EQ(stores[0]->Put(0, "k", 1, "v", 0, Upsert), 1);
  for (KvStore* store : stores) EXPECT_EQ(store->Exists(0, "k"), 1);
  for (KvStore* store : stores) pool_.Release(store);
}

TEST_F(KvStorePoolTest, HandsOutConnectionsInTheOrderTheyCameBack) {
  std::vector<KvStore*> stores = TakeAll();
  pool_.Release(stores[3]);
  pool_.Release(stores[1]);
  // Connection 3 came back before 1, so it leaves first; a stack would give 1.
  EXPECT_EQ(pool_.Acquire(), stores[3]);
  EXPECT_EQ(pool_.Acquire(), stores[1]);
  for (int i : {4, 0, 2, 3, 1}) pool_.Release(stores[static_cast<size_t>(i)]);
  for (int i : {4, 0, 2, 3, 1}) {
    EXPECT_EQ(pool_.Acquire(), stores[static_cast<size_t>(i)]);
  }
  for (KvStore* store : stores) pool_.Release(store);
}

// The one test here that waits out the full second.
TEST_F(KvStorePoolTest, StrayReleasesChangeNothingAndAFullPoolIsBusy) {
  std::vector<KvStore*> stores = TakeAll();
  KvStore foreign;
  ASSERT_EQ(foreign.Open(name_.c_str()), 1);
  KvStorePool otherPool;
  ASSERT_EQ(otherPool.Create(name_.c_str(), 1, 1), 1);
  KvStore* otherStore = otherPool.Acquire();
  ASSERT_NE(otherStore, nullptr);

  pool_.Release(nullptr);
  // This connection and the next are open on the same database as the pool's own. The pool has to
  // go by its own loans, not by the database.
  pool_.Release(&foreign);
  pool_.Release(otherStore);
  pool_.Release(stores[2]);
  // If this counted, the pool would hold stores[2] twice and the second Acquire below would lend
  // it again instead of giving null.
  pool_.Release(stores[2]);  // a second release of one loan
  EXPECT_EQ(pool_.Acquire(), stores[2]);
  EXPECT_EQ(pool_.Acquire(), nullptr);  // after the wait

  otherPool.Release(otherStore);
  for (KvStore* store : stores) pool_.Release(store);
  EXPECT_NE(pool_.Acquire(), nullptr);
}

TEST_F(KvStorePoolTest, ConnectionReleasedDuringTheWaitGoesToTheWaiter) {
  std::vector<KvStore*> stores = TakeAll();
  std::atomic<bool> waiting{false};
  KvStore* handed = nullptr;
  std::thread waiter([&] {
    waiting = true;
    handed = pool_.Acquire();
  });
  while (!waiting) std::this_thread::yield();
  // The sleep lets the waiter enter Acquire and is far shorter than the second an empty pool
  // waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool_.Release(stores[4]);
  waiter.join();
  EXPECT_EQ(handed, stores[4]);
  // The waiter's loan of stores[4] is still open, so all five are due back, and this thread may
  // return what another one took.
  for (KvStore* store : stores) pool_.Release(store);
}

TEST_F(KvStorePoolTest, ManyThreadsShareTheConnectionsWithoutLoss) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        KvStore* store = pool_.Acquire();
        if (store == nullptr) {
          ++failures;
          continue;
        }
        pool_.Release(store);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<KvStore*> distinct;
  // A lost connection would show up here as a null, a doubled one as a smaller set.
  for (KvStore* store : TakeAll()) distinct.insert(store);
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_EQ(distinct.count(nullptr), 0u);
}

}  // namespace
