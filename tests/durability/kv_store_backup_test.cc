// KvStore::BackupTo and RestoreFrom: the store to an ordinary SQLite file
// with the kvcache table, and back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store/kv_store.h"
#include "tests/support/temp_dir.h"

namespace {

// The fixture object is built anew for each test, so each one has its own directory and store
// object, while the name passed to Open stays the same.
class KvStoreBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store_.Open("durabilitybackuptest"), 1);
    // Empties whatever the shared name may still hold, so that the row counts and missing keys
    // below depend on the test alone.
    ASSERT_EQ(store_.ClearAll(), 1);
  }

  std::string Path(const char* name) const {
    return (dir_.path() / name).string();
  }

  std::string Value(int db, const char* key) {
    std::string text;
    // A result other than 1 reads as "<missing>", so an absent key and a failed read look alike to
    // the expectations.
    return store_.GetText(db, key, &text) == 1 ? text : "<missing>";
  }

  brindled::testing::TempDir dir_{"brindled-backup"};
  KvStore store_;
};

TEST_F(KvStoreBackupTest, RoundTripKeepsRowsOfEveryDatabase) {
  ASSERT_EQ(store_.Put(0, "a", 1, "1", 0, Upsert), 1);
  ASSERT_EQ(store_.Put(7, "a", 1, "7", 0, Upsert), 1);
  // The length 3 is passed because the value holds a zero byte: strlen would stop after "x". The
  // nonzero number behind it gives the row the expiry checked after the restore.
  ASSERT_EQ(store_.Put(15, "b", 3, "x\0y", 4102444800000, Upsert), 1);
  const std::string file = Path("backup.db");
  ASSERT_EQ(store_.BackupTo(file.c_str(), -1, 0), 1);

  ASSERT_EQ(store_.ClearAll(), 1);
  // Written after the copy was made, so the file lacks it; a restore that merged rows instead of
  // replacing them would leave it.
  ASSERT_EQ(store_.Put(3, "stale", 1, "s", 0, Upsert), 1);
  ASSERT_EQ(store_.RestoreFrom(file.c_str(), -1), 1);

  EXPECT_EQ(Value(0, "a"), "1");
  EXPECT_EQ(Value(7, "a"), "7");
  EXPECT_EQ(Value(15, "b"), "x");  // text up to the zero byte
  int length = 0;
  // The length shows that the bytes behind the zero came back too, which the text comparison
  // cannot see.
  EXPECT_EQ(store_.Get(15, "b", &length, nullptr, nullptr), 1);
  EXPECT_EQ(length, 3);
  int64_t remaining = 0;
  int hasExpiry = 0;
  EXPECT_EQ(store_.GetTtl(15, "b", &remaining, &hasExpiry), 1);
  EXPECT_EQ(hasExpiry, 1);
  EXPECT_EQ(Value(3, "stale"), "<missing>");  // the file replaces everything
}

TEST_F(KvStoreBackupTest, FileIsAPlainDatabaseWithTheTable) {
  ASSERT_EQ(store_.Put(2, "k", 1, "v", 0, Upsert), 1);
  const std::string file = Path("backup.db");
  ASSERT_EQ(store_.BackupTo(file.c_str(), 10, 0), 1);  // in steps, too

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT dbno, rkey, rvalue FROM kvcache", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
  // SQLite keeps this text valid only until the next step or finalize, so it is compared before
  // stepping on.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
               "k");
  // A second row would return SQLITE_ROW here: the file holds the one row that was put and no
  // other.
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // Written without a journal: nothing is left beside the file.
  EXPECT_FALSE(std::filesystem::exists(file + "-journal"));
}

TEST_F(KvStoreBackupTest, FailuresLeaveTheStoreAsItWas) {
  ASSERT_EQ(store_.Put(0, "k", 1, "v", 0, Upsert), 1);
  EXPECT_EQ(store_.BackupTo(Path("missing-dir/backup.db").c_str(), -1, 0), 0);
  EXPECT_EQ(store_.BackupTo(nullptr, -1, 0), 0);
  EXPECT_EQ(store_.RestoreFrom(Path("absent.db").c_str(), -1), 0);
  // This file exists and can be read but lacks the header of an SQLite database, so the restore
  // has to fail on the content, not on a missing path as above.
  ASSERT_TRUE(
      brindled::testing::WriteFile(Path("junk.db"), std::string(8192, 'j')));
  EXPECT_EQ(store_.RestoreFrom(Path("junk.db").c_str(), -1), 0);
  // Checked after both failed restores: a restore that cleared the store before it had read the
  // file would lose this row.
  EXPECT_EQ(Value(0, "k"), "v");
}

}  // namespace
