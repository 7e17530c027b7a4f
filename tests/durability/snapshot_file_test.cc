// The snapshot file: every shard's rows written to one plain SQLite file
// with the kvcache table, checked, and read back into a store of any shard
// count; a damaged file salvaged row by row.
#include "store/snapshot_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "store/kv_store.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"
#include "tests/durability/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace durability_test {
namespace {

using brindled::AllShardsLease;
using brindled::KvStore;
using brindled::ShardedStore;

// Rows of every database, keys of every shard; one with a zero byte in its
// value, one expiring later and one already expired (a snapshot keeps rows
// as stored).
std::vector<Row> SampleRows(int count) {
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    rows.emplace_back(i % 16, "key" + std::to_string(i),
                      "value" + std::to_string(i), 0);
  }
  rows.emplace_back(15, "zero", std::string("x\0y", 3), 4102444800000);
  rows.emplace_back(3, "expired", "old", 1000);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string WriteFrom(ShardedStore* store, const std::string& path) {
  std::string problem;
  int error = 0;
  AllShardsLease all(store);
  EXPECT_EQ(brindled::WriteSnapshotFile(store, path.c_str(), &problem, &error),
            1)
      << problem;
  return problem;
}

// The rows of a snapshot file as the sqlite3 shell would read them.
std::vector<Row> FileRows(const std::string& path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT dbno, rkey, rvalue, expire_time FROM "
                               "kvcache ORDER BY dbno, rkey",
                               -1, &statement, nullptr),
            SQLITE_OK);
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    const char* value =
        static_cast<const char*>(sqlite3_column_blob(statement, 2));
    rows.emplace_back(
        sqlite3_column_int(statement, 0),
        reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
        std::string(value != nullptr ? value : "",
                    static_cast<size_t>(sqlite3_column_bytes(statement, 2))),
        sqlite3_column_int64(statement, 3));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

struct ShardCounts {
  int written;
  int loaded;
  int threads;
};

void PrintTo(const ShardCounts& c, std::ostream* out) {
  *out << c.written << " shards to " << c.loaded << " by " << c.threads
       << " readers";
}

class SnapshotFileTest : public ::testing::TestWithParam<ShardCounts> {
 protected:
  std::string Path(const char* name) const { return dir_.File(name); }

  brindled::testing::TempDir dir_{"brindled-snapshot-file"};
};

// Written from one shard count, loaded into another: every row comes back,
// in the shard its key hashes to, byte for byte and with its expiry.
TEST_P(SnapshotFileTest, RowsComeBackInAStoreOfAnyShardCount) {
  const ShardCounts counts = GetParam();
  // Enough rows that the load reads in parallel where threads allow.
  const std::vector<Row> rows = SampleRows(10000);
  ShardedStore from;
  ASSERT_EQ(from.Open(counts.written), 1);
  ASSERT_NO_FATAL_FAILURE(PutRows(&from, rows));
  const std::string file = Path("backup.db");
  ASSERT_EQ(WriteFrom(&from, file), "");
  std::string problem;
  EXPECT_EQ(brindled::CheckSnapshotFile(file.c_str(), &problem), 1) << problem;
  EXPECT_EQ(FileRows(file), rows);
  // Written without a journal: nothing is left beside the file.
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));

  ShardedStore to;
  ASSERT_EQ(to.Open(counts.loaded), 1);
  EXPECT_EQ(brindled::LoadSnapshotFile(&to, file.c_str(), counts.threads),
            static_cast<int64_t>(rows.size()));
  EXPECT_EQ(StoreRows(&to), rows);
  for (const auto& [db, key, value, expireAt] : rows) {
    const int index =
        ShardedStore::ShardIndex(db, key.c_str(), key.size(), counts.loaded);
    brindled::StoreLease lease(to.shard(index));
    EXPECT_EQ(lease.store()->Exists(db, key.c_str(), KvStore::kEveryRowLive), 1)
        << key << " not in shard " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, SnapshotFileTest,
                         ::testing::Values(ShardCounts{1, 1, 1},
                                           ShardCounts{16, 1, 1},
                                           ShardCounts{1, 16, 4},
                                           ShardCounts{16, 7, 4},
                                           ShardCounts{64, 64, 2}),
                         [](const auto& info) {
                           const ShardCounts& c = info.param;
                           return std::to_string(c.written) + "To" +
                                  std::to_string(c.loaded) + "By" +
                                  std::to_string(c.threads);
                         });

class SnapshotFileFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store_.Open(4), 1);
    ASSERT_NO_FATAL_FAILURE(PutRows(&store_, {{0, "k", "v", 0}}));
  }
  std::string Path(const char* name) const { return dir_.File(name); }

  brindled::testing::TempDir dir_{"brindled-snapshot-file"};
  ShardedStore store_;
};

// A write that cannot create its file says so and leaves the store as it
// was.
TEST_F(SnapshotFileFailureTest, FailedWriteLeavesTheStoreAsItWas) {
  std::string problem;
  int error = 0;
  {
    AllShardsLease all(&store_);
    EXPECT_EQ(
        brindled::WriteSnapshotFile(
            &store_, Path("missing-dir/backup.db").c_str(), &problem, &error),
        0);
  }
  EXPECT_NE(problem.find("creating it failed"), std::string::npos) << problem;
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(Path("missing-dir/backup.db")));
  EXPECT_EQ(StoreRows(&store_), (std::vector<Row>{{0, "k", "v", 0}}));
}

// An absent or damaged file is found by the check, loads nothing and
// leaves the store as it was.
TEST_F(SnapshotFileFailureTest, AbsentOrDamagedFileLoadsNothing) {
  const std::string junk = Path("junk.db");
  ASSERT_TRUE(brindled::testing::WriteFile(junk, std::string(8192, 'j')));
  for (const std::string& file : {Path("absent.db"), junk}) {
    std::string problem;
    EXPECT_EQ(brindled::CheckSnapshotFile(file.c_str(), &problem), 0) << file;
    EXPECT_FALSE(problem.empty()) << file;
    EXPECT_EQ(brindled::LoadSnapshotFile(&store_, file.c_str(), 2), -1) << file;
    EXPECT_EQ(brindled::SalvageSnapshotFile(&store_, file.c_str()), 0) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("absent.db")));
  EXPECT_EQ(StoreRows(&store_), (std::vector<Row>{{0, "k", "v", 0}}));
}

// A file damaged in its middle still gives up every row that can be read,
// each into its shard and as it was written; the damaged pages' rows alone
// are missing.
TEST_F(SnapshotFileFailureTest, SalvageRecoversTheReadableRows) {
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.emplace_back(i % 2, "key" + std::to_string(i),
                      "value" + std::to_string(i) + std::string(100, 'v'), 0);
  }
  const std::string file = Path("backup.db");
  ASSERT_NO_FATAL_FAILURE(WriteSnapshotFile(file, rows, 16));
  std::string bytes = brindled::testing::ReadFile(file);
  ASSERT_GT(bytes.size(), 64u * 1024u);
  // Whole pages (the header's page size, bytes 16 and 17) are damaged: a
  // page torn in its middle could give rows that were never written.
  const size_t page = static_cast<size_t>(static_cast<unsigned char>(bytes[16]))
                          << 8 |
                      static_cast<unsigned char>(bytes[17]);
  ASSERT_GE(page, 512u);
  bytes.replace((bytes.size() / 2) / page * page, page,
                std::string(page, '\xa5'));
  ASSERT_TRUE(brindled::testing::WriteFile(file, bytes));
  std::string problem;
  ASSERT_EQ(brindled::CheckSnapshotFile(file.c_str(), &problem), 0);

  ShardedStore to;
  ASSERT_EQ(to.Open(8), 1);
  const int64_t recovered = brindled::SalvageSnapshotFile(&to, file.c_str());
  EXPECT_GE(recovered, 3000 - 200);
  EXPECT_LT(recovered, 3000);
  const std::vector<Row> back = StoreRows(&to);
  EXPECT_EQ(static_cast<int64_t>(back.size()), recovered);
  const std::set<Row> written(rows.begin(), rows.end());
  for (const Row& row : back) {
    EXPECT_EQ(written.count(row), 1u) << std::get<1>(row);
  }
  for (const auto& [db, key, value, expireAt] : back) {
    const int index = ShardedStore::ShardIndex(db, key.c_str(), key.size(), 8);
    brindled::StoreLease lease(to.shard(index));
    EXPECT_EQ(lease.store()->Exists(db, key.c_str(), KvStore::kEveryRowLive), 1)
        << key << " not in shard " << index;
  }
}

}  // namespace
}  // namespace durability_test
