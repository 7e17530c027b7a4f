// The snapshot's and the restore's failure paths, forced through the faulty
// file system: every failure names its step and errno in brindled.log, and
// nothing acknowledged before it is lost (a restart brings back every
// write).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_context.h"
#include "tests/durability/failing_write_vfs.h"
#include "tests/durability/server_fixture.h"

namespace durability_test {
namespace {

using brindled::AppContext;
using brindled::testing::FsCall;
using brindled::testing::FsFault;
using brindled::testing::ReadFile;
using brindled::testing::WriteFile;

constexpr size_t kAll = brindled::testing::FaultyFileSystem::kNoShortWrite;

// The part of brindled.log written since mark.
std::string FileLogSince(size_t mark) {
  const std::string log =
      ReadFile(std::filesystem::path(AppContext::Instance().logPath));
  return mark < log.size() ? log.substr(mark) : std::string();
}

size_t FileLogMark() { return FileLogSince(0).size(); }

struct SnapshotFailureCase {
  const char* name;
  // A failed snapshot first leaves respback.old, which the next continues.
  bool leaveOld;
  std::vector<FsFault> faults;
  // The line in brindled.log, after its time and thread id.
  std::string line;
  // Set when the log's own records cannot be written, to the error its line
  // names: writes are refused until the fault clears.
  const char* logError = nullptr;
};

void PrintTo(const SnapshotFailureCase& c, std::ostream* out) {
  *out << c.name;
}

const SnapshotFailureCase kSnapshotCases[] = {
    {"FlushSyncFails",
     false,
     {{FsCall::kDataSync, "respback.log", EIO}},
     "Snapshot: flush of respback.log failed: Input/output error (5).\r\n",
     "Input/output error (5)"},
    {"FlushDiskFull",
     false,
     {{FsCall::kWrite, "respback.log", ENOSPC, 7}},
     "Snapshot: flush of respback.log failed: No space left on device "
     "(28).\r\n",
     "No space left on device (28)"},
    {"RenameLogFails",
     false,
     {{FsCall::kRename, "respback.log", ENOSPC}},
     "Snapshot: rename respback.log to respback.old failed: No space left on "
     "device (28).\r\n"},
    {"AppendToOldDiskFull",
     true,
     {{FsCall::kWrite, "respback.old", ENOSPC, 7}},
     "Snapshot: append of respback.log to respback.old failed at the write: "
     "No space left on device (28).\r\n"},
    {"AppendToOldSyncFails",
     true,
     {{FsCall::kSync, "respback.old", EIO}},
     "Snapshot: append of respback.log to respback.old failed at the sync: "
     "Input/output error (5).\r\n"},
    {"AppendedLogNotRemoved",
     true,
     {{FsCall::kUnlink, "respback.log", EACCES},
      {FsCall::kTruncatePath, "respback.log", EROFS}},
     "Snapshot: removal of respback.log failed: Read-only file system "
     "(30).\r\n"},
    {"CopySyncFails",
     false,
     {{FsCall::kSync, "backup.db.tmp", EIO}},
     "Snapshot: sync of backup.db.tmp failed: Input/output error (5).\r\n"},
    {"OldLogNotMarkedDone",
     false,
     {{FsCall::kRename, "respback.old", ENOSPC}},
     "Snapshot: rename respback.old to respback.done failed: No space left "
     "on device (28).\r\n"},
    {"SnapshotNotPutInPlace",
     false,
     {{FsCall::kRename, "backup.db.tmp", ENOSPC}},
     "Snapshot: rename backup.db.tmp to backup.db failed: No space left on "
     "device (28).\r\n"},
};

// Each row with the copy in a forked child (which inherits the faults) and
// under the store lease.
class SnapshotFailureTest : public ServerFixture,
                            public ::testing::WithParamInterface<
                                std::tuple<SnapshotFailureCase, bool>> {
 protected:
  SnapshotFailureTest() { snapshotInChild_ = std::get<1>(GetParam()); }

  std::string Console(const std::string& line) {
    ::testing::internal::CaptureStdout();
    server().HandleConsoleCommand(line);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_P(SnapshotFailureTest, StepAndErrnoLoggedAndNothingLost) {
  const SnapshotFailureCase& c = std::get<0>(GetParam());
  EXPECT_EQ(Run({"SET", "a", "1"}), "+OK\r\n");
  EXPECT_EQ(Run({"SELECT", "3"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "b", "2", "EX", "1000"}), "+OK\r\n");
  if (c.leaveOld) {
    fileSystem_.Inject({FsCall::kRename, "backup.db.tmp", EIO});
    EXPECT_EQ(Console("backup"), "Backup failed.\r\n");
    ASSERT_TRUE(std::filesystem::exists(Backlog("respback.old")));
    fileSystem_.ClearFaults();
    EXPECT_EQ(Run({"SET", "c", "3"}), "+OK\r\n");
  }

  const size_t mark = FileLogMark();
  for (const FsFault& fault : c.faults) fileSystem_.Inject(fault);
  // A log that cannot be written says so once, before the snapshot's line.
  const bool logFails = c.logError != nullptr;
  const std::string failing =
      logFails
          ? std::string("Command log: writing respback.log failed: ") +
                c.logError + "; writes are refused until it can be written.\r\n"
          : "";
  EXPECT_EQ(Console("backup"), failing + "Backup failed.\r\n");
  // (A fault hit in the forked child is counted in the child's copy.)
  const std::string logged = FileLogSince(mark);
  std::string lines;
  for (size_t at = 0; at < logged.size();) {
    const size_t end = logged.find('\n', at);
    const std::string line = logged.substr(at, end - at + 1);
    lines += line.substr(line.find(": ") + 2);
    at = end == std::string::npos ? logged.size() : end + 1;
  }
  EXPECT_EQ(lines, failing + c.line) << logged;
  EXPECT_FALSE(std::filesystem::exists(Backlog("backup.db.tmp")));

  // The server goes on; what the flusher (or the stop) writes next holds
  // every record, and the next snapshot can take them. While the log's own
  // file fails, a write is refused rather than acknowledged.
  EXPECT_EQ(Run({"SET", "d", "4"}),
            logFails ? "-ERR command log cannot be written.\r\n" : "+OK\r\n");
  fileSystem_.ClearFaults();
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::vector<Row> before = Rows();
  ASSERT_EQ(before.size(), (c.leaveOld ? 4u : 3u) - (logFails ? 1u : 0u));
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);

  ASSERT_TRUE(server().Snapshot());
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
}

std::string SnapshotCaseName(
    const ::testing::TestParamInfo<std::tuple<SnapshotFailureCase, bool>>&
        info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "CopyInChild" : "CopyUnderLease");
}

INSTANTIATE_TEST_SUITE_P(Steps, SnapshotFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kSnapshotCases),
                                            ::testing::Bool()),
                         SnapshotCaseName);

// The copy's own writes fail (SQLite writes backup.db.tmp, so the fault is
// injected under it): the line names the cause the disk gave, in the copy
// of a forked child as under the store lease.
struct CopyWriteFailureCase {
  const char* name;
  // What the VFS answers, as SQLite's unix VFS does for that errno.
  int result;
  int error;
  // The cause the line names.
  const char* cause;
};

void PrintTo(const CopyWriteFailureCase& c, std::ostream* out) {
  *out << c.name;
}

const CopyWriteFailureCase kCopyWriteCases[] = {
    {"DiskFull", SQLITE_FULL, 0, "No space left on device (28)"},
    {"FileTooLarge", SQLITE_IOERR_WRITE, EFBIG, "File too large (27)"},
    {"WriteFails", SQLITE_IOERR_WRITE, EIO, "Input/output error (5)"},
};

class CopyWriteFailureTest : public ServerFixture,
                             public ::testing::WithParamInterface<
                                 std::tuple<CopyWriteFailureCase, bool>> {
 protected:
  CopyWriteFailureTest() { snapshotInChild_ = std::get<1>(GetParam()); }

  // Registered before SetUp opens the shards: their connections take it.
  FailingWriteVfs vfs_;
};

TEST_P(CopyWriteFailureTest, CauseNamedAndNothingLost) {
  const CopyWriteFailureCase& c = std::get<0>(GetParam());
  // More rows than the file's first pages hold, so that the copy writes
  // past the budget that its creation fits in.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(Run({"SET", std::string("k").append(std::to_string(i)),
                   std::string(100, 'v')}),
              "+OK\r\n");
  }
  const size_t mark = FileLogMark();
  vfs_.Fail("backup.db.tmp", 64 * 1024, c.result, c.error);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(server().Snapshot());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::string logged = FileLogSince(mark);
  const std::string line =
      std::string(
          "Snapshot: copy of the store to backup.db.tmp (copying "
          "shard 0 failed: ") +
      c.cause + ") failed.\r\n";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_EQ(logged.find("not an error"), std::string::npos) << logged;
  EXPECT_FALSE(std::filesystem::exists(Backlog("backup.db.tmp")));

  vfs_.Clear();
  const std::vector<Row> before = Rows();
  ASSERT_TRUE(server().Snapshot());
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CopyWriteFailureTest,
    ::testing::Combine(::testing::ValuesIn(kCopyWriteCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<CopyWriteFailureCase, bool>>&
           info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "CopyInChild" : "CopyUnderLease");
    });

// A size-triggered snapshot logs the reason, then "Backup failed.".
class SizeTriggeredFailureTest : public ServerFixture {
 protected:
  SizeTriggeredFailureTest() {
    respLogMaxSize_ = 64;
    logFlushSize_ = 0;
    snapshotInChild_ = false;
  }
};

TEST_F(SizeTriggeredFailureTest, ReasonBeforeBackupFailed) {
  fileSystem_.Inject({FsCall::kRename, "backup.db.tmp", ENOSPC});
  const size_t mark = FileLogMark();
  EXPECT_EQ(Run({"SET", "a", std::string(100, 'x')}), "+OK\r\n");
  // The snapshot runs on a thread of its own: wait (bounded) for its end.
  std::string logged;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    logged = FileLogSince(mark);
    if (logged.find("Backup failed.\r\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  const size_t begin = logged.find("Begin backup......\r\n");
  const size_t reason = logged.find(
      "Snapshot: rename backup.db.tmp to backup.db failed: No space left on "
      "device (28).\r\n");
  const size_t failed = logged.find("Backup failed.\r\n");
  ASSERT_NE(begin, std::string::npos) << logged;
  ASSERT_NE(reason, std::string::npos) << logged;
  ASSERT_NE(failed, std::string::npos) << logged;
  EXPECT_LT(begin, reason);
  EXPECT_LT(reason, failed);
  fileSystem_.ClearFaults();
  const std::vector<Row> before = Rows();
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
}

// A copying child that blocks for ever (it inherits a fault that never
// returns) is killed once it has shown no progress for the stall limit: the
// snapshot fails with the reason in brindled.log, the log is kept for the
// next start, and the next snapshot runs.
struct StalledChildCase {
  const char* name;
  // Started by the log's size (waited for on the reaper) or by the console.
  bool sizeTriggered;
};

void PrintTo(const StalledChildCase& c, std::ostream* out) { *out << c.name; }

class StalledChildTest
    : public ServerFixture,
      public ::testing::WithParamInterface<StalledChildCase> {
 protected:
  StalledChildTest() { snapshotInChild_ = true; }

  // Waits (bounded) until brindled.log holds line after mark.
  bool WaitForLine(size_t mark, const std::string& line) {
    for (int i = 0; i < 3000; ++i) {
      if (FileLogSince(mark).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_P(StalledChildTest, KilledReportedAndTheNextSnapshotRuns) {
  const StalledChildCase& c = GetParam();
  server().snapshotter().SetChildStallLimit(std::chrono::milliseconds(300));
  EXPECT_EQ(Run({"SET", "a", "1"}), "+OK\r\n");
  const size_t mark = FileLogMark();
  fileSystem_.Inject(
      {FsCall::kSync, "backup.db.tmp", brindled::testing::kHangForever});
  if (c.sizeTriggered) {
    server().snapshotter().StartSizeTriggered();
  } else {
    ::testing::internal::CaptureStdout();
    server().HandleConsoleCommand("backup");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Backup failed.\r\n");
  }
  const std::string reason =
      "Snapshot: the copying child made no progress for 0.3 s and was "
      "killed.\r\n";
  ASSERT_TRUE(WaitForLine(mark, reason)) << FileLogSince(mark);
  if (c.sizeTriggered) {
    ASSERT_TRUE(WaitForLine(mark, "Backup failed.\r\n"));
    const std::string logged = FileLogSince(mark);
    EXPECT_LT(logged.find("Begin backup......\r\n"), logged.find(reason));
    EXPECT_LT(logged.find(reason), logged.find("Backup failed.\r\n"));
  }
  fileSystem_.ClearFaults();
  EXPECT_FALSE(std::filesystem::exists(Backlog("backup.db.tmp")));
  EXPECT_EQ(ReadFile(Backlog("respback.old")),
            SelectRecord(0) + Record({"SET", "a", "1"}));

  EXPECT_EQ(Run({"SET", "b", "2"}), "+OK\r\n");
  ASSERT_TRUE(server().Snapshot());
  EXPECT_FALSE(std::filesystem::exists(Backlog("respback.old")));
  const std::vector<Row> before = Rows();
  ASSERT_EQ(before.size(), 2u);
  Restart();
  server().Restore();
  EXPECT_EQ(Rows(), before);
}

const StalledChildCase kStalledChildCases[] = {
    {"SizeTriggered", true},
    {"Console", false},
};

INSTANTIATE_TEST_SUITE_P(
    Starts, StalledChildTest, ::testing::ValuesIn(kStalledChildCases),
    [](const ::testing::TestParamInfo<StalledChildCase>& info) {
      return std::string(info.param.name);
    });

struct RestoreFailureCase {
  const char* name;
  // Bytes behind the whole records of respback.log.
  std::string tail;
  // backup.db holds bytes that are no SQLite file.
  bool badSnapshot;
  std::vector<FsFault> faults;
  // Pieces of brindled.log, in order ("" for none).
  std::vector<std::string> logged;
  // The console's lines ({path} and {bytes} filled in).
  std::string console;
  // Whether the faulty restore already brought the records back.
  bool restored;
};

void PrintTo(const RestoreFailureCase& c, std::ostream* out) { *out << c.name; }

const std::string kTail = "*3\r\n$3\r\nSET\r\n$1\r\nz\r\n$5\r\nab";

const RestoreFailureCase kRestoreCases[] = {
    {"ReadFails",
     "",
     false,
     {{FsCall::kRead, "respback.log", EIO}},
     {"Restore: reading respback.log failed: Input/output error (5).\r\n"},
     "",
     false},
    {"TornTailNotSaved",
     kTail,
     false,
     {{FsCall::kWrite, ".torn.", ENOSPC, 5}},
     {"Restore: saving the torn tail of respback.log to respback.log.torn.",
      " failed: No space left on device (28).\r\n"},
     "Command log: {bytes} bytes after the last whole record could not be "
     "saved and were cut off.\r\n",
     true},
    {"TornTailSyncFails",
     kTail,
     false,
     {{FsCall::kSync, ".torn.", EIO}},
     {"Restore: saving the torn tail of respback.log to respback.log.torn.",
      " failed: Input/output error (5).\r\n"},
     "Command log: {bytes} bytes after the last whole record could not be "
     "saved and were cut off.\r\n",
     true},
    {"CutBackFails",
     kTail,
     false,
     {{FsCall::kTruncate, "respback.log", EIO}},
     {"Restore: cutting respback.log back to {good} bytes failed: "
      "Input/output error (5).\r\n"},
     "Command log: {path} could not be cut back to its last whole "
     "record.\r\n",
     true},
    {"CutBackSyncFails",
     kTail,
     false,
     {{FsCall::kDataSync, "respback.log", ENOSPC}},
     {"Restore: cutting respback.log back to {good} bytes failed: No space "
      "left on device (28).\r\n"},
     "Command log: {path} could not be cut back to its last whole "
     "record.\r\n",
     true},
    {"BadSnapshotNotKept",
     "",
     true,
     {{FsCall::kRename, "backup.db", EIO}},
     {"Restore: backup.db is damaged: PRAGMA quick_check cannot run: file "
      "is not a database.\r\n",
      "Restore: rename backup.db to backup.db.bad.",
      " failed: Input/output error (5).\r\n",
      "Restore: 0 rows recovered from backup.db.\r\n"},
     "Snapshot: {snapshot} is damaged (PRAGMA quick_check cannot run: file is "
     "not a database) and could not be kept aside; 0 rows recovered from "
     "it.\r\n",
     true},
};

class RestoreFailureTest
    : public ServerFixture,
      public ::testing::WithParamInterface<RestoreFailureCase> {};

std::string Fill(std::string text, const std::string& key,
                 const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

TEST_P(RestoreFailureTest, StepAndErrnoLoggedAndNothingLost) {
  const RestoreFailureCase& c = GetParam();
  EXPECT_EQ(Run({"SELECT", "1"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "a", "1"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "b", "2"}), "+OK\r\n");
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  const std::vector<Row> before = Rows();
  const std::string log = ReadFile(Backlog("respback.log"));
  ASSERT_TRUE(WriteFile(Backlog("respback.log"), log + c.tail));
  if (c.badSnapshot) {
    ASSERT_TRUE(WriteFile(Backlog("backup.db"), "no snapshot"));
  }

  Restart();
  const size_t mark = FileLogMark();
  for (const FsFault& fault : c.faults) fileSystem_.Inject(fault);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(server().Restore());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_GT(fileSystem_.injectedFailures(), 0);
  const std::string logged = FileLogSince(mark);
  size_t at = 0;
  for (const std::string& piece : c.logged) {
    const std::string expected =
        Fill(piece, "{good}", std::to_string(log.size()));
    const size_t found = logged.find(expected, at);
    ASSERT_NE(found, std::string::npos) << expected << " in " << logged;
    at = found + expected.size();
  }
  EXPECT_EQ(
      printed,
      Fill(Fill(Fill(c.console, "{path}", Backlog("respback.log").string()),
                "{bytes}", std::to_string(c.tail.size())),
           "{snapshot}", Backlog("backup.db").string()));
  if (c.restored) {
    EXPECT_EQ(Rows(), before);
  }

  // The records are still there for the next start.
  fileSystem_.ClearFaults();
  const std::string kept = ReadFile(Backlog("respback.log"));
  EXPECT_EQ(kept.substr(0, log.size()), log);
  Restart();
  ::testing::internal::CaptureStdout();
  server().Restore();
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Rows(), before);
}

INSTANTIATE_TEST_SUITE_P(Steps, RestoreFailureTest,
                         ::testing::ValuesIn(kRestoreCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace durability_test
