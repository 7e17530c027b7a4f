/*
 * Runs SQLite on the page cache that InstallPageCache sets up and checks that the data and the
 * cache's memory use stay right. Each fixture test gets a fresh in-memory database, changes it in
 * transactions and reads the outcome back over the same connection. One test keeps a std::map
 * beside the database and compares the two through random commits and rollbacks. The other
 * compares the connection's cache use in bytes before, during and after a large transaction that
 * is rolled back.
 */
#include "store/page_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using brindled::InstallPageCache;

namespace {

// Before main, so before anything in this binary has started SQLite.
const bool installed = InstallPageCache();

// A private in-memory database, as each shard has; reader_ reads what
// writer_ wrote through the same connection.
class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                      SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &writer_, flags, nullptr),
              SQLITE_OK);
    // A second open of ":memory:" would give another, empty database, so both names share one
    // handle and TearDown closes it once.
    reader_ = writer_;
    Exec(writer_,
         "CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB, t INTEGER DEFAULT 0);"
         "CREATE INDEX kv_t ON kv(t);");
  }
  void TearDown() override { sqlite3_close(writer_); }

  // A failed ASSERT here returns from Exec alone; the calling test records the failure and runs
  // on.
  static void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
  }

  // First column of the first row. A failed prepare, no row or a NULL all give "", which matches
  // neither a count nor "ok". The text is copied before the finalize, which frees SQLite's buffer.
  static std::string Text(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* column = sqlite3_column_text(statement, 0);
      if (column != nullptr) text = reinterpret_cast<const char*>(column);
    }
    sqlite3_finalize(statement);
    return text;
  }

  // Every row as the reader sees it.
  std::map<std::string, std::string> ReadAll() {
    std::map<std::string, std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(reader_, "SELECT k, v FROM kv", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
          std::string(
              static_cast<const char*>(sqlite3_column_blob(statement, 1)),
              static_cast<size_t>(sqlite3_column_bytes(statement, 1)));
    }
    sqlite3_finalize(statement);
    return rows;
  }

  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
};

// The fixture tests never look at the flag, so a refused install shows only here.
TEST(PageCacheInstallTest, InstalledBeforeSqliteStarts) {
  EXPECT_TRUE(installed);
}

// Growing transactions split pages and move them around, which is where
// the end of a transaction drops pages past the database's end; rolled
// back ones (whole or to a savepoint) must lose exactly their pages. The
// data must match a model after every transaction, and the file stay sound.
TEST_F(PageCacheTest, GrowingCommitsAndRollbacksKeepTheDataExact) {
  // The fixed seed repeats the same operations on each run of a build, so a reported round can be
  // reproduced.
  std::mt19937 random(20261221);
  std::map<std::string, std::string> model;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* erase = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer_,
                               "INSERT INTO kv(k, v, t) VALUES (?, ?, ?) ON "
                               "CONFLICT(k) DO UPDATE SET v = excluded.v, "
                               "t = excluded.t",
                               -1, &upsert, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(writer_, "DELETE FROM kv WHERE k = ?", -1,
                               &erase, nullptr),
            SQLITE_OK);
  for (int round = 0; round < 300; ++round) {
    // Takes each write as it is made; it replaces model only on COMMIT, so a rollback just drops
    // it.
    std::map<std::string, std::string> pending = model;
    std::map<std::string, std::string> atSavepoint;
    const bool useSavepoint = round % 3 == 0;
    Exec(writer_, "BEGIN");
    const int writes = 1 + static_cast<int>(random() % 60);
    for (int i = 0; i < writes; ++i) {
      // writes / 2 is below writes even when writes is 1, so the savepoint is opened in each such
      // round. With 7 writes it comes before the fourth, and a rollback to it keeps the first
      // three.
      if (useSavepoint && i == writes / 2) {
        Exec(writer_, "SAVEPOINT half");
        atSavepoint = pending;
      }
      char key[32];
      std::snprintf(key, sizeof key, "key:%05u",
                    static_cast<unsigned>(random() % 4000));
      // About one write in five deletes. A key that isn't there still gives SQLITE_DONE, and
      // erasing it from the map does nothing either.
      if (random() % 5 == 0) {
        sqlite3_bind_text(erase, 1, key, -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(erase), SQLITE_DONE);
        sqlite3_reset(erase);
        pending.erase(key);
        continue;
      }
      const std::string value(16 + random() % 3000,
                              static_cast<char>('a' + random() % 26));
      sqlite3_bind_text(upsert, 1, key, -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(upsert, 2, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT);
      // A new random t moves the row's entry in kv_t, so updates reshape the index as well as the
      // table.
      sqlite3_bind_int64(upsert, 3, static_cast<sqlite3_int64>(random()));
      ASSERT_EQ(sqlite3_step(upsert), SQLITE_DONE);
      sqlite3_reset(upsert);
      pending[key] = value;
    }
    if (useSavepoint && random() % 2 == 0) {
      Exec(writer_, "ROLLBACK TO half");
      // ROLLBACK TO leaves the savepoint open; RELEASE removes it. When this branch is skipped,
      // the outer COMMIT or ROLLBACK closes it.
      Exec(writer_, "RELEASE half");
      pending = atSavepoint;
    }
    if (random() % 4 == 0) {
      Exec(writer_, "ROLLBACK");
    } else {
      Exec(writer_, "COMMIT");
      model = pending;
    }
    ASSERT_EQ(Text(reader_, "SELECT COUNT(*) FROM kv"),
              std::to_string(model.size()))
        << "round " << round;
    if (round % 50 == 49) {
      ASSERT_EQ(Text(reader_, "PRAGMA integrity_check"), "ok");
    }
  }
  // sqlite3_close refuses with SQLITE_BUSY while statements remain, so both go before TearDown.
  sqlite3_finalize(upsert);
  sqlite3_finalize(erase);
  EXPECT_EQ(ReadAll(), model);
  EXPECT_EQ(Text(reader_, "PRAGMA integrity_check"), "ok");
}

// Pages a rolled-back transaction added past the database's end leave the
// cache with it; kept, they would hold memory nothing can reach.
TEST_F(PageCacheTest, RolledBackGrowthLeavesTheCache) {
  Exec(writer_, "INSERT INTO kv(k, v) VALUES ('seed', 'x')");
  int before = 0;
  int highWater = 0;
  ASSERT_EQ(sqlite3_db_status(writer_, SQLITE_DBSTATUS_CACHE_USED, &before,
                              &highWater, 0),
            SQLITE_OK);
  Exec(writer_, "BEGIN");
  // 2000 rows of 2000 zero bytes are about 4,000,000 bytes, well over the 1,000,000 of growth
  // asserted below.
  Exec(writer_,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
       "WHERE i < 2000) INSERT INTO kv(k, v) SELECT 'grow:' || i, "
       "zeroblob(2000) FROM n");
  int grown = 0;
  ASSERT_EQ(sqlite3_db_status(writer_, SQLITE_DBSTATUS_CACHE_USED, &grown,
                              &highWater, 0),
            SQLITE_OK);
  Exec(writer_, "ROLLBACK");
  int after = 0;
  ASSERT_EQ(sqlite3_db_status(writer_, SQLITE_DBSTATUS_CACHE_USED, &after,
                              &highWater, 0),
            SQLITE_OK);
  // Proves first that the cache did grow; otherwise the check after it would pass with nothing to
  // drop.
  ASSERT_GT(grown, before + 1000000);
  EXPECT_LT(after, before + 100000) << "grown to " << grown;
  EXPECT_EQ(Text(reader_, "SELECT COUNT(*) FROM kv"), "1");
}

}  // namespace
