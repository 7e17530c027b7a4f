// The log reader: whole records handed on in order, and a torn tail set
// aside, cut off or left, each reported with the bytes dropped.
#include "cmdlog/log_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmdlog/log_format.h"
#include "tests/cmdlog/faulty_file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using brindled::kFrameBeginRecord;
using brindled::kFrameEndRecord;
using brindled::LogReader;
using brindled::RespArray;
using brindled::testing::FaultyFileSystem;
using brindled::testing::FsCall;
using brindled::testing::ReadFile;
using brindled::testing::TempDir;
using brindled::testing::WriteFile;

// The byte counts below build on these two records: 27 bytes for the SET and 20 for the DEL.
constexpr char kSet[] = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";
constexpr char kDel[] = "*2\r\n$3\r\nDEL\r\n$1\r\nk\r\n";

// Remembers every report.
class Reports : public LogReader::Reporter {
 public:
  void ReadFailed(const std::string&, int error) override {
    lines.push_back("read failed " + std::to_string(error));
  }
  void TailNotSaved(const std::string&, const std::string&,
                    int error) override {
    lines.push_back("not saved " + std::to_string(error));
  }
  void CutBackFailed(const std::string&, uint64_t size, int error) override {
    lines.push_back("not cut to " + std::to_string(size) + " " +
                    std::to_string(error));
  }
  void DroppedTail(const std::string&, uint64_t dropped,
                   LogReader::TailOutcome outcome,
                   const std::string& side) override {
    // The outcome is stored as its number, so the expected texts depend on the order of the
    // enumerators: 0 when the tail was saved beside the log, 1 when it was cut off unsaved, 2 when
    // the cut-back failed.
    lines.push_back("dropped " + std::to_string(dropped) + " " +
                    std::to_string(static_cast<int>(outcome)));
    sidePath = side;
  }

  std::vector<std::string> lines;
  std::string sidePath;
};

// Collects what one read hands on, so a test can compare it with the result and the reports. The
// members' order matters: path_ is built from dir_, and reader_ takes pointers to fs_ and
// reports_, which must outlive it.
class LogReaderTest : public ::testing::Test {
 protected:
  // Returns the reader's own code: 1 after a read, even one that dropped a tail, 0 for a missing
  // file, -1 when reading failed. The callback needs a bulk string as the first item of each
  // request. names_ and lengths_ add up over calls, so a second read in one test would count on
  // top of the first.
  int Read() {
    return reader_.ReadFile(
        path_,
        [this](const RespArray& request, size_t length) {
          names_.emplace_back(request.BulkItem(0)->view());
          lengths_ += length;
        },
        &result_);
  }

  TempDir dir_{"brindled-log-reader"};
  const std::string path_ = (dir_.path() / "respback.log").string();
  FaultyFileSystem fs_;
  Reports reports_;
  LogReader reader_{&fs_, &reports_};
  LogReader::Result result_;
  std::vector<std::string> names_;
  size_t lengths_ = 0;
};

TEST_F(LogReaderTest, MissingFileIsNothingToDo) {
  EXPECT_EQ(Read(), 0);
  EXPECT_TRUE(names_.empty());
  EXPECT_TRUE(reports_.lines.empty());
}

TEST_F(LogReaderTest, WholeRecordsInOrderAndNoReport) {
  const std::string log = std::string(kSet) + kDel + kSet;
  ASSERT_TRUE(WriteFile(path_, log));
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(names_, (std::vector<std::string>{"SET", "DEL", "SET"}));
  // The lengths given to the callback leave no byte out: 27 + 20 + 27 = 74, the file's size and
  // also consumed.
  EXPECT_EQ(lengths_, log.size());
  EXPECT_EQ(result_.consumed, log.size());
  EXPECT_EQ(result_.dropped, 0u);
  EXPECT_EQ(result_.requests, 3u);
  EXPECT_TRUE(reports_.lines.empty());
  EXPECT_EQ(ReadFile(path_), log);
}

// A transaction's frame is handed on whole, MULTI and EXEC included; a file
// that ends inside one sets the frame aside from its MULTI record.
TEST_F(LogReaderTest, FramesAreHandedOnWholeOrSetAside) {
  const std::string frame = std::string(kFrameBeginRecord) + kSet + kDel +
                            std::string(kFrameEndRecord);
  const std::string log = std::string(kSet) + frame + kDel;
  // Only the last byte of the second frame is missing. Its SET and DEL are complete, yet none of
  // its records may be handed on, as that would apply half a transaction.
  ASSERT_TRUE(WriteFile(path_, log + frame.substr(0, frame.size() - 1)));
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(names_, (std::vector<std::string>{"SET", "MULTI", "SET", "DEL",
                                              "EXEC", "DEL"}));
  EXPECT_EQ(result_.consumed, log.size());
  EXPECT_EQ(result_.dropped, frame.size() - 1);
  // MULTI and EXEC count as requests too: one SET, four records of the frame, one DEL.
  EXPECT_EQ(result_.requests, 6u);
  EXPECT_EQ(reports_.lines,
            (std::vector<std::string>{
                "dropped " + std::to_string(frame.size() - 1) + " 0"}));
  EXPECT_EQ(ReadFile(path_), log);
}

struct TailCase {
  const char* name;
  brindled::testing::FsFault fault;
  std::vector<std::string> reports;
  bool cut;        // the log ends with its last whole record
  bool sideSaved;  // the side file holds the tail
};

// Stops inside the length line of the key, 15 bytes in, so the record cannot be parsed to its end.
const std::string kTail = "*2\r\n$3\r\nDEL\r\n$1";

class TornTailTest : public LogReaderTest,
                     public ::testing::WithParamInterface<TailCase> {};

// Trouble with saving or cutting the tail does not fail the read: it still returns 1 with both
// whole records handed on, and only the reports tell the cases apart.
TEST_P(TornTailTest, TailIsReportedWithWhatBecameOfIt) {
  const TailCase& c = GetParam();
  const std::string good = std::string(kSet) + kDel;
  ASSERT_TRUE(WriteFile(path_, good + kTail));
  fs_.Inject(c.fault);
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(names_, (std::vector<std::string>{"SET", "DEL"}));
  // Here 47 bytes consumed and 15 dropped make the 62 of the file as it was before any cut.
  EXPECT_EQ(result_.consumed + result_.dropped, result_.fileSize);
  EXPECT_EQ(result_.dropped, kTail.size());
  EXPECT_EQ(reports_.lines, c.reports);
  EXPECT_EQ(ReadFile(path_), c.cut ? good : good + kTail);
  EXPECT_EQ(std::filesystem::exists(reports_.sidePath), c.sideSaved);
  if (c.sideSaved) {
    EXPECT_EQ(ReadFile(reports_.sidePath), kTail);
  }
}

// Defined after kTail and before kTailCases, because these strings are built at start-up in the
// order they appear.
const std::string kDropped = "dropped " + std::to_string(kTail.size()) + " ";
const std::string kGoodSize =
    std::to_string(std::string(kSet).size() + std::string(kDel).size());

// The first fault matches no path, so that case runs without a failure. The ".torn." faults hit
// the side file only: a short write of 3 bytes followed by ENOSPC (28), or a failed sync (5), must
// leave no side file behind, while the log is still cut. In the last case the truncation itself
// worked and only the sync after it failed, so the file is already short although the report says
// it was not cut.
const TailCase kTailCases[] = {
    {"MovedAside", {FsCall::kRename, "never"}, {kDropped + "0"}, true, true},
    {"SideFileFull",
     {FsCall::kWrite, ".torn.", ENOSPC, 3},
     {"not saved 28", kDropped + "1"},
     true,
     false},
    {"SideFileSyncFails",
     {FsCall::kSync, ".torn.", EIO},
     {"not saved 5", kDropped + "1"},
     true,
     false},
    {"CutBackFails",
     {FsCall::kTruncate, "respback.log", EIO},
     {"not cut to " + kGoodSize + " 5", kDropped + "2"},
     false,
     true},
    {"CutBackSyncFails",
     {FsCall::kDataSync, "respback.log", EIO},
     {"not cut to " + kGoodSize + " 5", kDropped + "2"},
     true,
     true},
};

// The name becomes part of the test's name, where googletest accepts no spaces and no duplicates.
INSTANTIATE_TEST_SUITE_P(Tails, TornTailTest, ::testing::ValuesIn(kTailCases),
                         [](const auto& info) { return info.param.name; });

// Unlike a torn tail, a read error leaves the file untouched, torn bytes included, and gives no
// dropped report: what could not be read cannot be judged as torn.
TEST_F(LogReaderTest, ReadFailureIsReportedAndNothingHandedOn) {
  ASSERT_TRUE(WriteFile(path_, std::string(kSet) + kTail));
  fs_.Inject({FsCall::kRead, "respback.log", EIO});
  EXPECT_EQ(Read(), -1);
  EXPECT_TRUE(names_.empty());
  EXPECT_EQ(reports_.lines, (std::vector<std::string>{"read failed 5"}));
  EXPECT_EQ(ReadFile(path_), std::string(kSet) + kTail);
}

}  // namespace
