#include "tests/commands/executor_fixture.h"

#include <sqlite3.h>

#include <cstdlib>

#include "base/clock.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

using brindled::CommandExecutor;
using brindled::NowMs;
using brindled::RespArray;
using brindled::Upsert;

namespace commands_test {

namespace {

brindled::ShardedStore* Store() { return &Services().store; }

// The shard of key, as the executor picks it.
brindled::StoreShard* ShardOf(int db, const std::string& key) {
  // The key goes in without its length, so a zero byte inside it would end it here.
  return Store()->ShardFor(db, key.c_str());
}

}  // namespace

// A function-local static is initialised once even when several threads make the first call
// together.
brindled::testing::TestServices& Services() {
  // Never destroyed: executors of other fixtures may still hold it.
  static brindled::testing::TestServices* services =
      new brindled::testing::TestServices();
  return *services;
}

std::unique_ptr<RespArray> MakeRequest(const Words& words) {
  auto request = std::make_unique<RespArray>();
  for (const auto& word : words) {
    if (word) {
      request->AddBulk(*word);
    } else {
      // Length -1 makes a nil bulk string; an empty word takes the branch above with its size of
      // 0.
      request->AddBulk(nullptr, -1);
    }
  }
  return request;
}

// Lengths count bytes, so words holding zero bytes keep them. {"TTL", "k"} gives
// "*2\r\n$3\r\nTTL\r\n$1\r\nk\r\n", and a nil word adds "$-1\r\n" with no data line.
std::string Encoded(const Words& words) {
  std::string out;
  out.append("*").append(std::to_string(words.size())).append("\r\n");
  for (const auto& word : words) {
    if (word) {
      out.append("$").append(std::to_string(word->size())).append("\r\n");
      out.append(*word).append("\r\n");
    } else {
      out.append("$-1\r\n");
    }
  }
  return out;
}

std::string ExpiryRecord(const std::string& key, int64_t expireAt) {
  return Encoded({"PEXPIREAT", key, std::to_string(expireAt)});
}

void PrepareStore(int shards) {
  // The reset comes before the early return, so settings changed by one test do not reach the next
  // when the store is kept.
  Services().settings = brindled::ServerSettings{};
  if (Store()->count() == shards) return;
  if (Store()->Open(shards) != 1) {
    ADD_FAILURE() << "the store did not open";
    // ADD_FAILURE only records the failure; without the abort the tests would go on against a
    // store that did not open.
    std::abort();
  }
}

void ClearStore() {
  for (int i = 0; i < Store()->count(); ++i) {
    brindled::StoreLease lease(Store()->shard(i));
    // A failed ASSERT leaves this function, not its caller, so SetUp would still go on to TakeLog.
    ASSERT_NE(lease.store(), nullptr);
    ASSERT_EQ(lease.store()->ClearAll(), 1);
  }
}

void PutRow(int db, const std::string& key, const std::string& value,
            int64_t expireAt) {
  brindled::StoreLease lease(ShardOf(db, key));
  ASSERT_NE(lease.store(), nullptr);
  ASSERT_EQ(lease.store()->Put(db, key.c_str(), static_cast<int>(value.size()),
                               value.data(), expireAt, Upsert),
            1);
}

// Reads the column by SQL, so looking at an expired row does not remove it as TTL would. The
// answer is also nullopt when the shard has no store or the statement cannot be prepared.
std::optional<int64_t> RowExpiry(int db, const std::string& key) {
  brindled::StoreLease lease(ShardOf(db, key));
  if (lease.store() == nullptr) return std::nullopt;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(lease.store()->connection(),
                     "SELECT expire_time FROM kvcache WHERE dbno = ? AND "
                     "rkey = ?",
                     -1, &statement, nullptr);
  if (statement == nullptr) return std::nullopt;
  sqlite3_bind_int(statement, 1, db);
  // SQLITE_TRANSIENT makes SQLite copy the text; length -1 reads the key up to its first zero
  // byte.
  sqlite3_bind_text(statement, 2, key.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<int64_t> expiry;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    expiry = sqlite3_column_int64(statement, 0);
  }
  // The statement belongs to the leased connection, so it is finalized before the lease goes out
  // of scope.
  sqlite3_finalize(statement);
  return expiry;
}

int SweepExpired() {
  int deleted = 0;
  for (int i = 0; i < Store()->count(); ++i) {
    brindled::StoreLease lease(Store()->shard(i));
    if (lease.store() == nullptr) return -1;
    const int rows = lease.store()->DeleteExpired(1000);
    // One failing shard makes the whole result -1, though the shards before it have already been
    // swept.
    if (rows < 0) return -1;
    deleted += rows;
  }
  return deleted;
}

std::vector<Record> TakeRecords() { return Services().commandLog.Take(); }

std::vector<std::string> TakeLog() {
  std::vector<std::string> bytes;
  for (Record& record : TakeRecords()) bytes.push_back(std::move(record.bytes));
  return bytes;
}

void Replay(const std::vector<Record>& records) {
  CommandExecutor replay(Services().services());
  // Logging is off before the first record runs, so a replay adds nothing to the log that tests
  // read afterwards.
  replay.logWrites = 0;
  for (const Record& record : records) {
    RespArray request;
    size_t consumed = 0;
    // A record must hold exactly one request: a full parse, no bytes left over, and the form of a
    // request.
    if (request.Parse(record.bytes.data(), record.bytes.size(), &consumed) !=
            1 ||
        consumed != record.bytes.size() || !request.IsRequest()) {
      ADD_FAILURE() << "not one request: "
                    << testing::PrintToString(record.bytes);
      continue;
    }
    // The database comes from the capture, as the bytes do not name it; the fixture's own executor
    // keeps its selection.
    replay.selectedDb = record.db;
    const std::string reply =
        brindled::testing::ExecuteAuthenticated(replay, request);
    // Only error replies start with "-"; a negative integer such as ":-2" starts with ":".
    if (reply.compare(0, 1, "-") == 0) {
      ADD_FAILURE() << "replay of " << testing::PrintToString(record.bytes)
                    << " answered " << reply;
    }
  }
}

void ExecutorTest::SetUp() {
  // Shards() is virtual, so it is asked here and not in a constructor, where the override would
  // not be reached yet.
  PrepareStore(Shards());
  ClearStore();
  TakeLog();
}

void ExecutorTest::TearDown() { TakeLog(); }

std::string ExecutorTest::Run(const Words& words) {
  std::unique_ptr<RespArray> request = MakeRequest(words);
  return brindled::testing::ExecuteAuthenticated(executor_, *request);
}

void ExecutorTest::RunSteps(const std::vector<Step>& steps) {
  TakeLog();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string request = Encoded(step.request);
    // The two clock readings enclose the one the handler takes. With before 1000, after 1003 and
    // expiryIn 10000, a time from 11000 to 11003 passes.
    const int64_t before = NowMs();
    EXPECT_EQ(Run(step.request), step.reply)
        << "step " << i << ": " << testing::PrintToString(request);
    const int64_t after = NowMs();
    std::vector<Record> records = TakeRecords();
    if (!records.empty()) {
      const std::unique_ptr<RespArray> sent = MakeRequest(step.request);
      const brindled::CommandRow* row = brindled::FindCommand(*sent);
      EXPECT_TRUE(row != nullptr && row->writesLog)
          << "step " << i << " recorded, but its row does not write the log";
    }
    std::vector<std::string> logged;
    for (const Record& record : records) {
      // Compared with the database selected after the step has run.
      EXPECT_EQ(record.db, executor_.selectedDb)
          << "database of a record of step " << i;
      logged.push_back(record.bytes);
    }
    // Exactly one record more than the step lists is expected, and the last one must be the
    // expiry.
    if (step.expiryIn && !logged.empty() &&
        logged.size() == step.logged.size() + 1) {
      // The time depends on the clock: check its range, then drop it.
      const std::optional<int64_t> time =
          ExpiryRecordTime(logged.back(), step.request.at(1).value_or(""));
      EXPECT_TRUE(time.has_value() && *time >= before + *step.expiryIn &&
                  *time <= after + *step.expiryIn)
          << "expiry record of step " << i << ": "
          << testing::PrintToString(logged.back());
      // Once its range is checked, the record is removed so that the exact comparison below covers
      // the listed ones.
      logged.pop_back();
    } else if (step.expiryIn) {
      ADD_FAILURE() << "step " << i << " appended " << logged.size()
                    << " records, not " << step.logged.size() + 1;
    }
    EXPECT_EQ(logged, step.logged)
        << "log of step " << i << ": " << testing::PrintToString(request);
  }
}

std::optional<int64_t> ExpiryRecordTime(const std::string& record,
                                        const std::string& key) {
  // The head ends with the "$" of the third word, so the digits up to the next line end are the
  // length of the time. For "$13\r\n1700000000000\r\n" that length is 13 and the time starts two
  // bytes after the line end is found.
  std::string head = "*3\r\n$9\r\nPEXPIREAT\r\n$";
  head.append(std::to_string(key.size())).append("\r\n");
  head.append(key).append("\r\n$");
  if (record.compare(0, head.size(), head) != 0) return std::nullopt;
  const size_t lineEnd = record.find("\r\n", head.size());
  if (lineEnd == std::string::npos) return std::nullopt;
  const size_t digits =
      std::stoul(record.substr(head.size(), lineEnd - head.size()));
  const size_t timeAt = lineEnd + 2;
  // The size is checked first, which keeps the position given to compare inside the record.
  if (record.size() != timeAt + digits + 2 ||
      record.compare(timeAt + digits, 2, "\r\n") != 0) {
    return std::nullopt;
  }
  return std::stoll(record.substr(timeAt, digits));
}

std::optional<int64_t> IntegerReply(const std::string& reply) {
  // The shortest integer reply, ":0\r\n", has four bytes.
  if (reply.size() < 4 || reply[0] != ':' ||
      reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
    return std::nullopt;
  }
  // Drops the ":" and the line end: ":-2\r\n" has five bytes, so two are kept, "-2".
  const std::string digits = reply.substr(1, reply.size() - 3);
  char* end = nullptr;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  // Refuses a reply with no digits and one with anything after them.
  if (end == digits.c_str() || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace commands_test
