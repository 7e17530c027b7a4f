// Snapshots in process: the log switched to respback.old and dropped once
// backup.db is in place, failures that keep it, the size trigger, and the
// console's backup and backlog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_context.h"
#include "tests/durability/server_fixture.h"

namespace durability_test {
namespace {

using brindled::AppContext;
using brindled::CommandExecutor;
using brindled::testing::ReadFile;

// Each case runs with the copy in a forked child and with the copy made
// with every shard held (the fallback when fork fails), on a store of one
// shard and of sixteen.
using SnapshotParam = std::tuple<bool, int>;

class SnapshotTest : public ServerFixture,
                     public ::testing::WithParamInterface<SnapshotParam> {
 protected:
  SnapshotTest() {
    snapshotInChild_ = std::get<0>(GetParam());
    shards_ = std::get<1>(GetParam());
  }

  std::string Console(const std::string& line) {
    ::testing::internal::CaptureStdout();
    server().HandleConsoleCommand(line);
    return ::testing::internal::GetCapturedStdout();
  }

  bool Exists(const char* name) {
    return std::filesystem::exists(Backlog(name));
  }

  void RestartAndRestore() {
    Restart();
    server().Restore();
  }
};

TEST_P(SnapshotTest, WrittenSnapshotReplacesTheLog) {
  EXPECT_EQ(Run({"SET", "a", "1"}), "+OK\r\n");
  EXPECT_EQ(Run({"SELECT", "2"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "b", "2", "EX", "1000"}), "+OK\r\n");
  const std::vector<Row> before = Rows();

  ASSERT_TRUE(server().Snapshot());
  EXPECT_TRUE(Exists("backup.db"));
  for (const char* name :
       {"respback.log", "respback.old", "respback.done", "backup.db.tmp"}) {
    EXPECT_FALSE(Exists(name)) << name;
  }
  EXPECT_EQ(Console("backlog"), "Not data need backup.\r\n");

  RestartAndRestore();
  EXPECT_EQ(Rows(), before);
  // The file holds no shard numbers: a start with another count finds
  // every key.
  shards_ = shards_ == 1 ? 16 : 1;
  RestartAndRestore();
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(Run({"GET", "a"}), "$1\r\n1\r\n");
}

TEST_P(SnapshotTest, FailedSnapshotKeepsTheOldLogForTheNextStart) {
  // A directory where backup.db belongs: the copy cannot be put in place.
  ASSERT_TRUE(std::filesystem::create_directory(Backlog("backup.db")));
  EXPECT_EQ(Run({"SET", "a", "1"}), "+OK\r\n");
  EXPECT_FALSE(server().Snapshot());
  EXPECT_EQ(ReadFile(Backlog("respback.old")),
            SelectRecord(0) + Record({"SET", "a", "1"}));
  EXPECT_FALSE(Exists("backup.db.tmp"));

  EXPECT_EQ(Run({"SET", "b", "2"}), "+OK\r\n");
  EXPECT_EQ(Console("backup"), "Backup failed.\r\n");
  // The second failure's log continues the first one's.
  EXPECT_EQ(ReadFile(Backlog("respback.old")),
            SelectRecord(0) + Record({"SET", "a", "1"}) + SelectRecord(0) +
                Record({"SET", "b", "2"}));
  EXPECT_FALSE(Exists("respback.log"));
  EXPECT_EQ(Run({"SET", "c", "3"}), "+OK\r\n");
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::vector<Row> before = Rows();

  RestartAndRestore();
  EXPECT_EQ(Rows(), before);

  // Once the snapshot can be written, the old log goes.
  std::filesystem::remove(Backlog("backup.db"));
  ASSERT_TRUE(server().Snapshot());
  EXPECT_FALSE(Exists("respback.old"));
  EXPECT_FALSE(Exists("respback.log"));
  RestartAndRestore();
  EXPECT_EQ(Rows(), before);
}

TEST_P(SnapshotTest, ConsoleBackupPrintsItsTime) {
  EXPECT_EQ(Run({"SET", "a", "1"}), "+OK\r\n");
  const std::string printed = Console("backup");
  ASSERT_EQ(printed.size(), std::string("Backup ok, elapse 0.000s!\r\n").size())
      << printed;
  EXPECT_EQ(printed.substr(0, 18), "Backup ok, elapse ");
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(printed[18])));
  EXPECT_EQ(printed[19], '.');
  EXPECT_EQ(printed.substr(23), "s!\r\n");
}

TEST_P(SnapshotTest, BacklogShowsTheRecordsSinceTheSnapshot) {
  // No snapshot for the log's size in between.
  respLogMaxSize_ = UINT32_MAX;
  Restart();
  ASSERT_TRUE(server().Snapshot());
  EXPECT_EQ(Console("backlog"), "Not data need backup.\r\n");
  // Printed as it is, not as a format.
  EXPECT_EQ(Run({"SET", "p", "100%s%d%n"}), "+OK\r\n");
  EXPECT_EQ(Console("BACKLOG now"),
            SelectRecord(0) + Record({"SET", "p", "100%s%d%n"}));
  // More than the ring holds since the snapshot.
  EXPECT_EQ(Run({"SET", "big", std::string(0x100000, 'x')}), "+OK\r\n");
  EXPECT_EQ(Console("backlog"),
            "Data has dirty in ring buffer, need re-backup.\r\n");
  ASSERT_TRUE(server().Snapshot());
  EXPECT_EQ(Console("backlog"), "Not data need backup.\r\n");
}

class SizeTriggeredSnapshotTest : public SnapshotTest {
 protected:
  SizeTriggeredSnapshotTest() {
    respLogMaxSize_ = 1024;
    snapshotLogPercent_ = 0;
    logFlushSize_ = 1024;
  }
};

TEST_P(SizeTriggeredSnapshotTest, WritersGoOnAndNothingIsLost) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::unique_ptr<CommandExecutor> executor = NewExecutor();
      auto run = [&executor](const std::vector<std::string>& words) {
        return RunWords(*executor, words);
      };
      run({"SELECT", std::to_string(t)});
      for (int i = 0; i < kKeys; ++i) {
        const std::string reply =
            run({"SET", "key" + std::to_string(i), std::string(40, 'a' + t)});
        ASSERT_EQ(reply, "+OK\r\n");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Waits for a snapshot still running, then takes the last one.
  ASSERT_TRUE(server().Snapshot());
  const std::string fileLog =
      ReadFile(std::filesystem::path(AppContext::Instance().logPath));
  EXPECT_NE(fileLog.find("Begin backup......\r\n"), std::string::npos);
  EXPECT_NE(fileLog.find("Backup finished.\r\n"), std::string::npos);
  EXPECT_EQ(fileLog.find("Backup failed.\r\n"), std::string::npos);
  const std::vector<Row> before = Rows();
  ASSERT_EQ(before.size(), static_cast<size_t>(kThreads * kKeys));

  RestartAndRestore();
  EXPECT_EQ(Rows(), before);
}

std::string CopyName(const ::testing::TestParamInfo<SnapshotParam>& info) {
  return std::string(std::get<0>(info.param) ? "CopyInChild"
                                             : "CopyUnderLeases") +
         std::to_string(std::get<1>(info.param)) + "Shards";
}

const auto kSnapshotParams =
    ::testing::Combine(::testing::Bool(), ::testing::Values(1, 16));
INSTANTIATE_TEST_SUITE_P(Copies, SnapshotTest, kSnapshotParams, CopyName);
INSTANTIATE_TEST_SUITE_P(Copies, SizeTriggeredSnapshotTest, kSnapshotParams,
                         CopyName);

}  // namespace
}  // namespace durability_test
