/*
 * Runs the server of AppContext inside the test process, sends it commands through an executor
 * without a network, and reads the stored rows back with SQL. SetUp and Restart both go through
 * MakeServer, which replaces the server but keeps dir_, so the backlog files carry over. The
 * fixture borrows server_ from AppContext and builds executor_ on its services, so the executor is
 * dropped before the server is released. The free functions encode requests and fill or read
 * stores that a test supplies.
 */
#include "tests/durability/server_fixture.h"

#include <sqlite3.h>

#include <algorithm>

#include "app/app_context.h"
#include "resp/resp_value.h"
#include "store/kv_store.h"
#include "store/sharded_store.h"
#include "store/snapshot_file.h"
#include "store/store_lease.h"
#include "tests/support/test_services.h"

using brindled::AppContext;
using brindled::CommandExecutor;
using brindled::KvStore;
using brindled::RespArray;
using brindled::Upsert;

namespace durability_test {

void ServerFixture::SetUp() {
  ASSERT_FALSE(dir_.path().empty());
  MakeServer();
}

void ServerFixture::TearDown() {
  executor_.reset();
  AppContext& app = AppContext::Instance();
  app.ReleaseServer();
  // AppContext outlives the fixture, so it must not keep a pointer to the member fileSystem_.
  // Resetting Shards likewise keeps this test's count from reaching the next one.
  app.fileSystem = nullptr;
  app.Shards = 0;
  server_ = nullptr;
}

void ServerFixture::MakeServer() {
  executor_.reset();
  AppContext& app = AppContext::Instance();
  app.ReleaseServer();
  app.LoadFrom(dir_.path().string());
  // Assigned after LoadFrom, so the fixture's values win over whatever it sets, and before
  // GetServer.
  app.RespLogMaxSize = respLogMaxSize_;
  app.SnapshotLogPercent = snapshotLogPercent_;
  app.LogFlushSize = logFlushSize_;
  app.fileSystem = &fileSystem_;
  app.Shards = shards_;
  server_ = app.GetServer();
  server_->snapshotter().SetCopyInChild(snapshotInChild_);
  ASSERT_TRUE(server_->OpenStore());
  ASSERT_EQ(server_->commandLog().ring().Allocate(0x100000), 1);
  // Comes last because NewExecutor dereferences server_. If an assertion above fails, executor_
  // stays null and Run must not be called.
  executor_ = NewExecutor();
}

void ServerFixture::Restart() { MakeServer(); }

std::filesystem::path ServerFixture::Backlog(const std::string& name) const {
  return dir_.path() / "backlog" / name;
}

std::string ServerFixture::Run(const std::vector<std::string>& words) {
  return RunWords(*executor_, words);
}

std::string RunWords(CommandExecutor& executor,
                     const std::vector<std::string>& words) {
  RespArray request;
  for (const std::string& word : words) request.AddBulk(word);
  return brindled::testing::ExecuteAuthenticated(executor, request);
}

std::vector<Row> ServerFixture::Rows() { return StoreRows(&server_->store); }

std::vector<Row> StoreRows(brindled::ShardedStore* store) {
  std::vector<Row> rows;
  EXPECT_GE(store->count(), 1);
  brindled::AllShardsLease all(store);
  for (int i = 0; i < store->count(); ++i) {
    brindled::StoreLease lease(store->shard(i));
    EXPECT_NE(lease.store(), nullptr) << "shard " << i;
    if (lease.store() == nullptr) continue;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(lease.store()->connection(),
                       "SELECT dbno, rkey, rvalue, expire_time FROM kvcache",
                       -1, &statement, nullptr);
    EXPECT_NE(statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      // SQLite returns null for an empty blob, and a std::string must not be built from null,
      // hence the "" below with length 0. The byte count keeps zero bytes inside a value, while
      // the key ends at its first one.
      const char* value =
          static_cast<const char*>(sqlite3_column_blob(statement, 2));
      rows.emplace_back(
          sqlite3_column_int(statement, 0),
          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
          std::string(value != nullptr ? value : "",
                      static_cast<size_t>(sqlite3_column_bytes(statement, 2))),
          sqlite3_column_int64(statement, 3));
    }
    // Finalized while lease still holds the shard's store. A failed prepare leaves statement null,
    // which SQLite accepts here.
    sqlite3_finalize(statement);
  }
  // Rows arrive shard by shard; sorting whole tuples makes the result independent of the shard
  // count, so stores with 1 and 16 shards compare equal.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void ServerFixture::FlushLog() { ASSERT_EQ(server_->commandLog().Flush(), 1); }

// Lengths count bytes, not characters. {"SET", "k", "50%d"} becomes
// "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\n50%d\r\n".
std::string Record(const std::vector<std::string>& words) {
  std::string out;
  out.append("*").append(std::to_string(words.size())).append("\r\n");
  for (const std::string& word : words) {
    out.append("$").append(std::to_string(word.size())).append("\r\n");
    out.append(word).append("\r\n");
  }
  return out;
}

std::string SelectRecord(int db) {
  return Record({"SELECT", std::to_string(db)});
}

void PutRows(brindled::ShardedStore* store, const std::vector<Row>& rows) {
  for (const auto& [db, key, value, expireAt] : rows) {
    // ShardFor picks the shard from database and key, so the same rows can fill a store of any
    // shard count. The lease ends with each row.
    brindled::StoreLease lease(store->ShardFor(db, key.c_str()));
    ASSERT_NE(lease.store(), nullptr);
    ASSERT_EQ(lease.store()->Put(db, key.c_str(),
                                 static_cast<int>(value.size()), value.data(),
                                 expireAt, Upsert, KvStore::kEveryRowLive),
              1);
  }
}

void WriteSnapshotFile(const std::filesystem::path& path,
                       const std::vector<Row>& rows, int shards) {
  // This store is local and gone on return; only the file at path remains, and the fixture's own
  // server is not touched.
  brindled::ShardedStore store;
  ASSERT_EQ(store.Open(shards), 1);
  PutRows(&store, rows);
  std::string problem;
  int error = 0;
  brindled::AllShardsLease all(&store);
  ASSERT_EQ(brindled::WriteSnapshotFile(&store, path.string().c_str(), &problem,
                                        &error),
            1)
      << problem;
}

}  // namespace durability_test
