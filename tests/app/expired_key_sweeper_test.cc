// The expired-key sweeper: its batches, the rows it leaves, how it stops,
// and the server's sweeper beside the command log's periodic flusher.
#include "app/expired_key_sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "base/clock.h"
#include "cmdlog/command_log_sink.h"
#include "store/kv_store.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"
#include "tests/support/temp_dir.h"

namespace {

using brindled::AppContext;
using brindled::CacheServer;
using brindled::ExpiredKeySweeper;
using brindled::KvStore;
using brindled::NowMs;
using brindled::ShardedStore;
using brindled::StoreLease;
using brindled::Upsert;
using brindled::testing::TempDir;

using std::chrono::milliseconds;

// Bound of every wait for the sweeper thread; only reached on failure.
constexpr std::chrono::seconds kPatience{30};
constexpr int64_t kHour = 3600 * 1000;

// Waits a bounded time for a call on another thread; a call that does not
// return ends the test binary rather than hanging it.
void ExpectReturns(std::future<void>& call, const char* what) {
  if (call.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::abort();
  }
  call.get();
}

// Through the row's shard, held as every user of the store holds it.
void PutRow(ShardedStore* store, int db, const std::string& key,
            int64_t expireAt, const std::string& value = "v") {
  StoreLease lease(store->ShardFor(db, key.c_str()));
  ASSERT_NE(lease.store(), nullptr);
  ASSERT_EQ(lease.store()->Put(db, key.c_str(), static_cast<int>(value.size()),
                               value.data(), expireAt, Upsert),
            1);
}

// Rows of database db in every shard, expired ones included.
int Count(ShardedStore* store, int db) {
  int rows = 0;
  for (int i = 0; i < store->count(); ++i) {
    StoreLease lease(store->shard(i));
    rows += lease.store()->CountKeys(db);
  }
  return rows;
}

// Rows of databases 0 to 15 together, polled until they are rows or the
// wait runs out; gives the last count.
int WaitForRows(ShardedStore* store, int rows) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int now = -1;
  for (;;) {
    now = 0;
    for (int db = 0; db < 16; ++db) now += Count(store, db);
    if (now == rows || std::chrono::steady_clock::now() >= deadline) {
      return now;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// A key of database db that lands in shard index of a store of count.
std::string KeyInShard(const std::string& prefix, int db, int index,
                       int count) {
  for (int i = 0;; ++i) {
    const std::string key = prefix + std::to_string(i);
    if (ShardedStore::ShardIndex(db, key.c_str(), key.size(), count) == index) {
      return key;
    }
  }
}

// The sweeper on a store of GetParam() shards.
class ExpiredKeySweeperTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(store_.Open(GetParam()), 1); }

  void PutRow(int db, const std::string& key, int64_t expireAt) {
    ::PutRow(&store_, db, key, expireAt);
  }
  int Count(int db) { return ::Count(&store_, db); }

  ShardedStore store_;
  ExpiredKeySweeper sweeper_;
};

TEST_P(ExpiredKeySweeperTest, ZeroIntervalStartsNoThread) {
  EXPECT_FALSE(sweeper_.Start(milliseconds(0), 50, &store_));
  EXPECT_FALSE(sweeper_.running());
  sweeper_.Stop();
}

// 120 expired rows spread over all sixteen databases (and so over every
// shard), 50 a sweep in total: 50, 50, 20, then nothing. The live rows
// stay: no expiry, a negative one, a future one.
TEST_P(ExpiredKeySweeperTest, SweepsInBatchesAcrossAllDatabases) {
  const int64_t now = NowMs();
  for (int i = 0; i < 120; ++i) {
    PutRow(i % 16, "expired" + std::to_string(i), now - 1000 - i);
  }
  for (int db : {0, 7, 15}) {
    PutRow(db, "none", 0);
    PutRow(db, "minus-one", -1);
    PutRow(db, "negative", INT64_MIN);
    PutRow(db, "future", now + kHour);
  }
  std::vector<int> counts;
  for (int sweep = 0; sweep < 4; ++sweep) {
    counts.push_back(sweeper_.SweepOnce(&store_, 50));
  }
  EXPECT_EQ(counts, (std::vector<int>{50, 50, 20, 0}));
  for (int db = 0; db < 16; ++db) {
    const bool hasLive = db == 0 || db == 7 || db == 15;
    EXPECT_EQ(Count(db), hasLive ? 4 : 0) << "database " << db;
  }
}

// The thread sweeps every interval until no expired row is left: 120 rows
// at 50 a sweep take three sweeps; the live rows stay.
TEST_P(ExpiredKeySweeperTest, ThreadSweepsUntilNothingIsExpired) {
  const int64_t now = NowMs();
  for (int i = 0; i < 120; ++i) {
    PutRow(i % 16, "expired" + std::to_string(i), now - 1000 - i);
  }
  for (int db : {0, 7, 15}) {
    PutRow(db, "none", 0);
    PutRow(db, "future", now + kHour);
  }
  ASSERT_TRUE(sweeper_.Start(milliseconds(5), 50, &store_));
  EXPECT_TRUE(sweeper_.running());
  EXPECT_EQ(WaitForRows(&store_, 6), 6);
  sweeper_.Stop();
  EXPECT_FALSE(sweeper_.running());
  for (int db : {0, 7, 15}) EXPECT_EQ(Count(db), 2) << "database " << db;
}

// A row due at the very millisecond of the selection is still live. The
// check counts only when the clock did not move during the sweep.
TEST_P(ExpiredKeySweeperTest, RowDueNowIsNotTaken) {
  int checked = 0;
  for (int attempt = 0; attempt < 1000 && checked < 3; ++attempt) {
    const int64_t now = NowMs();
    PutRow(3, "due", now);
    const int deleted = sweeper_.SweepOnce(&store_, 50);
    if (NowMs() != now) continue;
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(Count(3), 1);
    ++checked;
  }
  EXPECT_GT(checked, 0) << "the clock moved during every attempt";
  EXPECT_EQ(sweeper_.SweepOnce(nullptr, 50), -1);
  ShardedStore unopened;
  EXPECT_EQ(sweeper_.SweepOnce(&unopened, 50), -1);
}

// Stop wakes a sleeping sweeper at once: an hour's interval is not waited
// for, and no sweep runs (the expired row stays).
TEST_P(ExpiredKeySweeperTest, StopWhileSleeping) {
  PutRow(2, "old", NowMs() - 1000);
  ASSERT_TRUE(sweeper_.Start(std::chrono::hours(1), 50, &store_));
  // A second start keeps the thread that runs.
  EXPECT_TRUE(sweeper_.Start(milliseconds(1), 50, &store_));
  std::future<void> stop =
      std::async(std::launch::async, [this] { sweeper_.Stop(); });
  ExpectReturns(stop, "Stop");
  EXPECT_FALSE(sweeper_.running());
  EXPECT_EQ(Count(2), 1);
  sweeper_.Stop();
}

// A shard's connection whose sweep stops at its first expired row until the
// test releases it.
class PausingStore : public KvStore {
 public:
  // Set by the test before the sweeper starts; the sweep's first delete
  // fulfils entered and waits for released.
  struct Gate {
    std::atomic<bool> first{true};
    std::promise<void> entered;
    std::shared_future<void> released;
  };
  static inline Gate* gate = nullptr;

 protected:
  void BeforeExpiredDelete(int /*db*/, const char* /*key*/) override {
    if (gate == nullptr || !gate->first.exchange(false)) return;
    gate->entered.set_value();
    gate->released.wait();
  }
};

// A sweep under way when Stop is called finishes its deletions before Stop
// returns.
TEST_P(ExpiredKeySweeperTest, StopLetsTheSweepUnderWayFinish) {
  ShardedStore store;
  ASSERT_EQ(
      store.Open(GetParam(), [] { return std::make_unique<PausingStore>(); }),
      1);
  const int64_t now = NowMs();
  for (int i = 0; i < 3; ++i) ::PutRow(&store, i, "old", now - 1000);
  std::promise<void> release;
  PausingStore::Gate gate;
  gate.released = release.get_future().share();
  std::future<void> entered = gate.entered.get_future();
  PausingStore::gate = &gate;
  ExpiredKeySweeper sweeper;
  ASSERT_TRUE(sweeper.Start(milliseconds(1), 50, &store));
  ASSERT_EQ(entered.wait_for(kPatience), std::future_status::ready);

  std::future<void> stop =
      std::async(std::launch::async, [&sweeper] { sweeper.Stop(); });
  // Stop cannot return while the sweep waits for us.
  EXPECT_EQ(stop.wait_for(milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ExpectReturns(stop, "Stop");
  PausingStore::gate = nullptr;
  for (int db = 0; db < 3; ++db) EXPECT_EQ(::Count(&store, db), 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, ExpiredKeySweeperTest, testing::Values(1, 16),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Shards";
                         });

// The limit is the sweep's in total, over every shard; and a shard full of
// expired rows does not starve the others: successive sweeps start at
// successive shards.
TEST(ExpiredKeySweeperShardsTest, TotalLimitAndEveryShardReached) {
  constexpr int kShards = 16;
  ShardedStore store;
  ASSERT_EQ(store.Open(kShards), 1);
  const int64_t past = NowMs() - 1000;
  // Shard 0 holds more expired rows than all the sweeps below can take.
  for (int i = 0; i < 40; ++i) {
    ASSERT_NO_FATAL_FAILURE(PutRow(
        &store, 1, KeyInShard("full" + std::to_string(i) + "-", 1, 0, kShards),
        past));
  }
  ASSERT_EQ(Count(&store, 1), 40);
  for (int shard = 1; shard < kShards; ++shard) {
    ASSERT_NO_FATAL_FAILURE(
        PutRow(&store, 2, KeyInShard("lone", 2, shard, kShards), past));
  }
  ExpiredKeySweeper sweeper;
  // A limit of 3: three rows a sweep, whichever shards hold them.
  for (int sweep = 0; sweep < 5; ++sweep) {
    EXPECT_EQ(sweeper.SweepOnce(&store, 3), 3) << "sweep " << sweep;
  }
  EXPECT_EQ(Count(&store, 1) + Count(&store, 2), 40 + 15 - 5 * 3);
  // A limit of 1, one sweep for each shard: every lone row is reached
  // although shard 0 alone could fill every sweep.
  for (int sweep = 0; sweep < kShards; ++sweep) {
    EXPECT_EQ(sweeper.SweepOnce(&store, 1), 1) << "sweep " << sweep;
  }
  EXPECT_EQ(Count(&store, 2), 0);
  EXPECT_GT(Count(&store, 1), 0);
}

// A shard's connection whose gap between the sweep's selection and its
// delete rewrites chosen rows, as a client's write between the two would.
class RewritingStore : public KvStore {
 public:
  // Rows rewritten so far, of every store.
  static inline std::atomic<int> rewrites{0};

 protected:
  void BeforeExpiredDelete(int db, const char* key) override {
    if (std::string(key).rfind("rewritten", 0) != 0) return;
    // On the shard's own connection, which the sweep holds: the write lands
    // where the conditional delete looks next.
    ASSERT_EQ(Put(db, key, 3, "new", 0, Upsert), 1);
    ++rewrites;
  }
};

// The sweep never loses a write made between its selection of an expired
// row and the delete: the row rewritten in that gap stays, with its new
// value, in every shard; the rows left expired go.
TEST(ExpiredKeySweeperShardsTest, WriteInTheGapIsKept) {
  constexpr int kShards = 16;
  ShardedStore store;
  ASSERT_EQ(
      store.Open(kShards, [] { return std::make_unique<RewritingStore>(); }),
      1);
  RewritingStore::rewrites = 0;
  const int64_t past = NowMs() - 1000;
  for (int shard = 0; shard < kShards; ++shard) {
    ASSERT_NO_FATAL_FAILURE(
        PutRow(&store, 4, KeyInShard("rewritten", 4, shard, kShards), past));
    ASSERT_NO_FATAL_FAILURE(
        PutRow(&store, 4, KeyInShard("expired", 4, shard, kShards), past));
  }
  ExpiredKeySweeper sweeper;
  EXPECT_EQ(sweeper.SweepOnce(&store, 1000), kShards);
  EXPECT_EQ(RewritingStore::rewrites, kShards);
  EXPECT_EQ(Count(&store, 4), kShards);
  for (int shard = 0; shard < kShards; ++shard) {
    const std::string key = KeyInShard("rewritten", 4, shard, kShards);
    StoreLease lease(store.shard(shard));
    std::string value;
    EXPECT_EQ(lease.store()->GetText(4, key.c_str(), &value), 1) << key;
    EXPECT_EQ(value, "new") << key;
    const std::string gone = KeyInShard("expired", 4, shard, kShards);
    EXPECT_EQ(lease.store()->Exists(4, gone.c_str(), KvStore::kEveryRowLive), 0)
        << gone;
  }
  // Nothing is left for a second sweep.
  EXPECT_EQ(sweeper.SweepOnce(&store, 1000), 0);
}

// The server's sweeper and the command log's flusher beside it: every
// interval the log's buffer is written and the file's size taken for the
// snapshot check, with the sweeper or without it. The deletions themselves
// reach neither the log nor the handlers' record path.
class ServerSweeperTest : public testing::Test {
 protected:
  void SetUp() override {
    AppContext& app = AppContext::Instance();
    saved_ = {app.IntervalDelExpire, app.DelExpireNum, app.LogFlushSize,
              app.Shards, app.respLogPath};
    app.IntervalDelExpire = 1;
    app.Shards = 16;
    app.DelExpireNum = 50;
    app.LogFlushSize = 16 * 1024;
    app.respLogPath = dir_.File("respback.log");
  }
  void TearDown() override {
    AppContext& app = AppContext::Instance();
    app.IntervalDelExpire = saved_.interval;
    app.DelExpireNum = saved_.limit;
    app.LogFlushSize = saved_.flushSize;
    app.Shards = saved_.shards;
    app.respLogPath = saved_.logPath;
  }

  // Put in place of the server's command log: counts what the handlers'
  // record path receives.
  class CountingSink : public brindled::CommandLogSink {
   public:
    int Append(int /*db*/, const char* /*bytes*/, size_t length) override {
      recorded_ += length;
      return 1;
    }
  };

  struct Saved {
    int32_t interval;
    int32_t limit;
    int32_t flushSize;
    int32_t shards;
    std::string logPath;
  } saved_;
  TempDir dir_;
  CountingSink countingSink_;
  static inline std::atomic<size_t> recorded_{0};
};

TEST_F(ServerSweeperTest, NoThreadWithoutAnInterval) {
  AppContext::Instance().IntervalDelExpire = 0;
  CacheServer server(AppContext::Instance());
  EXPECT_FALSE(server.StartSweeper());
  EXPECT_FALSE(server.sweeper.running());
  server.StopSweeper();
}

TEST_F(ServerSweeperTest, SweepAndFlushWriteTheLogBuffer) {
  CacheServer server(AppContext::Instance());
  server.services().commandLog = &countingSink_;
  ASSERT_TRUE(server.OpenStore());
  ASSERT_EQ(server.store.count(), 16);
  for (int db : {0, 9}) {
    ASSERT_NO_FATAL_FAILURE(PutRow(&server.store, db, "old", NowMs() - 1000));
  }
  const std::string select = "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n";
  const std::string record = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";
  ASSERT_EQ(server.commandLog().Append(0, record.data(), record.size()), 1);
  EXPECT_EQ(server.commandLog().bufferedBytes(), select.size() + record.size())
      << "the record should wait in the buffer";

  recorded_ = 0;
  ASSERT_TRUE(server.StartSweeper());
  ASSERT_TRUE(server.StartLogFlusher());
  // The first sweep and flush come after one interval (a second), each on
  // its own thread.
  uint64_t logged = 0;
  bool swept = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    logged = server.commandLog().sizeSinceSnapshot();
    swept = Count(&server.store, 0) == 0 && Count(&server.store, 9) == 0;
    if (logged != 0 && swept) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  server.StopLogFlusher();
  server.StopSweeper();
  EXPECT_FALSE(server.sweeper.running());

  EXPECT_EQ(logged, select.size() + record.size());
  EXPECT_EQ(dir_.Read("respback.log"), select + record);
  EXPECT_EQ(recorded_, 0u);
  EXPECT_EQ(Count(&server.store, 0), 0);
  EXPECT_EQ(Count(&server.store, 9), 0);
}

// With the sweeper off (IntervalDelExpire 0) the flusher still writes the
// log every second: an acknowledged write reaches the file within a few
// intervals, not only when the buffer fills or the server stops.
TEST_F(ServerSweeperTest, FlushRunsWithTheSweeperOff) {
  AppContext::Instance().IntervalDelExpire = 0;
  CacheServer server(AppContext::Instance());
  EXPECT_FALSE(server.StartSweeper());
  ASSERT_TRUE(server.StartLogFlusher());
  const std::string select = "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n";
  const std::string record = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";
  ASSERT_EQ(server.commandLog().Append(0, record.data(), record.size()), 1);
  EXPECT_EQ(server.commandLog().bufferedBytes(), select.size() + record.size())
      << "the record should wait in the buffer";
  // Several intervals of one second; no bound on the time below that.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string written;
  while (std::chrono::steady_clock::now() < deadline) {
    written = dir_.Read("respback.log");
    if (written == select + record) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  server.StopLogFlusher();
  EXPECT_EQ(written, select + record);
  EXPECT_EQ(server.commandLog().sizeSinceSnapshot(),
            select.size() + record.size());
}

}  // namespace
