// The append path: records reach the ring and respback.log in order, each
// behind a SELECT record whenever its database differs from the one before.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "tests/durability/server_fixture.h"

namespace durability_test {
namespace {

using brindled::CommandExecutor;
using brindled::testing::ReadFile;

// Drives the server's command log directly through Append, or through commands run by an executor,
// then compares the bytes in the ring and in the log file with records built by hand. Tests call
// FlushLog before they read the file or restart. The replay tests take the rows as they stand,
// restart, call Restore and expect the same rows.
class CommandLogTest : public ServerFixture {
 protected:
  void Append(int db, const std::string& record) {
    EXPECT_EQ(server().commandLog().Append(db, record.data(), record.size()),
              1);
  }

  // The buffer is as large as the ring, so one read can take all it holds; it is then cut to the
  // bytes read, and a result of zero or less gives an empty string.
  std::string RingSince(uint64_t position) {
    std::string out(server().commandLog().ring().capacity(), '\0');
    const int n = server().commandLog().ring().ReadFrom(position, out.data(),
                                               server().commandLog().ring().capacity());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  std::string LogFile() { return ReadFile(Backlog("respback.log")); }
};

// Databases 0, 0, 3, 0 give three SELECT records for four appends: the second append shares the
// first one's.
TEST_F(CommandLogTest, SelectRecordWheneverTheDatabaseChanges) {
  const std::string a = Record({"SET", "a", "1"});
  const std::string b = Record({"DEL", "b"});
  Append(0, a);
  Append(0, b);
  Append(3, a);
  Append(0, b);
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::string expected =
      SelectRecord(0) + a + b + SelectRecord(3) + a + SelectRecord(0) + b;
  EXPECT_EQ(LogFile(), expected);
  EXPECT_EQ(RingSince(0), expected);
}

// Missing data and zero size each return 0, and not even a SELECT record is written, so the flush
// leaves no file.
TEST_F(CommandLogTest, NoBytesNoRecord) {
  EXPECT_EQ(server().commandLog().Append(0, nullptr, 5), 0);
  EXPECT_EQ(server().commandLog().Append(0, "x", 0), 0);
  EXPECT_EQ(server().commandLog().ring().totalWritten(), 0u);
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  EXPECT_FALSE(std::filesystem::exists(Backlog("respback.log")));
}

TEST_F(CommandLogTest, EveryLogFileBeginsWithASelectRecord) {
  const std::string first = Record({"SET", "a", "1"});
  const std::string second = Record({"SET", "b", "2"});
  Append(2, first);
  ASSERT_TRUE(server().Snapshot());
  Append(2, second);
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  // Both appends use database 2, yet the log after the snapshot needs its own SELECT and no longer
  // holds the first record.
  EXPECT_EQ(LogFile(), SelectRecord(2) + second);
  // A new process starts its records with one too.
  Restart();
  server().Restore();
  Append(2, first);
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  EXPECT_EQ(LogFile(), SelectRecord(2) + second + SelectRecord(2) + first);
}

TEST_F(CommandLogTest, HandlersRecordsReplayIntoTheirDatabase) {
  EXPECT_EQ(Run({"SELECT", "4"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
  EXPECT_EQ(Run({"SELECT", "0"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "k", "zero"}), "+OK\r\n");
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::vector<Row> before = Rows();
  Restart();
  // Nothing is loaded before Restore, so the rows compared below come from the replay.
  EXPECT_TRUE(Rows().empty());
  server().Restore();
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(Rows(), (std::vector<Row>{{0, "k", "zero", 0}, {4, "k", "v", 0}}));
}

// Clients in different databases interleave, and several write the same
// key: the replay ends where the store ended.
TEST_F(CommandLogTest, InterleavedClientsReplayToTheSameState) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread has its own executor, so that one thread's SELECT does not redirect another's
      // writes.
      std::unique_ptr<CommandExecutor> executor = NewExecutor();
      auto run = [&executor](const std::vector<std::string>& words) {
        return RunWords(*executor, words);
      };
      for (int i = 0; i < kRounds; ++i) {
        run({"SELECT", std::to_string(t + 1)});
        run({"SET", "own" + std::to_string(i % 7), std::to_string(i)});
        run({"SELECT", "0"});
        run({"SET", "shared", std::to_string(t) + ":" + std::to_string(i)});
        // The last round, 299, does not delete, so "shared" ends as some thread's "t:299"; which
        // thread varies, hence the comparison with the rows before the restart.
        if (i % 5 == 0) run({"DEL", "shared"});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::vector<Row> before = Rows();
  ASSERT_FALSE(before.empty());
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
}

}  // namespace
}  // namespace durability_test
