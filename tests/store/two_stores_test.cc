// Two stores in one process: two pools on two databases, each with its own
// lock, lease turn, loan and combiner, used at once by many threads and, on
// one thread, held together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/kv_store_pool.h"
#include "store/store_combiner.h"
#include "store/store_lease.h"
#include "tests/store/test_database.h"

namespace {

// Bound of the waits for another thread; only reached on failure.
constexpr std::chrono::seconds kPatience{30};

// Every key of db 0, in the order of the walk.
std::vector<std::string> Keys(KvStorePool* pool) {
  std::vector<std::string> keys;
  StoreLease lease(pool);
  EXPECT_NE(lease.store(), nullptr);
  if (lease.store() == nullptr) return keys;
  lease.store()->ForEachKey(
      0,
      [](void* context, int, char** columns, char**) {
        static_cast<std::vector<std::string>*>(context)->push_back(columns[0]);
        return 0;
      },
      &keys);
  return keys;
}

bool PutKey(KvStore* store, const std::string& key) {
  return store != nullptr && store->Put(0, key.c_str(), 1, "v", 0, Upsert) == 1;
}

// A combiner job that writes one key on its pool and, when also is set, one
// on a second pool while the first pool's batch is held: a thread holding
// loans of both stores, taken in the order first, then second.
struct PutJob {
  StoreJob job;
  KvStorePool* pool = nullptr;
  KvStorePool* also = nullptr;
  std::string key;
  bool stored = false;
};

void RunPutJob(void* context) {
  auto* self = static_cast<PutJob*>(context);
  StoreLease lease(self->pool);
  self->stored = PutKey(lease.store(), self->key);
  if (self->also != nullptr) {
    StoreLease second(self->also);
    self->stored = self->stored && second.store() != lease.store() &&
                   PutKey(second.store(), self->key + "+");
  }
}

class TwoStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(first_.Create(UniqueDatabaseName().c_str(), 5, 1), 1);
    ASSERT_EQ(second_.Create(UniqueDatabaseName().c_str(), 5, 1), 1);
  }

  // Runs work on another thread and waits a bounded time for it; a store
  // that waited for the other's lock would never return.
  template <typename Work>
  void RunElsewhere(Work work, const char* what) {
    std::future<void> done = std::async(std::launch::async, work);
    if (done.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << what << " did not return";
      std::abort();
    }
    done.get();
  }

  KvStorePool first_;
  KvStorePool second_;
};

// While one thread holds a store's loan (by a lease and by a batch), the
// other store serves other threads' leases and combiner jobs as if alone.
TEST_F(TwoStoresTest, AHeldStoreDoesNotHoldTheOther) {
  StoreBatch batch(&first_);
  StoreLease held(&first_);
  ASSERT_TRUE(PutKey(held.store(), "held"));
  RunElsewhere(
      [this] {
        StoreLease lease(&second_);
        EXPECT_TRUE(PutKey(lease.store(), "lease"));
        PutJob put;
        put.job.run = RunPutJob;
        put.job.context = &put;
        put.pool = &second_;
        put.key = "job";
        StoreCombiner::Run(&second_, &put.job);
        EXPECT_TRUE(put.stored);
      },
      "the second store's lease and job");
  EXPECT_EQ(held.store()->Exists(0, "lease"), 0);
  EXPECT_EQ(held.store()->Exists(0, "job"), 0);
}

// One thread holds leases on both stores at once: two connections, two
// locks, each write landing in its own store only.
TEST_F(TwoStoresTest, OneThreadHoldsLeasesOnBoth) {
  {
    StoreLease a(&first_);
    StoreLease b(&second_);
    ASSERT_NE(a.store(), nullptr);
    ASSERT_NE(b.store(), nullptr);
    EXPECT_NE(a.store(), b.store());
    ASSERT_TRUE(PutKey(a.store(), "a"));
    ASSERT_TRUE(PutKey(b.store(), "b"));
    StoreLease nested(&first_);  // shares the first store's loan
    EXPECT_EQ(nested.store(), a.store());
  }
  EXPECT_EQ(Keys(&first_), std::vector<std::string>{"a"});
  EXPECT_EQ(Keys(&second_), std::vector<std::string>{"b"});
}

// Many threads on both stores at once, by leases and by each store's
// combiner, some jobs of the first holding the second too: every operation
// succeeds and each store ends with exactly its own rows.
TEST_F(TwoStoresTest, ManyThreadsWorkOnBothSideBySide) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  auto work = [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string suffix =
          std::to_string(t) + ":" + std::to_string(round);
      PutJob put;
      put.job.run = RunPutJob;
      put.job.context = &put;
      switch (round % 4) {
        case 0: {
          StoreLease lease(&first_);
          if (!PutKey(lease.store(), "1l" + suffix)) ++failures;
          break;
        }
        case 1: {
          StoreLease lease(&second_);
          if (!PutKey(lease.store(), "2l" + suffix)) ++failures;
          break;
        }
        case 2:
          put.pool = &first_;
          put.also = &second_;
          put.key = "1j" + suffix;
          StoreCombiner::Run(&first_, &put.job);
          if (!put.stored) ++failures;
          break;
        default:
          put.pool = &second_;
          put.key = "2j" + suffix;
          StoreCombiner::Run(&second_, &put.job);
          if (!put.stored) ++failures;
          break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // Per thread and round kind: the first store has 1l and 1j keys, the
  // second 2l, 2j and the 1j+ keys the first's jobs wrote there.
  constexpr int kPerKind = kThreads * kRounds / 4;
  int firstOwn = 0;
  for (const std::string& key : Keys(&first_)) {
    if (key.compare(0, 2, "1l") == 0 ||
        (key.compare(0, 2, "1j") == 0 && key.back() != '+')) {
      ++firstOwn;
    } else {
      ADD_FAILURE() << "first store holds " << key;
    }
  }
  int secondOwn = 0;
  for (const std::string& key : Keys(&second_)) {
    if (key.compare(0, 2, "2l") == 0 || key.compare(0, 2, "2j") == 0 ||
        (key.compare(0, 2, "1j") == 0 && key.back() == '+')) {
      ++secondOwn;
    } else {
      ADD_FAILURE() << "second store holds " << key;
    }
  }
  EXPECT_EQ(firstOwn, 2 * kPerKind);
  EXPECT_EQ(secondOwn, 3 * kPerKind);
}

}  // namespace
