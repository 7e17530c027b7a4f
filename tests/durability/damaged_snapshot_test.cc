// A damaged or empty backup.db at start: it is named on the console and in
// brindled.log, kept aside under a name of its own, every row that can
// still be read is recovered, the command log is replayed on top, and the
// next stop and start keep all of it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "tests/durability/server_fixture.h"

namespace durability_test {
namespace {

using brindled::AppContext;
using brindled::testing::ReadFile;
using brindled::testing::WriteFile;

constexpr int kSnapshotRows = 3000;

std::string FileLogSince(size_t mark) {
  const std::string log =
      ReadFile(std::filesystem::path(AppContext::Instance().logPath));
  return mark < log.size() ? log.substr(mark) : std::string();
}

// Rows spread over two databases, each value long enough that the table
// fills many pages.
std::vector<Row> SnapshotRows() {
  std::vector<Row> rows;
  for (int i = 0; i < kSnapshotRows; ++i) {
    rows.emplace_back(i % 2, "key" + std::to_string(i),
                      "value" + std::to_string(i) + std::string(100, 'v'), 0);
  }
  return rows;
}

// Bytes that no SQLite page holds, the same on every run.
std::string Garbage(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x9e3779b9u;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The page size a SQLite file's header gives (bytes 16 and 17, big
// endian; 1 stands for 65536).
size_t SqlitePageSize(const std::string& bytes) {
  if (bytes.size() < 100) return 0;
  const size_t size = static_cast<size_t>(static_cast<unsigned char>(bytes[16]))
                          << 8 |
                      static_cast<unsigned char>(bytes[17]);
  return size == 1 ? 65536 : size;
}

// A SQLite file holding sql's schema and no kvcache rows.
void WriteOtherDatabase(const std::filesystem::path& path,
                        const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

enum class Damage {
  kEmpty,
  kGarbageInTheMiddle,
  kFirstPagesDamaged,
  kNoTable,
  kWrongColumns,
};

struct DamageCase {
  const char* name;
  Damage damage;
  // What the lines say failed.
  std::string problem;
  // The snapshot's rows that must come back: at least this many, each one
  // as it was written.
  int leastRecovered;
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

const DamageCase kDamageCases[] = {
    {"Empty", Damage::kEmpty, "it is empty (0 bytes)", 0},
    // 8 KiB of garbage (at least a page) is a few pages of rows; all the
    // others are read.
    {"GarbageInTheMiddle", Damage::kGarbageInTheMiddle,
     "PRAGMA quick_check failed: ", kSnapshotRows - 200},
    // The header and the schema are gone: no row can be found.
    {"FirstPagesDamaged", Damage::kFirstPagesDamaged,
     "PRAGMA quick_check cannot run: file is not a database", 0},
    {"NoTable", Damage::kNoTable, "it has no table kvcache", 0},
    {"WrongColumns", Damage::kWrongColumns,
     "table kvcache has no column rvalue", 0},
};

class DamagedSnapshotFixture : public ServerFixture {
 protected:
  void WriteDamagedSnapshot(Damage damage) {
    const std::filesystem::path snapshot = Backlog("backup.db");
    switch (damage) {
      case Damage::kEmpty:
        ASSERT_TRUE(WriteFile(snapshot, ""));
        return;
      case Damage::kGarbageInTheMiddle:
      case Damage::kFirstPagesDamaged: {
        ASSERT_NO_FATAL_FAILURE(WriteSnapshotFile(snapshot, SnapshotRows()));
        std::string bytes = ReadFile(snapshot);
        ASSERT_GT(bytes.size(), 64u * 1024u);
        // Whole pages are damaged: a page torn in its middle could still
        // give rows that were never written.
        const size_t page = SqlitePageSize(bytes);
        ASSERT_GE(page, 512u);
        const size_t at = damage == Damage::kFirstPagesDamaged
                              ? 0
                              : (bytes.size() / 2) / page * page;
        const size_t length = std::max<size_t>(8192, page);
        bytes.replace(at, length, Garbage(length));
        ASSERT_TRUE(WriteFile(snapshot, bytes));
        return;
      }
      case Damage::kNoTable:
        WriteOtherDatabase(snapshot, "CREATE TABLE other (a, b);");
        return;
      case Damage::kWrongColumns:
        WriteOtherDatabase(
            snapshot,
            "CREATE TABLE kvcache (dbno INTEGER, rkey TEXT, data BLOB, "
            "expire_time INTEGER);"
            "INSERT INTO kvcache VALUES (0, 'old', 'x', 0);");
        return;
    }
  }

  // Restore, with what it printed on the console.
  std::string RestorePrinting() {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(server().Restore());
    return ::testing::internal::GetCapturedStdout();
  }

  // The files beside backup.db that hold a damaged one.
  std::vector<std::filesystem::path> KeptFiles() {
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(Backlog(""))) {
      if (entry.path().filename().string().rfind("backup.db.bad.", 0) == 0) {
        kept.push_back(entry.path());
      }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }
};

class DamagedSnapshotTest : public DamagedSnapshotFixture,
                            public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedSnapshotTest, KeptAsideRowsRecoveredLogReplayed) {
  const DamageCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteDamagedSnapshot(c.damage));
  const std::string damaged = ReadFile(Backlog("backup.db"));
  // The log adds a key and changes one the snapshot held.
  ASSERT_TRUE(WriteFile(Backlog("respback.log"),
                        SelectRecord(0) + Record({"SET", "fromlog", "1"}) +
                            Record({"SET", "key0", "changed"}) +
                            SelectRecord(1) + Record({"SET", "fromlog", "2"})));

  Restart();
  const size_t mark = FileLogSince(0).size();
  const std::string printed = RestorePrinting();
  const std::vector<std::filesystem::path> kept = KeptFiles();
  ASSERT_EQ(kept.size(), 1u) << printed;
  EXPECT_FALSE(std::filesystem::exists(Backlog("backup.db")));
  EXPECT_EQ(ReadFile(kept[0]), damaged);

  // Every row is one the snapshot or the log wrote, and what the log wrote
  // is all there.
  const std::vector<Row> rows = Rows();
  const std::vector<Row> written = SnapshotRows();
  const std::set<Row> snapshotRows(written.begin(), written.end());
  int recovered = 0;
  for (const Row& row : rows) {
    if (std::get<1>(row) == "fromlog" || std::get<1>(row) == "key0") continue;
    EXPECT_EQ(snapshotRows.count(row), 1u) << std::get<1>(row);
    ++recovered;
  }
  EXPECT_GE(recovered, c.leastRecovered);
  if (c.damage != Damage::kGarbageInTheMiddle) {
    EXPECT_EQ(recovered, 0);
  }
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{0, "fromlog", "1", 0}),
            rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{1, "fromlog", "2", 0}),
            rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), Row{0, "key0", "changed", 0}),
            rows.end());
  // The store works: writes are taken.
  EXPECT_EQ(Run({"SET", "after", "1"}), "+OK\r\n");

  // One console line names the file, what failed, where it went and what
  // came back; brindled.log says the same.
  const std::string line = "Snapshot: " + Backlog("backup.db").string() +
                           " is damaged (" + c.problem;
  EXPECT_EQ(printed.rfind(line, 0), 0u) << printed;
  const std::string keptAs = "); kept as " + kept[0].string() + ", ";
  const size_t count = printed.find(keptAs);
  ASSERT_NE(count, std::string::npos) << printed;
  // key0, which the log changed, counts when it was read.
  const long long said = std::stoll(printed.substr(count + keptAs.size()));
  EXPECT_GE(said, recovered);
  EXPECT_LE(said, recovered + 1);
  EXPECT_NE(printed.find(" rows recovered from it.\r\n"), std::string::npos);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  const std::string logged = FileLogSince(mark);
  EXPECT_NE(logged.find("Restore: backup.db is damaged: " + c.problem),
            std::string::npos)
      << logged;

  // The stop's snapshot holds it all; the next start finds it whole, and
  // the damaged file is still kept.
  const std::vector<Row> before = Rows();
  ASSERT_TRUE(server().Snapshot());
  Restart();
  EXPECT_EQ(RestorePrinting(), "");
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(KeptFiles(), kept);
  EXPECT_EQ(ReadFile(kept[0]), damaged);
}

// A second damaged start keeps its file under another name.
TEST_F(DamagedSnapshotFixture, EveryDamagedFileKeptUnderItsOwnName) {
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(WriteFile(Backlog("backup.db"), ""));
    Restart();
    (void)RestorePrinting();
  }
  EXPECT_EQ(KeptFiles().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedSnapshotTest,
                         ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace durability_test
