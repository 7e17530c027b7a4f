// respback.log lost while the server writes it (deleted, moved away, or
// replaced by another file), on an in-process server whose flusher round
// the test runs itself: the round says so once and takes a snapshot, so a
// restart holds every acknowledged write; when that snapshot fails, writes
// are refused until a later one is written.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "tests/durability/server_fixture.h"

namespace durability_test {
namespace {

using brindled::AppContext;
using brindled::testing::FsCall;
using brindled::testing::ReadFile;
using brindled::testing::WriteFile;

constexpr const char* kRefused = "-ERR command log cannot be written.\r\n";

std::string FileLogSince(size_t mark) {
  const std::string log =
      ReadFile(std::filesystem::path(AppContext::Instance().logPath));
  return mark < log.size() ? log.substr(mark) : std::string();
}

size_t FileLogMark() { return FileLogSince(0).size(); }

// Every line of text without its time and thread id, as brindled.log
// writes them.
std::string WithoutPrefixes(const std::string& text) {
  std::string lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at + 1);
    lines += line.substr(line.find(": ") + 2);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

struct LostLogCase {
  const char* name;
  // What happens to the file in backlog.
  void (*lose)(const std::filesystem::path& backlog);
  // The line that says so.
  std::string line;
};

void PrintTo(const LostLogCase& c, std::ostream* out) { *out << c.name; }

std::string Said(const char* what) {
  return std::string("Command log: respback.log ") + what +
         " while in use; taking a snapshot now, so that the writes it held "
         "are not lost.\r\n";
}

const LostLogCase kLostLogCases[] = {
    {"Deleted",
     [](const std::filesystem::path& backlog) {
       std::filesystem::remove(backlog / "respback.log");
     },
     Said("was deleted")},
    {"MovedAway",
     [](const std::filesystem::path& backlog) {
       std::filesystem::rename(backlog / "respback.log",
                               backlog / "respback.away");
     },
     Said("was moved away")},
    {"Replaced",
     [](const std::filesystem::path& backlog) {
       std::filesystem::rename(backlog / "respback.log",
                               backlog / "respback.away");
       ASSERT_TRUE(WriteFile(backlog / "respback.log", "not a command log\n"));
     },
     Said("was replaced by another file")},
};

class LostLogTest : public ServerFixture,
                    public ::testing::WithParamInterface<LostLogCase> {
 protected:
  // One flusher round; what it printed on the console.
  std::string SyncRound() {
    ::testing::internal::CaptureStdout();
    server().SyncLogOnce();
    return ::testing::internal::GetCapturedStdout();
  }
  // Writes a record to the file, then loses it.
  void WriteThenLose() {
    ASSERT_EQ(Run({"SET", "before", "1"}), "+OK\r\n");
    ASSERT_NO_FATAL_FAILURE(FlushLog());
    ASSERT_NO_FATAL_FAILURE(GetParam().lose(dir_.path() / "backlog"));
    // Only in the lost file, or its buffer, until a snapshot holds it.
    ASSERT_EQ(Run({"SET", "during", "2"}), "+OK\r\n");
    ASSERT_NO_FATAL_FAILURE(FlushLog());
  }
};

TEST_P(LostLogTest, SnapshotTakenAtOnceAndNothingLost) {
  ASSERT_EQ(Run({"SET", "early", "0"}), "+OK\r\n");
  EXPECT_EQ(SyncRound(), "");  // in place: nothing to say
  const size_t mark = FileLogMark();
  ASSERT_NO_FATAL_FAILURE(WriteThenLose());
  EXPECT_EQ(SyncRound(), GetParam().line);
  EXPECT_EQ(WithoutPrefixes(FileLogSince(mark)),
            GetParam().line + "Backup finished.\r\n");
  // Said once: the snapshot started a fresh file.
  EXPECT_EQ(SyncRound(), "");
  EXPECT_EQ(Run({"SET", "after", "3"}), "+OK\r\n");
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::vector<Row> before = Rows();
  ASSERT_EQ(before.size(), 4u);
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
}

TEST_P(LostLogTest, FailedSnapshotRefusesWritesUntilOneIsWritten) {
  ASSERT_NO_FATAL_FAILURE(WriteThenLose());
  fileSystem_.Inject({FsCall::kRename, "backup.db.tmp", ENOSPC});
  const size_t mark = FileLogMark();
  const std::string refused =
      "Command log: the snapshot after respback.log was lost failed; writes "
      "are refused until a snapshot is written.\r\n";
  EXPECT_EQ(SyncRound(), GetParam().line + refused);
  EXPECT_EQ(WithoutPrefixes(FileLogSince(mark)),
            GetParam().line +
                "Snapshot: rename backup.db.tmp to backup.db failed: No space "
                "left on device (28).\r\nBackup failed.\r\n" +
                refused);
  EXPECT_EQ(Run({"SET", "refused", "x"}), kRefused);
  EXPECT_EQ(Run({"GET", "during"}), "$1\r\n2\r\n");
  // Tried again every round, said once.
  EXPECT_EQ(SyncRound(), "");
  EXPECT_EQ(Run({"DEL", "during"}), kRefused);

  fileSystem_.ClearFaults();
  EXPECT_EQ(SyncRound(),
            "Command log: a snapshot holds every write again; writes are "
            "accepted.\r\n");
  EXPECT_EQ(SyncRound(), "");
  EXPECT_EQ(Run({"SET", "after", "3"}), "+OK\r\n");
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::vector<Row> before = Rows();
  ASSERT_EQ(before.size(), 3u);
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
}

// A console backup also ends the refusal.
TEST_P(LostLogTest, ConsoleBackupEndsTheRefusal) {
  ASSERT_NO_FATAL_FAILURE(WriteThenLose());
  fileSystem_.Inject({FsCall::kSync, "backup.db.tmp", EIO});
  (void)SyncRound();
  EXPECT_EQ(Run({"SET", "refused", "x"}), kRefused);
  fileSystem_.ClearFaults();
  ::testing::internal::CaptureStdout();
  server().HandleConsoleCommand("backup");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Command log: a snapshot holds every write again; "
                         "writes are accepted.\r\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(SyncRound(), "");
  EXPECT_EQ(Run({"SET", "after", "3"}), "+OK\r\n");
}

INSTANTIATE_TEST_SUITE_P(Losses, LostLogTest,
                         ::testing::ValuesIn(kLostLogCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace durability_test
