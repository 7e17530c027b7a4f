// An in-process CacheServer on a fresh backlog directory, for the tests of
// the command log, snapshots and the restore that need no network.
#ifndef BRINDLED_TESTS_DURABILITY_SERVER_FIXTURE_H_
#define BRINDLED_TESTS_DURABILITY_SERVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/cache_server.h"
#include "commands/command_executor.h"
#include "store/sharded_store.h"
#include "tests/cmdlog/faulty_file_system.h"
#include "tests/support/temp_dir.h"

namespace durability_test {

// One row of kvcache: database, key, value, expire_time.
using Row = std::tuple<int, std::string, std::string, int64_t>;

// Builds the server of AppContext::Instance() on a temporary module
// directory and opens its store (shards_ shards); the store lives as long
// as that server. Threading: the test's thread. Ownership: owns the
// directory; the server is released at TearDown.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new server on the same directory, as a restart would make it, with
  // an empty store. Restore is left to the test.
  void Restart();

  brindled::CacheServer& server() { return *server_; }
  // An executor of a client of the fixture's server, which logs like one.
  std::unique_ptr<brindled::CommandExecutor> NewExecutor() {
    return std::make_unique<brindled::CommandExecutor>(server_->services());
  }
  std::filesystem::path Backlog(const std::string& name) const;
  // Runs one request (the command name first) through the fixture's
  // executor, which logs like a client's; returns the reply.
  std::string Run(const std::vector<std::string>& words);
  // Every row, ordered by database and key.
  std::vector<Row> Rows();
  // Writes the command log's buffered records to respback.log.
  void FlushLog();

  // Settings applied at SetUp and Restart; change them before either.
  uint32_t respLogMaxSize_ = 1024 * 1024;
  int32_t snapshotLogPercent_ = 100;
  int32_t logFlushSize_ = 16 * 1024;
  bool snapshotInChild_ = true;
  // The store's shard count (the Shards setting; 0 picks it from the
  // cores).
  int32_t shards_ = 1;

  brindled::testing::TempDir dir_{"brindled-durability"};
  // Every server of the fixture works through it; no fault unless a test
  // injects one.
  brindled::testing::FaultyFileSystem fileSystem_;
  brindled::CacheServer* server_ = nullptr;
  std::unique_ptr<brindled::CommandExecutor> executor_;

 private:
  void MakeServer();
};

// Runs one request (the command name first) on executor as an
// authenticated connection; returns the reply.
std::string RunWords(brindled::CommandExecutor& executor,
                     const std::vector<std::string>& words);

// The RESP request encoding of words.
std::string Record(const std::vector<std::string>& words);
// The SELECT record of db, as the append path writes it.
std::string SelectRecord(int db);

// Every row of every shard of store, ordered by database and key.
std::vector<Row> StoreRows(brindled::ShardedStore* store);
// Puts rows, as stored, each into its shard of store.
void PutRows(brindled::ShardedStore* store, const std::vector<Row>& rows);

// Writes rows into a new snapshot file at path, through a store of its own
// with shards shards.
void WriteSnapshotFile(const std::filesystem::path& path,
                       const std::vector<Row>& rows, int shards = 1);

}  // namespace durability_test

#endif  // BRINDLED_TESTS_DURABILITY_SERVER_FIXTURE_H_
