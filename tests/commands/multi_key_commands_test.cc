// MGET, MSET, MSETNX, DEL, UNLINK, EXISTS and TOUCH through the executor,
// on one shard and on sixteen, and their records replayed.
#include <sqlite3.h>

#include <map>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

using std::nullopt;

class MultiKeyCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(MultiKeyCommandsTest);

const std::string kLongKey(200, 'x');
const std::string kZeroByteKey("a\0b", 3);

TEST_P(MultiKeyCommandsTest, Del) {
  RunSteps({
      {{"SET", "k", "v"}, "+OK\r\n", {Encoded({"SET", "k", "v"})}},
      {{"DEL", "k"}, ":1\r\n", {Encoded({"DEL", "k"})}},
      {{"GET", "k"}, "$-1\r\n"},
      {{"del", "k"}, ":0\r\n"},
  });
}

// A key named twice is removed once; further keys the store cannot hold
// name no row. The request is recorded as sent when it removed any.
TEST_P(MultiKeyCommandsTest, DelAndUnlinkOfManyKeys) {
  RunSteps({
      {{"MSET", "a", "1", "b", "2", "c", "3"},
       "+OK\r\n",
       {Encoded({"MSET", "a", "1", "b", "2", "c", "3"})}},
      {{"DEL", "a", "a", "b", "nope"},
       ":2\r\n",
       {Encoded({"DEL", "a", "a", "b", "nope"})}},
      {{"DEL", "a", "b"}, ":0\r\n"},
      {{"DEL", "nope", nullopt, "", kLongKey, kZeroByteKey}, ":0\r\n"},
      {{"UNLINK", "c", "c"}, ":1\r\n", {Encoded({"UNLINK", "c", "c"})}},
      {{"EXISTS", "a", "b", "c"}, ":0\r\n"},
      {{"DEL"}, "-ERR wrong number of arguments.\r\n"},
      {{"UNLINK", ""}, "-ERR parameter not expect.\r\n"},
  });
}

// DEL does not count a row whose expiry passed: the key was gone already,
// and nothing is logged. The row is left to the sweeper.
TEST_P(MultiKeyCommandsTest, DelOfExpiredRowStillPresent) {
  PutRow(0, "old", "x", NowMs() - 1000);
  RunSteps({{{"DEL", "old", "old"}, ":0\r\n"}, {{"GET", "old"}, "$-1\r\n"}});
  EXPECT_EQ(SweepExpired(), 0);
}

TEST_P(MultiKeyCommandsTest, ExistsAndTouchCountEveryNaming) {
  for (const char* name : {"EXISTS", "TOUCH"}) {
    SCOPED_TRACE(name);
    ClearStore();
    RunSteps({
        {{"SET", "a", "v"}, "+OK\r\n", {Encoded({"SET", "a", "v"})}},
        {{name, "a"}, ":1\r\n"},
        {{name, "b"}, ":0\r\n"},
        {{name, "a", "b", "a"}, ":2\r\n"},
        {{name, "a", nullopt}, ":1\r\n"},
        {{name, "a", ""}, ":1\r\n"},
        {{name, "a", kLongKey}, ":1\r\n"},
        {{name, "a", kZeroByteKey}, ":1\r\n"},
        {{name, "b", "a", "a", "a"}, ":3\r\n"},
        {{name}, "-ERR wrong number of arguments.\r\n"},
    });
  }
}

// EXISTS removes the expired rows it meets but logs nothing.
TEST_P(MultiKeyCommandsTest, ExistsRemovesExpiredRows) {
  PutRow(0, "old", "x", NowMs() - 1000);
  PutRow(0, "other", "x", NowMs() - 1000);
  PutRow(0, "negative", "x", -1);
  RunSteps({
      {{"EXISTS", "old"}, ":0\r\n"},
      {{"EXISTS", "negative", "other"}, ":1\r\n"},
  });
  EXPECT_EQ(RowExpiry(0, "old"), nullopt);
  EXPECT_EQ(RowExpiry(0, "other"), nullopt);
  EXPECT_EQ(RowExpiry(0, "negative"), -1);
}

TEST_P(MultiKeyCommandsTest, MgetInBothProtocols) {
  const std::string binary("v\0\r\n", 4);
  RunSteps({
      {{"MSET", "a", "1", "b", binary, "e", ""},
       "+OK\r\n",
       {Encoded({"MSET", "a", "1", "b", binary, "e", ""})}},
      {{"MGET", "a"}, "*1\r\n$1\r\n1\r\n"},
      {{"MGET", "a", "b", "nope", "e", "a"},
       "*5\r\n$1\r\n1\r\n$4\r\n" + binary + "\r\n$-1\r\n$0\r\n\r\n$1\r\n1\r\n"},
      {{"MGET", "a", nullopt, "", kLongKey, kZeroByteKey},
       "*5\r\n$1\r\n1\r\n$-1\r\n$-1\r\n$-1\r\n$-1\r\n"},
      {{"MGET"}, "-ERR wrong number of arguments.\r\n"},
      {{"MGET", kLongKey}, "-ERR key length too long > 128.\r\n"},
  });
  Run({"HELLO", "3"});
  RunSteps({{{"MGET", "a", "nope"}, "*2\r\n$1\r\n1\r\n_\r\n"}});
}

// MSET replaces values and expiries; a key named twice keeps its last
// value. Further keys meet the rules the first key meets.
TEST_P(MultiKeyCommandsTest, Mset) {
  RunSteps({
      {{"SET", "a", "old", "EX", "100"},
       "+OK\r\n",
       {Encoded({"SET", "a", "old", "EX", "100"})},
       100000},
      {{"MSET", "a", "1", "b", "2", "a", "3"},
       "+OK\r\n",
       {Encoded({"MSET", "a", "1", "b", "2", "a", "3"})}},
      {{"MGET", "a", "b"}, "*2\r\n$1\r\n3\r\n$1\r\n2\r\n"},
      {{"TTL", "a"}, ":-1\r\n"},
      {{"MSET", "a"}, "-ERR wrong number of arguments.\r\n"},
      {{"MSET", "a", "1", "b"}, "-ERR wrong number of arguments.\r\n"},
      {{"MSET", "c", "1", kLongKey, "2"},
       "-ERR key length too long > 128.\r\n"},
      {{"MSET", "c", "1", "", "2"}, "-ERR parameter not expect.\r\n"},
      {{"MSET", "c", "1", nullopt, "2"}, "-ERR parameter not expect.\r\n"},
      {{"MSET", "c", "1", kZeroByteKey, "2"}, "-ERR parameter not expect.\r\n"},
      {{"MSET", "c", "1", "d", nullopt}, "-ERR parameter not expect.\r\n"},
      {{"EXISTS", "c"}, ":0\r\n"},
  });
}

// All or none: one live key refuses the whole request; an expired row
// counts as absent.
TEST_P(MultiKeyCommandsTest, MsetNx) {
  PutRow(0, "expired", "x", NowMs() - 1000);
  RunSteps({
      {{"SET", "a", "1"}, "+OK\r\n", {Encoded({"SET", "a", "1"})}},
      {{"MSETNX", "a", "9", "z", "9"}, ":0\r\n"},
      {{"EXISTS", "z"}, ":0\r\n"},
      {{"MSETNX", "y", "9", "z", "9", "expired", "new"},
       ":1\r\n",
       {Encoded({"MSETNX", "y", "9", "z", "9", "expired", "new"})}},
      {{"MGET", "y", "z", "expired"},
       "*3\r\n$1\r\n9\r\n$1\r\n9\r\n$3\r\nnew\r\n"},
      {{"MSETNX", "q", "8", "q", "7"},
       ":1\r\n",
       {Encoded({"MSETNX", "q", "8", "q", "7"})}},
      {{"GET", "q"}, "$1\r\n7\r\n"},
      {{"MSETNX", "y", "8", "y", "7"}, ":0\r\n"},
      {{"MSETNX", "n", "1", ""}, "-ERR wrong number of arguments.\r\n"},
      {{"MSETNX", "n", "1", "", "2"}, "-ERR parameter not expect.\r\n"},
  });
}

// Every row of every database, as stored: (db, key) → (value, expiry).
std::map<std::tuple<int, std::string>, std::tuple<std::string, int64_t>>
StoredRows() {
  std::map<std::tuple<int, std::string>, std::tuple<std::string, int64_t>> rows;
  brindled::ShardedStore& store = Services().store;
  for (int i = 0; i < store.count(); ++i) {
    brindled::StoreLease lease(store.shard(i));
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(lease.store()->connection(),
                       "SELECT dbno, rkey, rvalue, expire_time FROM kvcache",
                       -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      const auto* value =
          static_cast<const char*>(sqlite3_column_blob(statement, 2));
      rows[{sqlite3_column_int(statement, 0),
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))}] =
          {std::string(value != nullptr ? value : "",
                       static_cast<size_t>(sqlite3_column_bytes(statement, 2))),
           sqlite3_column_int64(statement, 3)};
    }
    sqlite3_finalize(statement);
  }
  return rows;
}

// The records of the writes replayed on an empty store give back every row
// as it was, over keys of many shards and two databases.
TEST_P(MultiKeyCommandsTest, ReplayLandsOnWhatClientsSaw) {
  const std::string later = std::to_string(NowMs() + 3600000);
  const Words writes[] = {
      {"MSET", "a", "1", "b", "2", "c", "3", "d", "4"},
      {"SET", "t", "x", "PXAT", later},
      {"MSETNX", "e", "5", "f", "6"},
      {"MSETNX", "a", "no", "g", "no"},
      {"DEL", "a", "nope", "b"},
      {"UNLINK", "c"},
      {"RENAME", "t", "moved"},
      {"RENAMENX", "d", "e"},
      {"RENAMENX", "d", "h"},
      {"COPY", "moved", "copied"},
      {"COPY", "h", "h", "DB", "3"},
      {"SELECT", "3"},
      {"MSET", "a", "in3", "i", "in3"},
      {"RENAME", "a", "j"},
      {"COPY", "j", "e", "DB", "0", "REPLACE"},
      {"SELECT", "0"},
      {"MSET", "f", "last"},
  };
  for (const Words& words : writes) {
    const std::string reply = Run(words);
    EXPECT_NE(reply[0], '-') << Encoded(words) << reply;
  }
  const auto before = StoredRows();
  EXPECT_EQ(before.size(), 8u);
  const std::vector<Record> records = TakeRecords();
  ClearStore();
  Replay(records);
  EXPECT_EQ(StoredRows(), before);
}

}  // namespace
}  // namespace commands_test
