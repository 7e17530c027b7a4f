// Restore at start: the snapshot, then respback.old, then respback.log, and
// the files that an interrupted snapshot leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/app_context.h"
#include "tests/durability/server_fixture.h"

namespace durability_test {
namespace {

using brindled::testing::ReadFile;
using brindled::testing::WriteFile;

// One start of the server: the files put into backlog/ before Restore runs, and the store and
// files it must leave. The cases share one test body, so a case is only data; an empty list means
// that kind of file is absent.
struct ReplayCase {
  const char* name;
  // SQLite files of backlog/ and their rows.
  std::vector<std::pair<std::string, std::vector<Row>>> databases;
  // Log files of backlog/ and their bytes.
  std::vector<std::pair<std::string, std::string>> logs;
  // Directories made in backlog/.
  std::vector<std::string> directories;
  // Compared as a whole vector, so a missing or extra row fails and the order counts: rows are
  // listed by database, then by key.
  std::vector<Row> expected;
  // Files of backlog/ that must be gone afterwards.
  std::vector<std::string> gone;
};

// The record names no database: it lands in the one chosen by the last SelectRecord before it in
// the same file, or in database 0 if there is none.
std::string Set(const std::string& key, const std::string& value) {
  return Record({"SET", key, value});
}

// In EachFileStartsInDatabaseZero, respback.old selects 3 and sets a there; respback.log selects
// nothing, so b lands in 0, not 3. The name of the other log decides what backup.db.tmp is worth:
// beside respback.done it is complete and replaces backup.db, so k is "written"; beside
// respback.old it is a partial copy, so k stays "snapshot" and the log is replayed on top.
const ReplayCase kReplayCases[] = {
    {"SelectRecordMovesTheDatabase",
     {},
     {{"respback.log", SelectRecord(2) + Set("k", "v")}},
     {},
     {{2, "k", "v", 0}},
     {}},
    {"OnlyTheLog",
     {},
     {{"respback.log", Set("a", "1") + SelectRecord(5) + Set("b", "2") +
                           SelectRecord(0) + Record({"DEL", "a"})}},
     {},
     {{5, "b", "2", 0}},
     {}},
    {"OnlyTheSnapshot",
     {{"backup.db", {{1, "a", "x", 0}, {9, "b", "y", 4102444800000}}}},
     {},
     {},
     {{1, "a", "x", 0}, {9, "b", "y", 4102444800000}},
     {}},
    {"LogOverTheSnapshot",
     {{"backup.db", {{0, "k", "old", 0}, {0, "gone", "g", 0}}}},
     {{"respback.log",
       SelectRecord(0) + Set("k", "new") + Record({"DEL", "gone"})}},
     {},
     {{0, "k", "new", 0}},
     {}},
    {"OldLogBeforeLog",
     {},
     {{"respback.old", SelectRecord(0) + Set("k", "1") + Set("j", "1")},
      {"respback.log", SelectRecord(0) + Set("k", "2")}},
     {},
     {{0, "j", "1", 0}, {0, "k", "2", 0}},
     {}},
    {"EachFileStartsInDatabaseZero",
     {},
     {{"respback.old", SelectRecord(3) + Set("a", "1")},
      {"respback.log", Set("b", "2")}},
     {},
     {{0, "b", "2", 0}, {3, "a", "1", 0}},
     {}},
    {"WrittenSnapshotNotYetInPlaceIsPutInPlace",
     {{"backup.db", {{0, "k", "older", 0}}},
      {"backup.db.tmp", {{0, "k", "written", 0}}}},
     {{"respback.done", SelectRecord(0) + Set("k", "written")},
      {"respback.log", SelectRecord(0) + Set("after", "1")}},
     {},
     {{0, "after", "1", 0}, {0, "k", "written", 0}},
     {"backup.db.tmp", "respback.done"}},
    {"LogOfAnInstalledSnapshotIsDropped",
     {{"backup.db", {{0, "k", "written", 0}}}},
     {{"respback.done", SelectRecord(0) + Set("k", "x") + Set("extra", "1")}},
     {},
     {{0, "k", "written", 0}},
     {"respback.done"}},
    {"UnfinishedCopyIsIgnored",
     {{"backup.db", {{0, "k", "snapshot", 0}}},
      {"backup.db.tmp", {{0, "k", "partial", 0}}}},
     {{"respback.old", SelectRecord(0) + Set("j", "1")}},
     {},
     {{0, "j", "1", 0}, {0, "k", "snapshot", 0}},
     {"backup.db.tmp"}},
    {"DirectoryInPlaceOfTheSnapshot",
     {},
     {{"respback.log", Set("k", "v")}},
     {"backup.db"},
     {{0, "k", "v", 0}},
     {}},
};

class ReplayTest : public ServerFixture,
                   public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayTest, RestoresTheStore) {
  const ReplayCase& c = GetParam();
  for (const auto& [name, rows] : c.databases) {
    ASSERT_NO_FATAL_FAILURE(WriteSnapshotFile(Backlog(name), rows));
  }
  for (const auto& [name, bytes] : c.logs) {
    ASSERT_TRUE(WriteFile(Backlog(name), bytes));
  }
  for (const std::string& name : c.directories) {
    ASSERT_TRUE(std::filesystem::create_directory(Backlog(name)));
  }
  // True is expected in every case, also when a directory stands where backup.db should be.
  EXPECT_TRUE(server().Restore());
  EXPECT_EQ(Rows(), c.expected);
  for (const std::string& name : c.gone) {
    EXPECT_FALSE(std::filesystem::exists(Backlog(name))) << name;
  }
  // The replay writes no record, and leaves the logs it read as they were.
  EXPECT_EQ(server().commandLog().ring().totalWritten(), 0u);
  for (const auto& [name, bytes] : c.logs) {
    // respback.done is the exception because Restore removes it; the cases that have it list it in
    // gone.
    if (name != "respback.done") {
      EXPECT_EQ(ReadFile(Backlog(name)), bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReplayTest, ::testing::ValuesIn(kReplayCases),
                         [](const auto& info) { return info.param.name; });

struct TornCase {
  const char* name;
  const char* file;
  // Everything behind the last whole record, including whole records that follow a broken one.
  std::string tail;
};

// The first tail announces a value of 5 bytes and ends after "ab". In the two cases with "hidden",
// a whole SET follows the bad bytes; it must not be replayed, since reading stops at the first
// value that is no record. "*0\r\n" is complete but holds no command, so it counts as a tail too.
const TornCase kTornCases[] = {
    {"RecordCutInItsLastBulk", "respback.log",
     "*3\r\n$3\r\nSET\r\n$1\r\nz\r\n$5\r\nab"},
    {"RecordCutInItsHeader", "respback.log", "*3\r\n$3\r"},
    {"MalformedRecordBeforeWholeOnes", "respback.log",
     "*3\r\n$3\r\nSET\r\nxx\r\n" + Set("hidden", "1")},
    {"ValueThatIsNoRequest", "respback.log", ":5\r\n" + Set("hidden", "1")},
    {"EmptyArray", "respback.log", "*0\r\n"},
    {"TornOldLog", "respback.old", "*2\r\n$3\r\nDEL\r\n$1\r\n"},
};

class TornTailTest : public ServerFixture,
                     public ::testing::WithParamInterface<TornCase> {};

TEST_P(TornTailTest, TailIsMovedAsideAndLaterRecordsSurvive) {
  const TornCase& c = GetParam();
  const std::string good = SelectRecord(1) + Set("a", "1") + Set("b", "2");
  ASSERT_TRUE(WriteFile(Backlog(c.file), good + c.tail));

  ::testing::internal::CaptureStdout();
  server().Restore();
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(Rows(), (std::vector<Row>{{1, "a", "1", 0}, {1, "b", "2", 0}}));
  // The log is cut back to its whole records, so that later appends do not land behind bytes that
  // stop the replay.
  EXPECT_EQ(ReadFile(Backlog(c.file)), good);
  std::vector<std::filesystem::path> sides;
  for (const auto& entry :
       std::filesystem::directory_iterator(dir_.path() / "backlog")) {
    // rfind with position 0 matches only at the start of the name. The directory is searched
    // because the test knows just the prefix of the side file's name.
    if (entry.path().filename().string().rfind(std::string(c.file) + ".torn.",
                                               0) == 0) {
      sides.push_back(entry.path());
    }
  }
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(ReadFile(sides[0]), c.tail);
  // The count is that of the moved bytes: 7 for "*3\r\n$3\r".
  EXPECT_EQ(printed, "Command log: " + std::to_string(c.tail.size()) +
                         " bytes after the last whole record moved to " +
                         sides[0].string() + ".\r\n");

  // New records go behind the last whole one and are replayed next time.
  server().commandLog().Append(1, Set("c", "3").data(), Set("c", "3").size());
  // Append was called directly, not through a client's request, so the test itself brings the
  // record to the file that the second Restore reads.
  ASSERT_NO_FATAL_FAILURE(FlushLog());
  Restart();
  ::testing::internal::CaptureStdout();
  server().Restore();
  // Silence shows that the first Restore left no tail to move.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Rows(), (std::vector<Row>{
                        {1, "a", "1", 0}, {1, "b", "2", 0}, {1, "c", "3", 0}}));
}

INSTANTIATE_TEST_SUITE_P(Tails, TornTailTest, ::testing::ValuesIn(kTornCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace durability_test
