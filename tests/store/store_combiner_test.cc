#include "store/store_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "store/kv_store_pool.h"
#include "store/store_lease.h"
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

// A job that notes the thread it ran on.
struct NotingJob {
  StoreJob job;
  std::thread::id ranOn;  // written by whichever thread runs it
  int runs = 0;
};

void RunNotingJob(void* context) {
  auto* self = static_cast<NotingJob*>(context);
  self->ranOn = std::this_thread::get_id();
  ++self->runs;
}

// The first job of a turn, holding the turn until every other owner has
// queued its job and gone to sleep on it (they cannot take the turn while
// it is held, so they all do).
struct SleeperGate {
  StoreJob job;
  std::atomic<bool> running{false};
  std::vector<NotingJob>* sleepers = nullptr;
};

void RunSleeperGate(void* context) {
  auto* self = static_cast<SleeperGate*>(context);
  self->running.store(true);
  for (NotingJob& sleeper : *self->sleepers) {
    while (sleeper.job.state.load() != StoreJob::kSleeping) {
      std::this_thread::yield();
    }
  }
}

// Owners that went to sleep while another thread combined: the combiner
// runs their jobs on its own thread, and each owner, woken, returns with its
// job run once.
TEST_F(StoreCombinerTest, CombinerRunsTheJobsOfSleepingThreadsAndWakesThem) {
  constexpr int kSleepers = 4;
  std::vector<NotingJob> sleepers(kSleepers);
  SleeperGate gate;
  gate.job.run = RunSleeperGate;
  gate.job.context = &gate;
  gate.sleepers = &sleepers;
  // Alone at first, so this thread takes the turn and the gate keeps it.
  std::thread combiner([&] { StoreCombiner::Run(&pool_, &gate.job); });
  while (!gate.running.load()) std::this_thread::yield();
  std::vector<std::thread> owners;
  for (NotingJob& sleeper : sleepers) {
    sleeper.job.run = RunNotingJob;
    sleeper.job.context = &sleeper;
    owners.emplace_back(
        [this, &sleeper] { StoreCombiner::Run(&pool_, &sleeper.job); });
  }
  const std::thread::id combinerId = combiner.get_id();
  for (std::thread& owner : owners) owner.join();
  combiner.join();
  for (const NotingJob& sleeper : sleepers) {
    EXPECT_EQ(sleeper.runs, 1);
    EXPECT_EQ(sleeper.ranOn, combinerId);
    EXPECT_EQ(sleeper.job.state.load(), StoreJob::kDone);
  }
}

// Jobs that keep the queue from running dry while workers still have work:
// each returns only once another job is on its way.
struct Relay {
  std::atomic<int> entered{0};  // jobs whose owners have called Run
  std::atomic<int> ran{0};
  std::atomic<int> workersDone{0};
};

struct RelayJob {
  StoreJob job;
  Relay* relay = nullptr;
  std::thread::id ranOn;
  int runs = 0;
};

void RunRelayJob(void* context) {
  auto* self = static_cast<RelayJob*>(context);
  self->ranOn = std::this_thread::get_id();
  ++self->runs;
  Relay& relay = *self->relay;
  const int ran = relay.ran.fetch_add(1) + 1;
  while (relay.entered.load() <= ran && relay.workersDone.load() == 0) {
    std::this_thread::yield();
  }
}

// A combiner whose queue never runs dry still ends its turn after
// kMaxJobsPerTurn jobs (and the rest of the queue it took last), so its own
// caller gets its reply; the waiting threads take the turn over and every
// job runs once.
TEST_F(StoreCombinerTest, ATurnEndsAfterItsJobLimitAndAnotherThreadTakesOver) {
  constexpr int kWorkers = 4;
  constexpr int kJobsPerWorker = 1000;
  Relay relay;
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::atomic<int> ranOnFirst{0};
  std::atomic<int> ranElsewhere{0};
  const std::thread::id first = std::this_thread::get_id();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kJobsPerWorker; ++i) {
        RelayJob relayJob;
        relayJob.job.run = RunRelayJob;
        relayJob.job.context = &relayJob;
        relayJob.relay = &relay;
        relay.entered.fetch_add(1);
        StoreCombiner::Run(&pool_, &relayJob.job);
        if (relayJob.runs != 1) ++wrong;
        if (relayJob.ranOn == first) {
          ++ranOnFirst;
        } else {
          ++ranElsewhere;
        }
      }
      relay.workersDone.fetch_add(1);
    });
  }
  // This thread's job opens the turn: it lets the workers go and waits for
  // the first of them, so the turn goes on with their jobs.
  struct Opener {
    StoreJob job;
    Relay* relay;
    std::atomic<bool>* go;
  } opener;
  opener.relay = &relay;
  opener.go = &go;
  opener.job.context = &opener;
  opener.job.run = [](void* context) {
    auto* self = static_cast<Opener*>(context);
    self->go->store(true);
    while (self->relay->entered.load() == 0) std::this_thread::yield();
  };
  StoreCombiner::Run(&pool_, &opener.job);
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ranOnFirst.load() + ranElsewhere.load(), kWorkers * kJobsPerWorker);
  // The opener and at most a full queue past the limit.
  EXPECT_LE(1 + ranOnFirst.load(),
            StoreCombiner::kMaxJobsPerTurn - 1 + kWorkers);
  EXPECT_GT(ranElsewhere.load(), 0);
}

}  // namespace
