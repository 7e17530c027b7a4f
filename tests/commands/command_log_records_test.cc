// What the executor records in the command log: the PEXPIREAT record, the
// replay's executor that records nothing, and commands that wait for
// held shards.
#include "commands/command_log_records.h"

#include <string>
#include <thread>
#include <vector>

#include "store/store_lease.h"
#include "tests/commands/executor_fixture.h"

using brindled::CommandExecutor;
using brindled::FormatExpiryRecord;
using brindled::kExpiryRecordSize;
using brindled::RespArray;

namespace commands_test {
namespace {

TEST(ExpiryRecordTest, FormatsPexpireatRequest) {
  const std::string key128(128, 'k');
  struct Case {
    std::string key;
    int64_t expireAt;
    std::string record;
  };
  const Case cases[] = {
      {"k", 1700000000123,
       "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n$13\r\n1700000000123\r\n"},
      {"key", 0, "*3\r\n$9\r\nPEXPIREAT\r\n$3\r\nkey\r\n$1\r\n0\r\n"},
      {"k", -5000, "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n$5\r\n-5000\r\n"},
      {"k", INT64_MIN,
       "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n$20\r\n-9223372036854775808\r\n"},
      {key128, INT64_MAX,
       "*3\r\n$9\r\nPEXPIREAT\r\n$128\r\n" + key128 +
           "\r\n$19\r\n9223372036854775807\r\n"},
  };
  for (const Case& c : cases) {
    char out[kExpiryRecordSize];
    const size_t length = FormatExpiryRecord(c.key.c_str(), c.expireAt, out);
    EXPECT_EQ(std::string(out, length), c.record);
    EXPECT_EQ(out[length], '\0');
  }
  char out[kExpiryRecordSize];
  EXPECT_EQ(FormatExpiryRecord(std::string(129, 'k').c_str(), 1, out), 0u);
}

class CommandLogTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(CommandLogTest);

// SELECT records nothing: each record goes with its database instead, the
// PEXPIREAT record behind a request too.
TEST_P(CommandLogTest, RecordsCarryTheirDatabase) {
  EXPECT_EQ(Run({"SELECT", "5"}), "+OK\r\n");
  EXPECT_EQ(Run({"SELECT", "16"}), "-ERR DB index is out of range.\r\n");
  EXPECT_TRUE(TakeRecords().empty());
  EXPECT_EQ(Run({"SET", "k", "v", "EX", "10"}), "+OK\r\n");
  EXPECT_EQ(Run({"SELECT", "0"}), "+OK\r\n");
  EXPECT_EQ(Run({"DEL", "k"}), ":0\r\n");
  EXPECT_EQ(Run({"SETNX", "k", "w"}), "+OK\r\n");
  const std::vector<Record> records = TakeRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].db, 5);
  EXPECT_EQ(records[0].bytes, Encoded({"SET", "k", "v", "EX", "10"}));
  EXPECT_EQ(records[1].db, 5);
  EXPECT_TRUE(ExpiryRecordTime(records[1].bytes, "k").has_value());
  EXPECT_EQ(records[2].db, 0);
  EXPECT_EQ(records[2].bytes, Encoded({"SETNX", "k", "w"}));
}

// The replay's executor applies every write and records none of them.
TEST_P(CommandLogTest, ReplayExecutorAppendsNothing) {
  executor_.logWrites = 0;
  const Words writes[] = {
      {"SELECT", "2"},
      {"SET", "k", "v", "EX", "100"},
      {"SET", "gone", "v"},
      {"SET", "gone", "v", "PX", "0"},
      {"SETNX", "n", "v"},
      {"EXPIRE", "k", "50"},
      {"PEXPIREAT", "n", "1000000000000"},
      {"PERSIST", "k"},
      {"LOCK", "l", "a", "EX", "10"},
      {"RENEWEX", "l", "20", "a"},
      {"UNLOCK", "l", "a"},
      {"SET", "d", "v"},
      {"DEL", "d"},
      {"FLUSHDB"},
      {"FLUSHALL"},
      {"SET", "k", "v"},
  };
  for (const Words& request : writes) {
    const std::string reply = Run(request);
    EXPECT_TRUE(reply == "+OK\r\n" || reply == ":1\r\n")
        << Encoded(request) << reply;
  }
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
  EXPECT_EQ(RowExpiry(2, "k"), 0);
}

// Commands that find their shards held wait for them and then run as
// always: a held shard is never a failure ("db bussy" is for a store that
// could not open).
TEST_P(CommandLogTest, HeldShardsAreWaitedFor) {
  const std::vector<std::pair<Words, std::string>> requests = {
      {{"SET", "k1", "v"}, "+OK\r\n"},
      {{"SETNX", "k2", "v"}, "+OK\r\n"},
      {{"GET", "k3"}, "$-1\r\n"},
      {{"EXISTS", "k4", "k5"}, ":0\r\n"},
      {{"LOCK", "k6", "a"}, "+OK\r\n"},
      {{"DBSIZE"}, ":"},
      {{"KEYS", "0"}, "*"},
  };
  std::vector<std::string> replies(requests.size());
  std::vector<std::thread> threads;
  {
    brindled::AllShardsLease all(&Services().store);
    for (size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&requests, &replies, i] {
        CommandExecutor executor(Services().services());
        std::unique_ptr<RespArray> request = MakeRequest(requests[i].first);
        replies[i] =
            brindled::testing::ExecuteAuthenticated(executor, *request);
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(
        replies[i].compare(0, requests[i].second.size(), requests[i].second), 0)
        << Encoded(requests[i].first) << replies[i];
  }
  EXPECT_EQ(TakeLog().size(), 3u);
}

}  // namespace
}  // namespace commands_test
