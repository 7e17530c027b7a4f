// Transactions in the command log: the records of an EXEC that wrote more
// than once reach respback.log in one append, between a MULTI and an EXEC
// record (with the SELECT records of its databases inside), and replay
// whole; a log that ends anywhere inside the frame replays none of it, the
// frame is set aside with the torn tail, and what is appended after a
// restart replays as it should.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cmdlog/log_format.h"
#include "net/client_session.h"
#include "tests/durability/server_fixture.h"
#include "tests/net/fake_channel.h"

namespace durability_test {
namespace {

using brindled::ClientSession;
using brindled::kFrameBeginRecord;
using brindled::kFrameEndRecord;
using brindled::testing::ReadFile;
using brindled::testing::WriteFile;

const std::string kBegin(kFrameBeginRecord);
const std::string kEnd(kFrameEndRecord);

class TransactionLogTest : public ServerFixture {
 protected:
  std::string LogFile() { return ReadFile(Backlog("respback.log")); }
  // A restarted server that finds log as respback.log and restores it,
  // its report of the torn tail left unprinted.
  void RestoreFrom(const std::string& log) {
    Restart();
    ASSERT_TRUE(WriteFile(Backlog("respback.log"), log));
    ::testing::internal::CaptureStdout();
    server().Restore();
    (void)::testing::internal::GetCapturedStdout();
  }
};

TEST_F(TransactionLogTest, RecordsAreFramedAndReplayWhole) {
  EXPECT_EQ(Run({"SET", "before", "0"}), "+OK\r\n");
  EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "a", "1"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"GET", "a"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"SELECT", "3"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"SET", "b", "2"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"DEL", "absent"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"EXEC"}), "*5\r\n+OK\r\n$1\r\n1\r\n+OK\r\n+OK\r\n:0\r\n");
  // One write alone needs no frame; reads record nothing.
  EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "c", "3"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"GET", "c"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"EXEC"}), "*2\r\n+OK\r\n$1\r\n3\r\n");
  EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
  EXPECT_EQ(Run({"GET", "c"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"EXEC"}), "*1\r\n$1\r\n3\r\n");
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  EXPECT_EQ(LogFile(), SelectRecord(0) + Record({"SET", "before", "0"}) +
                           kBegin + Record({"SET", "a", "1"}) +
                           SelectRecord(3) + Record({"SET", "b", "2"}) + kEnd +
                           Record({"SET", "c", "3"}));
  const std::vector<Row> before = Rows();
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(Rows(), (std::vector<Row>{{0, "a", "1", 0},
                                      {0, "before", "0", 0},
                                      {3, "b", "2", 0},
                                      {3, "c", "3", 0}}));
}

// A SIGKILL while the frame was written leaves any prefix of it: every cut
// replays none of it, and the records appended after the restart still
// replay next time (they do not fall into the cut frame).
TEST_F(TransactionLogTest, LogCutInsideTheFrameReplaysNoneOfIt) {
  const std::string good = SelectRecord(0) + Record({"SET", "before", "0"});
  const std::string frame = kBegin + Record({"SET", "a", "1"}) +
                            Record({"PEXPIREAT", "a", "99999999999999"}) +
                            Record({"DEL", "before"}) + SelectRecord(2) +
                            Record({"SET", "b", "2"}) + kEnd;
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes of the frame");
    ASSERT_NO_FATAL_FAILURE(RestoreFrom(good + frame.substr(0, cut)));
    ASSERT_EQ(Rows(), (std::vector<Row>{{0, "before", "0", 0}}));
    ASSERT_EQ(LogFile(), good);
    // What a restarted server appends goes behind the last whole record.
    EXPECT_EQ(Run({"SET", "after", "1"}), "+OK\r\n");
    ASSERT_NO_FATAL_FAILURE(FlushLog());
    Restart();
    server().Restore();
    ASSERT_EQ(Rows(),
              (std::vector<Row>{{0, "after", "1", 0}, {0, "before", "0", 0}}));
    for (const auto& entry :
         std::filesystem::directory_iterator(dir_.path() / "backlog")) {
      if (entry.path().filename().string().find(".torn.") !=
          std::string::npos) {
        std::filesystem::remove(entry.path());
      }
    }
  }
  Restart();
  ASSERT_TRUE(WriteFile(Backlog("respback.log"), good + frame));
  server().Restore();
  EXPECT_EQ(Rows(), (std::vector<Row>{{0, "a", "1", 99999999999999},
                                      {2, "b", "2", 0}}));
}

// A script's writes reach the log as one frame of the writes it made, and a
// log cut anywhere inside that frame replays none of it.
TEST_F(TransactionLogTest, ScriptWritesAreOneFrame) {
  EXPECT_EQ(Run({"SET", "before", "0"}), "+OK\r\n");
  EXPECT_EQ(Run({"EVAL",
                 "redis.call('set', KEYS[1], ARGV[1]) "
                 "redis.call('incr', KEYS[2]) redis.call('del', KEYS[3]) "
                 "return math.random(100)",
                 "3", "a", "n", "before", "1"}),
            ":18\r\n");
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::string good = SelectRecord(0) + Record({"SET", "before", "0"});
  const std::string frame = kBegin + Record({"set", "a", "1"}) +
                            Record({"SET", "n", "1"}) +
                            Record({"del", "before"}) + kEnd;
  ASSERT_EQ(LogFile(), good + frame);
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), (std::vector<Row>{{0, "a", "1", 0}, {0, "n", "1", 0}}));
  for (size_t cut = 1; cut < frame.size(); cut += 7) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes of the frame");
    ASSERT_NO_FATAL_FAILURE(RestoreFrom(good + frame.substr(0, cut)));
    ASSERT_EQ(Rows(), (std::vector<Row>{{0, "before", "0", 0}}));
  }
}

// A frame whose end never came and was not cut back (a cut-back that
// failed) is dropped when the next frame begins.
TEST_F(TransactionLogTest, FrameBeginInsideAFrameDropsTheOpenOne) {
  ASSERT_TRUE(WriteFile(
      Backlog("respback.log"),
      SelectRecord(0) + kBegin + Record({"SET", "lost", "1"}) + kBegin +
          Record({"SET", "a", "1"}) + Record({"SET", "b", "2"}) + kEnd));
  server().Restore();
  EXPECT_EQ(Rows(), (std::vector<Row>{{0, "a", "1", 0}, {0, "b", "2", 0}}));
}

// EXEC refused whole while the log cannot be written: nothing of it runs.
TEST_F(TransactionLogTest, ExecIsRefusedWholeWhileTheLogFails) {
  fileSystem_.Inject(
      {brindled::testing::FsCall::kWrite, "respback.log", ENOSPC});
  // The executor alone: the record stays buffered, and the flush fails.
  EXPECT_EQ(Run({"SET", "k", "x"}), "+OK\r\n");
  EXPECT_EQ(server().commandLog().Flush(), 0);
  ASSERT_EQ(server().commandLog().Writable(), 0);
  EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "k", "1"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"SET", "j", "1"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"EXEC"}), "-ERR command log cannot be written.\r\n");
  EXPECT_EQ(Run({"EXEC"}), "-ERR EXEC without MULTI\r\n");
  EXPECT_EQ(Run({"GET", "j"}), "$-1\r\n");
  // Reads inside a transaction go on.
  EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
  EXPECT_EQ(Run({"GET", "j"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"EXEC"}), "*1\r\n$-1\r\n");
  fileSystem_.ClearFaults();
  EXPECT_EQ(server().commandLog().Flush(), 1);
}

// A session's EXEC whose records could not reach the file after it ran:
// its reply is the log's error, not the array, and the replies around it
// keep theirs.
TEST_F(TransactionLogTest,
       ExecWhoseRecordsFailToReachTheFileIsNotAcknowledged) {
  FakeChannel channel;
  ClientSession session(&channel, server().services());
  std::string bytes =
      Record({"MULTI"}) + Record({"SET", "a", "1"}) + Record({"SET", "b", "2"});
  ASSERT_EQ(
      Deliver(session, channel, bytes),
      1);
  EXPECT_EQ(channel.output, "+OK\r\n+QUEUED\r\n+QUEUED\r\n");
  channel.output.clear();
  fileSystem_.Inject(
      {brindled::testing::FsCall::kWrite, "respback.log", ENOSPC});
  bytes = Record({"EXEC"}) + Record({"PING"});
  ASSERT_EQ(
      Deliver(session, channel, bytes),
      1);
  EXPECT_EQ(channel.output, "-ERR command log cannot be written.\r\n+PONG\r\n");
  fileSystem_.ClearFaults();
}

}  // namespace
}  // namespace durability_test
