#include "store/store_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "store/kv_store_pool.h"
#include "tests/store/test_database.h"

namespace {

// What a job does: one read-modify-write of plain memory, which only stays
// right when no two jobs run at once, and one store write through a lease,
// which must find the loan the combiner holds.
struct CountingJob {
  StoreJob job;
  KvStorePool* pool = nullptr;
  int64_t* shared = nullptr;
  int thread = 0;
  int ran = 0;
  bool stored = false;
};

void RunCountingJob(void* context) {
  auto* self = static_cast<CountingJob*>(context);
  const int64_t seen = *self->shared;
  *self->shared = seen + 1;
  ++self->ran;
  StoreLease lease(self->pool);
  char key[16];
  std::snprintf(key, sizeof key, "k%d", self->thread);
  self->stored = lease.store() != nullptr &&
                 lease.store()->Put(0, key, 1, "v", 0, Upsert) == 1;
}

class StoreCombinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.Create(UniqueDatabaseName().c_str(), 5, 1), 1);
  }
  KvStorePool pool_;
};

TEST_F(StoreCombinerTest, RunsTheCallersJob) {
  int64_t shared = 0;
  CountingJob counting;
  counting.job.run = RunCountingJob;
  counting.job.context = &counting;
  counting.pool = &pool_;
  counting.shared = &shared;
  StoreCombiner::Run(&pool_, &counting.job);
  EXPECT_EQ(counting.ran, 1);
  EXPECT_TRUE(counting.stored);
  EXPECT_EQ(shared, 1);
}

// Many threads at once: every job runs exactly once, never two at a time,
// and each owner sees its job's effects when Run returns.
TEST_F(StoreCombinerTest, JobsOfManyThreadsRunOnceEachAndOneAtATime) {
  constexpr int kThreads = 12;
  constexpr int kJobsPerThread = 2000;
  int64_t shared = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobsPerThread; ++i) {
        CountingJob counting;
        counting.job.run = RunCountingJob;
        counting.job.context = &counting;
        counting.pool = &pool_;
        counting.shared = &shared;
        counting.thread = t;
        StoreCombiner::Run(&pool_, &counting.job);
        if (counting.ran != 1 || !counting.stored) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shared, int64_t{kThreads} * kJobsPerThread);
}

}  // namespace
