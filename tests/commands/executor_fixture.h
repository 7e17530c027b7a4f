// Shared fixture of the handler tests: an executor on services of their own
// (a store of one or more shards, emptied before every test, and a capture
// of what the executor appends to the command log). No server is made.
#ifndef BRINDLED_TESTS_COMMANDS_EXECUTOR_FIXTURE_H_
#define BRINDLED_TESTS_COMMANDS_EXECUTOR_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_executor.h"
#include "commands/server_services.h"
#include "resp/resp_value.h"
#include "tests/support/test_services.h"

namespace commands_test {

// The words of a request; nullopt stands for a nil bulk string.
using Words = std::vector<std::optional<std::string>>;

std::unique_ptr<brindled::RespArray> MakeRequest(const Words& words);

// The RESP form of a request, as the command log holds it.
std::string Encoded(const Words& words);
// The PEXPIREAT record of key and expireAt.
std::string ExpiryRecord(const std::string& key, int64_t expireAt);

// The services every executor of the binary is handed; their store lives
// until the process ends, so every executor shares it.
brindled::testing::TestServices& Services();
// Opens the store with shards shards unless it has that many already, and
// resets the settings (no password).
void PrepareStore(int shards = 1);
// Deletes every row of every database.
void ClearStore();
// Writes a row directly, bypassing the handlers' rules (for rows that have
// expired but were not removed yet).
void PutRow(int db, const std::string& key, const std::string& value,
            int64_t expireAt);
// The expiry stored for key, or nullopt when there is no row; reads raw.
std::optional<int64_t> RowExpiry(int db, const std::string& key);
// Deletes the expired rows of every database, as a sweep does; rows
// deleted.
int SweepExpired();

// One appended record and the database it changed.
using Record = brindled::testing::CapturedRecord;

// Records appended since the last call to TakeLog or TakeRecords (or the
// start of the test): the bytes alone, or with their databases.
std::vector<std::string> TakeLog();
std::vector<Record> TakeRecords();

// Runs records through an executor of the replay (logWrites 0), each in its
// own database, as the SELECT records of the log's append path place it.
// The records must be requests; a failure is reported on the record.
void Replay(const std::vector<Record>& records);

// One request on the fixture's executor and the reply it must leave; logged
// lists the records it must append, in order (none when empty), all in the
// executor's database. With expiryIn, a PEXPIREAT record of the request's
// key follows them, its time expiryIn milliseconds after the step's now.
struct Step {
  Words request;
  std::string reply;
  std::vector<std::string> logged = {};
  std::optional<int64_t> expiryIn = std::nullopt;
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The store's shard count for the test.
  virtual int Shards() const { return 1; }
  void TearDown() override;

  // Runs one request and returns the reply as a client would receive it.
  std::string Run(const Words& words);
  // Runs the steps in order on one executor, checking each reply and log.
  void RunSteps(const std::vector<Step>& steps);

  brindled::CommandExecutor executor_{Services().services()};
};

// The same, run once on a store of one shard and once on a store of 16, so
// that every case also meets keys spread over shards.
class ShardedExecutorTest : public ExecutorTest,
                            public ::testing::WithParamInterface<int> {
 protected:
  int Shards() const override { return GetParam(); }
};

// Instantiates suite (a ShardedExecutorTest) for both shard counts.
#define INSTANTIATE_SHARDED_SUITE(suite)                                    \
  INSTANTIATE_TEST_SUITE_P(Shards, suite, ::testing::Values(1, 16),         \
                           [](const ::testing::TestParamInfo<int>& info) {  \
                             return std::to_string(info.param) + "Shards"; \
                           })

// The time of a PEXPIREAT record for key, or nullopt when record is not
// one.
std::optional<int64_t> ExpiryRecordTime(const std::string& record,
                                        const std::string& key);

// The number of an integer reply ":<n>\r\n", or nullopt for any other reply.
std::optional<int64_t> IntegerReply(const std::string& reply);

}  // namespace commands_test

#endif  // BRINDLED_TESTS_COMMANDS_EXECUTOR_FIXTURE_H_
