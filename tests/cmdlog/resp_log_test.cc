#include "cmdlog/resp_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmdlog/log_format.h"
#include "tests/cmdlog/faulty_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using brindled::kCommandLogFileName;
using brindled::RespLog;
using brindled::testing::FaultyFileSystem;

using brindled::testing::ReadFile;
using brindled::testing::TempDir;
using brindled::testing::WriteFile;

constexpr uint32_t kBufferSize = 16 * 1024;  // LogFlushSize 16

// A record of exactly size bytes, its bytes telling records apart.
std::string Record(size_t size, char fill) { return std::string(size, fill); }

class RespLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(log_.Allocate(kBufferSize), 1);
  }

  int Append(const std::string& record) {
    return log_.Append(path_.c_str(), record.data(), record.size(), &fileSize_);
  }
  int Flush() { return log_.Flush(path_.c_str(), &fileSize_); }
  std::string File() const { return ReadFile(path_); }
  bool FileExists() const { return std::filesystem::exists(path_); }

  TempDir dir_{"brindled-cmdlog"};
  const std::string path_ = (dir_.path() / kCommandLogFileName).string();
  FaultyFileSystem fs_;
  RespLog log_{&fs_};
  uint64_t fileSize_ = 12345;
};

TEST_F(RespLogTest, RecordsBelowTheBufferSizeAreBufferedOthersWritten) {
  struct Case {
    const char* name;
    size_t buffered;  // bytes already in the buffer
    size_t record;
    bool written;
  };
  const Case cases[] = {
      {"fills to one below the size", 16000, 383, false},
      {"would fill the buffer exactly", 16000, 384, true},
      {"past the size", 16000, 1000, true},
      {"empty buffer, one below", 0, 16383, false},
      {"empty buffer, the whole size", 0, 16384, true},
      {"longer than the buffer", 100, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RespLog log(&fs_);
    ASSERT_EQ(log.Allocate(kBufferSize), 1);
    std::filesystem::remove(path_);
    const std::string first = Record(c.buffered, 'a');
    const std::string second = Record(c.record, 'b');
    if (!first.empty()) {
      ASSERT_EQ(
          log.Append(path_.c_str(), first.data(), first.size(), &fileSize_), 1);
      ASSERT_EQ(fileSize_, 0u);
    }
    ASSERT_EQ(
        log.Append(path_.c_str(), second.data(), second.size(), &fileSize_), 1);
    if (c.written) {
      EXPECT_EQ(File(), first + second);
      EXPECT_EQ(fileSize_, first.size() + second.size());
      EXPECT_EQ(log.bufferUsed(), 0u);
    } else {
      EXPECT_FALSE(FileExists());
      EXPECT_EQ(fileSize_, 0u);
      EXPECT_EQ(log.bufferUsed(), first.size() + second.size());
    }
  }
}

TEST_F(RespLogTest, AppendsBehindWhatTheFileHolds) {
  ASSERT_TRUE(WriteFile(path_, "OLD"));
  ASSERT_EQ(Append(Record(kBufferSize, 'x')), 1);
  EXPECT_EQ(File(), "OLD" + Record(kBufferSize, 'x'));
  EXPECT_EQ(fileSize_, 3 + kBufferSize);
}

TEST_F(RespLogTest, MissingArgumentsDoNothing) {
  const std::string record = "*1\r\n$4\r\nPING\r\n";
  EXPECT_EQ(log_.Append(nullptr, record.data(), record.size(), &fileSize_), 0);
  EXPECT_EQ(log_.Append(path_.c_str(), nullptr, 5, &fileSize_), 0);
  EXPECT_EQ(log_.Append(path_.c_str(), record.data(), 0, &fileSize_), 0);
  EXPECT_EQ(fileSize_, 0u);
  EXPECT_EQ(log_.bufferUsed(), 0u);
  EXPECT_EQ(log_.Flush(nullptr, &fileSize_), 1);
  EXPECT_EQ(fs_.opens, 0);
}

TEST_F(RespLogTest, FlushWritesSyncsAndEmptiesTheBuffer) {
  ASSERT_EQ(Append("one"), 1);
  ASSERT_EQ(Append("two"), 1);
  EXPECT_FALSE(FileExists());
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(File(), "onetwo");
  EXPECT_EQ(fileSize_, 6u);
  EXPECT_EQ(fs_.syncs, 1);
  EXPECT_EQ(log_.bufferUsed(), 0u);

  // Nothing buffered and nothing unsynced: the file is not even opened.
  const int opens = fs_.opens;
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(fileSize_, 0u);
  EXPECT_EQ(fs_.opens, opens);
  EXPECT_EQ(fs_.syncs, 1);
}

// A write through takes every record buffered so far in one write, without
// a sync; a caller whose records an earlier write took returns at once.
TEST_F(RespLogTest, WriteTakesEveryBufferedRecordOnce) {
  ASSERT_EQ(Append("one"), 1);
  ASSERT_EQ(Append("two"), 1);
  const uint64_t upTo = log_.appendedTotal();
  EXPECT_EQ(upTo, 6u);
  ASSERT_EQ(log_.Write(path_.c_str(), upTo, &fileSize_), 1);
  EXPECT_EQ(File(), "onetwo");
  EXPECT_EQ(fileSize_, 6u);
  EXPECT_EQ(fs_.writes, 1);
  EXPECT_EQ(fs_.syncs, 0);
  EXPECT_EQ(log_.bufferUsed(), 0u);

  // Covered already: no write, even with a newer record buffered.
  ASSERT_EQ(Append("three"), 1);
  ASSERT_EQ(log_.Write(path_.c_str(), upTo, &fileSize_), 1);
  EXPECT_EQ(fs_.writes, 1);
  EXPECT_EQ(log_.bufferUsed(), 5u);

  // The file stays open between writes until it is let go.
  ASSERT_EQ(log_.Write(path_.c_str(), log_.appendedTotal(), &fileSize_), 1);
  EXPECT_EQ(File(), "onetwothree");
  EXPECT_EQ(fs_.opens, 1);
  log_.CloseFile();
  ASSERT_EQ(Append("four"), 1);
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(File(), "onetwothreefour");
  EXPECT_EQ(fileSize_, 15u);
  EXPECT_EQ(fs_.opens, 2);
  EXPECT_EQ(fs_.syncs, 1);
}

// A failed write lets the file go: the retry opens it again, so a
// directory that became writable, or a file put back, is found.
TEST_F(RespLogTest, FailedWriteReopensForTheRetry) {
  ASSERT_EQ(Append("one"), 1);
  ASSERT_EQ(log_.Write(path_.c_str(), log_.appendedTotal(), &fileSize_), 1);
  fs_.spaceLeft = 0;
  ASSERT_EQ(Append("two"), 1);
  EXPECT_EQ(log_.Write(path_.c_str(), log_.appendedTotal(), &fileSize_), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(log_.bufferUsed(), 3u);
  fs_.spaceLeft = FaultyFileSystem::kUnlimited;
  ASSERT_EQ(log_.Write(path_.c_str(), log_.appendedTotal(), &fileSize_), 1);
  EXPECT_EQ(File(), "onetwo");
  EXPECT_EQ(fs_.opens, 2);
}

TEST_F(RespLogTest, FlushSyncsWhatAFullBufferWroteWithoutASync) {
  ASSERT_EQ(Append(Record(kBufferSize, 'x')), 1);
  EXPECT_EQ(fs_.syncs, 0);
  ASSERT_EQ(log_.bufferUsed(), 0u);
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(fs_.syncs, 1);
  EXPECT_EQ(fileSize_, kBufferSize);
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(fs_.syncs, 1);
}

TEST_F(RespLogTest, WithoutABufferEveryRecordGoesStraightToTheFile) {
  RespLog direct(&fs_);
  EXPECT_EQ(direct.Allocate(0), 0);
  for (const char* record : {"one", "two", "three"}) {
    ASSERT_EQ(direct.Append(path_.c_str(), record, strlen(record), &fileSize_),
              1);
  }
  EXPECT_EQ(File(), "onetwothree");
  EXPECT_EQ(fileSize_, 11u);
  EXPECT_EQ(direct.bufferUsed(), 0u);
  EXPECT_EQ(fs_.syncs, 0);
  // A writer that was never allocated behaves the same.
  RespLog never(&fs_);
  ASSERT_EQ(never.Append(path_.c_str(), "four", 4, &fileSize_), 1);
  EXPECT_EQ(File(), "onetwothreefour");
}

TEST_F(RespLogTest, FailedOpenKeepsTheBufferAndTheRecord) {
  const std::string big = Record(kBufferSize, 'b');
  ASSERT_EQ(Append("small"), 1);
  fs_.failOpen = true;
  EXPECT_EQ(Append(big), 0);
  EXPECT_EQ(fileSize_, 0u);
  EXPECT_EQ(Flush(), 0);
  EXPECT_EQ(log_.bufferUsed(), 5 + big.size());
  EXPECT_FALSE(FileExists());

  fs_.failOpen = false;
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(File(), "small" + big);
  EXPECT_EQ(fileSize_, 5 + big.size());
  EXPECT_EQ(log_.bufferUsed(), 0u);
}

TEST_F(RespLogTest, FailedOpenInDirectModeKeepsTheRecord) {
  RespLog direct(&fs_);
  fs_.failOpen = true;
  EXPECT_EQ(direct.Append(path_.c_str(), "one", 3, &fileSize_), 0);
  fs_.failOpen = false;
  ASSERT_EQ(direct.Append(path_.c_str(), "two", 3, &fileSize_), 1);
  EXPECT_EQ(File(), "onetwo");
}

// A full disk takes some bytes of a write, or none: the file goes back to
// its old size, the bytes wait, and the next attempt writes them once, in
// order.
TEST_F(RespLogTest, FullDiskCutsTheFileBackAndKeepsTheBytes) {
  const std::string buffered = Record(16000, 'a');
  const std::string record = Record(1000, 'b');
  struct Case {
    const char* name;
    size_t spaceLeft;
  };
  const Case cases[] = {
      {"no space at all", 0},
      {"short inside the buffered bytes", 5000},
      {"short at the end of the buffered bytes", 16000},
      {"short inside the record", 16500},
      {"one byte short", 16999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path_, "OLD"));
    RespLog log(&fs_);
    ASSERT_EQ(log.Allocate(kBufferSize), 1);
    ASSERT_EQ(
        log.Append(path_.c_str(), buffered.data(), buffered.size(), &fileSize_),
        1);
    fs_.spaceLeft = c.spaceLeft;
    EXPECT_EQ(
        log.Append(path_.c_str(), record.data(), record.size(), &fileSize_), 0);
    EXPECT_EQ(fileSize_, 0u);
    EXPECT_EQ(File(), "OLD");
    EXPECT_EQ(log.bufferUsed(), buffered.size() + record.size());

    // Still full: a flush fails the same way.
    fs_.spaceLeft = c.spaceLeft;
    EXPECT_EQ(log.Flush(path_.c_str(), &fileSize_), 0);
    EXPECT_EQ(File(), "OLD");

    fs_.spaceLeft = FaultyFileSystem::kUnlimited;
    const int syncs = fs_.syncs;
    ASSERT_EQ(log.Flush(path_.c_str(), &fileSize_), 1);
    EXPECT_EQ(File(), "OLD" + buffered + record);
    EXPECT_EQ(fileSize_, 3 + buffered.size() + record.size());
    EXPECT_EQ(fs_.syncs, syncs + 1);
    EXPECT_EQ(log.bufferUsed(), 0u);
  }
}

TEST_F(RespLogTest, RecordsAfterAFullDiskFollowTheKeptOnes) {
  ASSERT_EQ(Append("one"), 1);
  fs_.spaceLeft = 2;
  EXPECT_EQ(Append(Record(kBufferSize, 'x')), 0);
  fs_.spaceLeft = FaultyFileSystem::kUnlimited;
  // The buffer is over its size now, so the next record writes it all.
  ASSERT_EQ(Append("two"), 1);
  EXPECT_EQ(File(), "one" + Record(kBufferSize, 'x') + "two");
  EXPECT_EQ(log_.bufferUsed(), 0u);
}

TEST_F(RespLogTest, ShortWriteThatARetryCompletesSucceeds) {
  ASSERT_EQ(Append("0123456789"), 1);
  fs_.shortWriteOnce = 4;
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(File(), "0123456789");
  EXPECT_GE(fs_.writes, 2);
}

TEST_F(RespLogTest, FailedSyncCutsBackAndKeepsTheBytes) {
  ASSERT_TRUE(WriteFile(path_, "OLD"));
  ASSERT_EQ(Append("one"), 1);
  fs_.failSync = true;
  EXPECT_EQ(Flush(), 0);
  EXPECT_EQ(File(), "OLD");
  EXPECT_EQ(log_.bufferUsed(), 3u);
  fs_.failSync = false;
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(File(), "OLDone");
}

// The buffer takes records while a flush waits for the disk; they stay
// behind the flushed ones whether the flush succeeds or fails.
TEST_F(RespLogTest, RecordsArrivingDuringAFlushWaitBehindIt) {
  for (bool syncFails : {false, true}) {
    SCOPED_TRACE(syncFails ? "sync fails" : "sync succeeds");
    ASSERT_TRUE(WriteFile(path_, "OLD"));
    RespLog log(&fs_);
    ASSERT_EQ(log.Allocate(kBufferSize), 1);
    ASSERT_EQ(log.Append(path_.c_str(), "one", 3, &fileSize_), 1);
    int lateResult = -1;
    fs_.failSync = syncFails;
    fs_.duringSync = [&] {
      uint64_t size = 0;
      lateResult = log.Append(path_.c_str(), "late", 4, &size);
    };
    EXPECT_EQ(log.Flush(path_.c_str(), &fileSize_), syncFails ? 0 : 1);
    fs_.duringSync = nullptr;
    fs_.failSync = false;
    EXPECT_EQ(lateResult, 1);
    EXPECT_EQ(File(), syncFails ? "OLD" : "OLDone");
    EXPECT_EQ(log.bufferUsed(), syncFails ? 7u : 4u);
    ASSERT_EQ(log.Flush(path_.c_str(), &fileSize_), 1);
    EXPECT_EQ(File(), "OLDonelate");
  }
}

// A flush syncs with the writer's mutexes released: a record too large for
// the buffer and a write through reach the file while the disk syncs. A
// failed sync with bytes written behind it leaves the file as it is; either
// way the next flush syncs again, although nothing is buffered.
TEST_F(RespLogTest, WritesGoOnWhileAFlushSyncs) {
  for (bool syncFails : {false, true}) {
    SCOPED_TRACE(syncFails ? "sync fails" : "sync succeeds");
    ASSERT_TRUE(WriteFile(path_, "OLD"));
    RespLog log(&fs_);
    ASSERT_EQ(log.Allocate(kBufferSize), 1);
    ASSERT_EQ(log.Append(path_.c_str(), "one", 3, &fileSize_), 1);
    const std::string big = Record(kBufferSize, 'b');
    bool first = true;
    int bigResult = -1;
    int lateResult = -1;
    int writeResult = -1;
    std::string duringSync;
    fs_.failSync = syncFails;
    fs_.duringSync = [&] {
      if (!first) return;
      first = false;
      uint64_t size = 0;
      bigResult = log.Append(path_.c_str(), big.data(), big.size(), &size);
      lateResult = log.Append(path_.c_str(), "late", 4, &size);
      writeResult = log.Write(path_.c_str(), log.appendedTotal(), &size);
      duringSync = File();
    };
    EXPECT_EQ(log.Flush(path_.c_str(), &fileSize_), syncFails ? 0 : 1);
    fs_.duringSync = nullptr;
    fs_.failSync = false;
    EXPECT_EQ(bigResult, 1);
    EXPECT_EQ(lateResult, 1);
    EXPECT_EQ(writeResult, 1);
    EXPECT_EQ(duringSync, "OLDone" + big + "late");
    EXPECT_EQ(File(), "OLDone" + big + "late");
    EXPECT_EQ(log.bufferUsed(), 0u);
    const int syncs = fs_.syncs;
    ASSERT_EQ(log.Flush(path_.c_str(), &fileSize_), 1);
    EXPECT_EQ(fs_.syncs, syncs + 1);
    EXPECT_EQ(File(), "OLDone" + big + "late");
  }
}

// A write through of records that a flush took returns once the flush's
// sync has ended: after a failed one, which put them back in the buffer, it
// writes them itself.
TEST_F(RespLogTest, WriteThroughOfFlushedRecordsWaitsForTheSync) {
  for (bool syncFails : {false, true}) {
    SCOPED_TRACE(syncFails ? "sync fails" : "sync succeeds");
    ASSERT_TRUE(WriteFile(path_, "OLD"));
    RespLog log(&fs_);
    ASSERT_EQ(log.Allocate(kBufferSize), 1);
    ASSERT_EQ(log.Append(path_.c_str(), "one", 3, &fileSize_), 1);
    const uint64_t upTo = log.appendedTotal();
    std::thread writer;
    std::atomic<int> result{-1};
    std::string seen;
    fs_.failSync = syncFails;
    fs_.duringSync = [&] {
      if (writer.joinable()) return;
      writer = std::thread([&] {
        uint64_t size = 0;
        result = log.Write(path_.c_str(), upTo, &size);
        seen = File();
      });
      // Time for the writer to reach its wait; were it later, it would find
      // the same outcome.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(result.load(), -1);
    };
    EXPECT_EQ(log.Flush(path_.c_str(), &fileSize_), syncFails ? 0 : 1);
    writer.join();
    fs_.duringSync = nullptr;
    fs_.failSync = false;
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(seen, "OLDone");
    EXPECT_EQ(log.bufferUsed(), 0u);
  }
}

// When even the cut-back fails, the partial record is cut off before the
// next write to that file.
TEST_F(RespLogTest, FailedCutBackIsRepeatedBeforeTheNextWrite) {
  ASSERT_TRUE(WriteFile(path_, "OLD"));
  ASSERT_EQ(Append("0123456789"), 1);
  fs_.spaceLeft = 4;
  fs_.failTruncate = true;
  EXPECT_EQ(Flush(), 0);
  EXPECT_EQ(File(), "OLD0123");  // the partial record is still there
  fs_.spaceLeft = FaultyFileSystem::kUnlimited;
  EXPECT_EQ(Flush(), 0);  // cannot cut it yet: nothing written
  EXPECT_EQ(File(), "OLD0123");
  fs_.failTruncate = false;
  ASSERT_EQ(Flush(), 1);
  EXPECT_EQ(File(), "OLD0123456789");
}

// Appends and flushes from several threads: every record reaches the file
// once and whole.
// Where the file the writer wrote is, after what happened to it: only the
// file it wrote counts, and a CloseFile (the snapshot's move) starts anew.
TEST_F(RespLogTest, PlaceTellsWhatHappenedToTheWrittenFile) {
  using Place = RespLog::FilePlace;
  const std::string away = path_ + ".away";
  struct Case {
    const char* name;
    // After the first flush; then, when closeAfter, a failed write closes
    // the file (a full disk) before Place looks.
    void (*change)(const std::string& path, const std::string& away);
    bool closeAfter;
    Place expected;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&, const std::string&) {}, false,
       Place::kInPlace},
      {"deleted",
       [](const std::string& path, const std::string&) {
         std::filesystem::remove(path);
       },
       false, Place::kDeleted},
      {"moved away",
       [](const std::string& path, const std::string& away) {
         std::filesystem::rename(path, away);
       },
       false, Place::kMovedAway},
      {"replaced",
       [](const std::string& path, const std::string& away) {
         std::filesystem::rename(path, away);
         ASSERT_TRUE(WriteFile(path, "other"));
       },
       false, Place::kReplaced},
      {"deleted, then the writer let go of it",
       [](const std::string& path, const std::string&) {
         std::filesystem::remove(path);
       },
       true, Place::kDeleted},
      {"deleted, then written anew after a failed write",
       [](const std::string& path, const std::string&) {
         std::filesystem::remove(path);
       },
       true, Place::kDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(away);
    log_.CloseFile();
    EXPECT_EQ(log_.Place(path_.c_str()), Place::kInPlace);  // none written
    ASSERT_EQ(Append("a"), 1);
    ASSERT_EQ(Flush(), 1);
    EXPECT_EQ(log_.Place(path_.c_str()), Place::kInPlace);
    c.change(path_, away);
    if (c.closeAfter) {
      ASSERT_EQ(Append("c"), 1);
      fs_.spaceLeft = 0;
      EXPECT_EQ(Flush(), 0);
      fs_.spaceLeft = FaultyFileSystem::kUnlimited;
    }
    // The last case: the retry creates a new file at the path, which may
    // not hide the loss of the first.
    if (std::strstr(c.name, "written anew") != nullptr) {
      ASSERT_EQ(Flush(), 1);
      ASSERT_TRUE(FileExists());
    }
    EXPECT_EQ(log_.Place(path_.c_str()), c.expected);
    // The snapshot's move: the next file is watched instead.
    log_.CloseFile();
    EXPECT_EQ(log_.Place(path_.c_str()), Place::kInPlace);
    ASSERT_EQ(Append("b"), 1);
    ASSERT_EQ(Flush(), 1);
    EXPECT_EQ(log_.Place(path_.c_str()), Place::kInPlace);
  }
}

TEST(RespLogThreadsTest, ConcurrentAppendsAndFlushesKeepRecordsWhole) {
  TempDir dir("brindled-cmdlog");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = (dir.path() / kCommandLogFileName).string();
  RespLog log;
  ASSERT_EQ(log.Allocate(1024), 1);
  constexpr int kThreads = 6;
  constexpr int kRecords = 500;
  constexpr size_t kRecordSize = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &path, t] {
      const std::string record(kRecordSize, static_cast<char>('a' + t));
      uint64_t fileSize = 0;
      for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(
            log.Append(path.c_str(), record.data(), record.size(), &fileSize),
            1);
      }
    });
  }
  threads.emplace_back([&log, &path] {
    uint64_t fileSize = 0;
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(log.Flush(path.c_str(), &fileSize), 1);
  });
  for (std::thread& thread : threads) thread.join();
  uint64_t fileSize = 0;
  ASSERT_EQ(log.Flush(path.c_str(), &fileSize), 1);

  const std::string all = ReadFile(path);
  ASSERT_EQ(all.size(), kThreads * kRecords * kRecordSize);
  int counts[kThreads] = {};
  for (size_t at = 0; at < all.size(); at += kRecordSize) {
    const std::string record = all.substr(at, kRecordSize);
    ASSERT_EQ(record, std::string(kRecordSize, record[0])) << "at " << at;
    ++counts[record[0] - 'a'];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kRecords) << t;
}

}  // namespace
