// The command log's disk faults, forced through the faulty file system on a
// client session of an in-process server: a write whose record cannot reach
// the file is answered with the log's error, never "+OK"; reads go on; one
// line tells the operator, another the recovery; writes are taken again by
// themselves once the file can be written; and a restart holds every write
// that was acknowledged and none that was refused before it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "net/client_session.h"
#include "tests/durability/server_fixture.h"
#include "tests/net/fake_channel.h"

namespace durability_test {
namespace {

using brindled::AppContext;
using brindled::ClientSession;
using brindled::testing::FsCall;
using brindled::testing::FsFault;
using brindled::testing::ReadFile;

constexpr const char* kRefused = "-ERR command log cannot be written.\r\n";

std::string FileLogSince(size_t mark) {
  const std::string log =
      ReadFile(std::filesystem::path(AppContext::Instance().logPath));
  return mark < log.size() ? log.substr(mark) : std::string();
}

int Occurrences(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

struct LogFaultCase {
  const char* name;
  FsFault fault;
  // The error the line names.
  std::string error;
  // Only the periodic flush's sync meets the fault: the write before it is
  // acknowledged, the ones after it are refused.
  bool onSync = false;
};

void PrintTo(const LogFaultCase& c, std::ostream* out) { *out << c.name; }

const LogFaultCase kLogFaults[] = {
    {"DiskFull",
     {FsCall::kWrite, "respback.log", ENOSPC},
     "No space left on device (28)"},
    {"DiskFullAfterPart",
     {FsCall::kWrite, "respback.log", ENOSPC, 9},
     "No space left on device (28)"},
    {"WriteFails",
     {FsCall::kWrite, "respback.log", EIO},
     "Input/output error (5)"},
    {"SyncFails",
     {FsCall::kDataSync, "respback.log", EIO},
     "Input/output error (5)",
     true},
    {"DirectoryReadOnly",
     {FsCall::kOpen, "respback.log", EROFS},
     "Read-only file system (30)"},
};

class LogFaultTest : public ServerFixture,
                     public ::testing::WithParamInterface<LogFaultCase> {
 protected:
  // A client's session on the fixture's server.
  std::unique_ptr<ClientSession> NewSession() {
    channel_.output.clear();
    return std::make_unique<ClientSession>(&channel_, server().services());
  }

  // Sends one batch of requests (each its words) and returns the replies.
  std::string Send(ClientSession& session,
                   const std::vector<std::vector<std::string>>& requests) {
    std::string bytes;
    for (const auto& words : requests) bytes += Record(words);
    channel_.output.clear();
    EXPECT_EQ(Deliver(session, channel_, bytes), 1);
    return channel_.output;
  }

  bool HasRow(const std::vector<Row>& rows, const std::string& key,
              const std::string& value) {
    return std::find(rows.begin(), rows.end(), Row{0, key, value, 0}) !=
           rows.end();
  }

  FakeChannel channel_;
};

TEST_P(LogFaultTest, WritesRefusedReadsGoOnRecoveryByItself) {
  const LogFaultCase& c = GetParam();
  // The fault meets the first open of the file, as a read-only directory
  // does.
  fileSystem_.Inject(c.fault);
  if (c.fault.call != FsCall::kOpen) fileSystem_.ClearFaults();
  std::unique_ptr<ClientSession> session = NewSession();
  const size_t mark = FileLogSince(0).size();

  if (c.fault.call != FsCall::kOpen) {
    EXPECT_EQ(Send(*session, {{"SET", "before", "1"}}), "+OK\r\n");
    fileSystem_.Inject(c.fault);
  }
  if (c.onSync) {
    // Written, not synced: acknowledged. The flusher's sync then fails.
    EXPECT_EQ(Send(*session, {{"SET", "written", "1"}}), "+OK\r\n");
    EXPECT_EQ(server().commandLog().Flush(), 0);
  } else {
    // Its record cannot reach the file: not acknowledged.
    EXPECT_EQ(Send(*session, {{"SET", "failed", "1"}}), kRefused);
  }
  EXPECT_EQ(server().commandLog().Writable(), 0);

  // Writes are refused before they run; reads go on, in one batch.
  const std::string readBack =
      c.fault.call != FsCall::kOpen ? "$1\r\n1\r\n" : "$-1\r\n";
  EXPECT_EQ(
      Send(*session, {{"SET", "refused", "1"},
                      {"GET", "before"},
                      {"DEL", "before"},
                      {"PING"},
                      {"FLUSHALL"}}),
      std::string(kRefused) + readBack + kRefused + "+PONG\r\n" + kRefused);
  EXPECT_EQ(Send(*session, {{"GET", "refused"}}), "$-1\r\n");

  // One line on the console's side and in brindled.log, however often the
  // retries fail.
  const std::string failing =
      "Command log: writing respback.log failed: " + c.error +
      "; writes are refused until it can be "
      "written.\r\n";
  EXPECT_EQ(Occurrences(FileLogSince(mark), failing), 1) << FileLogSince(mark);

  // The disk takes writes again: the next write is taken by itself.
  fileSystem_.ClearFaults();
  EXPECT_EQ(Send(*session, {{"SET", "after", "1"}, {"SET", "after2", "2"}}),
            "+OK\r\n+OK\r\n");
  EXPECT_EQ(server().commandLog().Writable(), 1);
  const std::string recovered =
      "Command log: respback.log is written again; writes are accepted.\r\n";
  EXPECT_EQ(Occurrences(FileLogSince(mark), recovered), 1);
  EXPECT_EQ(Occurrences(FileLogSince(mark), failing), 1);

  // Killed now: the restart holds every acknowledged write and none that
  // was refused before it ran.
  session.reset();
  Restart();
  ::testing::internal::CaptureStdout();
  server().Restore();
  (void)::testing::internal::GetCapturedStdout();
  const std::vector<Row> rows = Rows();
  if (c.fault.call != FsCall::kOpen) {
    EXPECT_TRUE(HasRow(rows, "before", "1"));
  }
  if (c.onSync) {
    EXPECT_TRUE(HasRow(rows, "written", "1"));
  }
  EXPECT_TRUE(HasRow(rows, "after", "1"));
  EXPECT_TRUE(HasRow(rows, "after2", "2"));
  EXPECT_FALSE(HasRow(rows, "refused", "1"));
}

INSTANTIATE_TEST_SUITE_P(Faults, LogFaultTest, ::testing::ValuesIn(kLogFaults),
                         [](const auto& info) { return info.param.name; });

// The replies of a batch wait for its records to reach the file, one write
// for the batch; a batch that writes nothing leaves the file alone.
class WriteThroughTest : public ServerFixture {};

TEST_F(WriteThroughTest, BatchRepliesFollowOneWriteOfItsRecords) {
  FakeChannel channel;
  ClientSession session(&channel, server().services());
  const std::string batch = Record({"SET", "a", "1"}) +
                            Record({"SET", "b", "2"}) + Record({"GET", "a"}) +
                            Record({"DEL", "b"});
  const int writes = fileSystem_.writes;
  ASSERT_EQ(
      Deliver(session, channel, batch),
      1);
  EXPECT_EQ(channel.output, "+OK\r\n+OK\r\n$1\r\n1\r\n:1\r\n");
  EXPECT_EQ(fileSystem_.writes, writes + 1);
  EXPECT_EQ(server().commandLog().bufferedBytes(), 0u);
  EXPECT_EQ(ReadFile(Backlog("respback.log")),
            SelectRecord(0) + Record({"SET", "a", "1"}) +
                Record({"SET", "b", "2"}) + Record({"DEL", "b"}));

  const std::string reads = Record({"GET", "a"}) + Record({"PING"});
  ASSERT_EQ(
      Deliver(session, channel, reads),
      1);
  EXPECT_EQ(fileSystem_.writes, writes + 1);
}

// Two connections' batches run in one pass of their thread's loop: their
// replies wait for the turns the loop gives after the pass, and the first
// turn writes both batches' records with one write; when that write fails,
// the writes of both are answered with the log's error, and their reads
// still are answered.
TEST_F(WriteThroughTest, BatchesOfOnePassShareOneWrite) {
  struct Case {
    bool fails;
    std::string first, second;
  };
  const std::string refused = "-ERR command log cannot be written.\r\n";
  const Case cases[] = {
      {false, "+OK\r\n$1\r\n1\r\n", "+OK\r\n:1\r\n"},
      {true, refused + "$1\r\n1\r\n", refused + ":1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails ? "failing write" : "write");
    FakeChannel channels[2];
    ClientSession first(&channels[0], server().services());
    ClientSession second(&channels[1], server().services());
    const std::string one = Record({"SET", "a", "1"}) + Record({"GET", "a"});
    const std::string two = Record({"SET", "b", "2"}) + Record({"EXISTS", "a"});
    if (c.fails) {
      fileSystem_.Inject(
          {brindled::testing::FsCall::kWrite, "respback.log", ENOSPC});
    }
    const int writes = fileSystem_.writes;
    ASSERT_EQ(first.HandleReceive(one.data(), static_cast<uint32_t>(one.size())),
              1);
    ASSERT_EQ(
        second.HandleReceive(two.data(), static_cast<uint32_t>(two.size())), 1);
    // Nothing is answered before the log's write.
    EXPECT_EQ(channels[0].output, "");
    EXPECT_EQ(channels[1].output, "");
    EXPECT_EQ(channels[0].turnsAsked, 1);
    EXPECT_EQ(channels[1].turnsAsked, 1);
    ASSERT_EQ(first.HandleDrained(), 1);
    ASSERT_EQ(second.HandleDrained(), 1);
    EXPECT_EQ(channels[0].output, c.first);
    EXPECT_EQ(channels[1].output, c.second);
    if (!c.fails) {
      EXPECT_EQ(fileSystem_.writes, writes + 1);
    }
    fileSystem_.ClearFaults();
  }
}

}  // namespace
}  // namespace durability_test
