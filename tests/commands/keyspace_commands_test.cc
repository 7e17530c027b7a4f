// TYPE, RENAME, RENAMENX, COPY and RANDOMKEY through the executor, on one
// shard and on sixteen.
#include <set>
#include <string>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

using std::nullopt;

// Checks commands that act on whole keys by comparing their raw protocol replies byte for byte,
// and in places the log records they leave. Rows with a chosen or already past expiry are put
// straight into the store with PutRow, and RowExpiry reads the absolute time back. The steps of a
// test share one store and run in order, so a later step often relies on keys that an earlier one
// set, moved or left alone.
class KeyspaceCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(KeyspaceCommandsTest);

// 200 bytes, over the limit of 128 that the refusal names.
const std::string kLongKey(200, 'x');

TEST_P(KeyspaceCommandsTest, Type) {
  // The row is still stored but a second past its expiry, so TYPE has to answer none, as for a
  // name never set.
  PutRow(0, "old", "x", NowMs() - 1000);
  // An empty value is still a string: k holds zero bytes and must not be taken for a missing key.
  RunSteps({
      {{"SET", "k", ""}, "+OK\r\n", {Encoded({"SET", "k", ""})}},
      {{"TYPE", "k"}, "+string\r\n"},
      {{"type", "nope"}, "+none\r\n"},
      {{"TYPE", "old"}, "+none\r\n"},
      {{"TYPE"}, "-ERR wrong number of arguments.\r\n"},
      {{"TYPE", "k", "k"}, "-ERR wrong number of arguments.\r\n"},
  });
}

// The value and the expiry move; the new name's own expiry goes.
TEST_P(KeyspaceCommandsTest, RenameCarriesValueAndExpiry) {
  const int64_t later = NowMs() + 3600000;
  PutRow(0, "k", "v", later);
  // d starts with an expiry of its own, so the TTL of -1 after p is renamed onto it shows that p's
  // lack of expiry replaced it.
  PutRow(0, "d", "old", NowMs() + 100000);
  RunSteps({
      {{"RENAME", "k", "k2"}, "+OK\r\n", {Encoded({"RENAME", "k", "k2"})}},
      {{"EXISTS", "k"}, ":0\r\n"},
      {{"GET", "k2"}, "$1\r\nv\r\n"},
      {{"SET", "p", "y"}, "+OK\r\n", {Encoded({"SET", "p", "y"})}},
      {{"RENAME", "p", "d"}, "+OK\r\n", {Encoded({"RENAME", "p", "d"})}},
      {{"TTL", "d"}, ":-1\r\n"},
      {{"GET", "d"}, "$1\r\ny\r\n"},
  });
  // Compared exactly: the absolute time itself has to move, as one worked out again from the time
  // left could be off by some milliseconds.
  EXPECT_EQ(RowExpiry(0, "k2"), later);
}

TEST_P(KeyspaceCommandsTest, RenameRefusals) {
  PutRow(0, "old", "x", NowMs() - 1000);
  // Renaming y to itself succeeds, yet nope to nope fails, so a missing source is refused even
  // when both names are equal.
  RunSteps({
      {{"SET", "y", "1"}, "+OK\r\n", {Encoded({"SET", "y", "1"})}},
      {{"RENAME", "nope", "x"}, "-ERR no such key\r\n"},
      {{"RENAME", "nope", "nope"}, "-ERR no such key\r\n"},
      {{"RENAME", "old", "x"}, "-ERR no such key\r\n"},
      {{"RENAME", "y", "y"}, "+OK\r\n"},
      {{"RENAME", "y", ""}, "-ERR parameter not expect.\r\n"},
      {{"RENAME", "y", nullopt}, "-ERR parameter not expect.\r\n"},
      {{"RENAME", "y", kLongKey}, "-ERR key length too long > 128.\r\n"},
      {{"RENAME", "y", std::string("a\0b", 3)},
       "-ERR parameter not expect.\r\n"},
      {{"RENAME", "y"}, "-ERR wrong number of arguments.\r\n"},
      {{"RENAME", "y", "a", "b"}, "-ERR wrong number of arguments.\r\n"},
      {{"GET", "y"}, "$1\r\n1\r\n"},
  });
}

// RENAMENX takes a new name whose row expired.
TEST_P(KeyspaceCommandsTest, RenameNx) {
  PutRow(0, "expired", "x", NowMs() - 1000);
  // A key's own name counts as taken, so a to a answers 0 where RENAME would answer OK. The value
  // 1 then travels from a to c to expired, which the closing MGET confirms.
  RunSteps({
      {{"MSET", "a", "1", "b", "2"},
       "+OK\r\n",
       {Encoded({"MSET", "a", "1", "b", "2"})}},
      {{"RENAMENX", "a", "b"}, ":0\r\n"},
      {{"RENAMENX", "a", "a"}, ":0\r\n"},
      {{"RENAMENX", "nope", "x"}, "-ERR no such key\r\n"},
      {{"RENAMENX", "a", "c"}, ":1\r\n", {Encoded({"RENAMENX", "a", "c"})}},
      {{"RENAMENX", "c", "expired"},
       ":1\r\n",
       {Encoded({"RENAMENX", "c", "expired"})}},
      {{"MGET", "a", "c", "expired"}, "*3\r\n$-1\r\n$-1\r\n$1\r\n1\r\n"},
  });
}

TEST_P(KeyspaceCommandsTest, Copy) {
  const int64_t later = NowMs() + 3600000;
  PutRow(0, "s", "v", later);
  // Equal names are refused before the source is looked up, hence the error for nope to nope, but
  // are allowed once DB names another database. Options are read left to right: DB 99 FOO fails on
  // the range, FOO DB 99 on the syntax.
  RunSteps({
      {{"COPY", "s", "t"}, ":1\r\n", {Encoded({"COPY", "s", "t"})}},
      {{"COPY", "s", "t"}, ":0\r\n"},
      {{"COPY", "s", "t", "REPLACE"},
       ":1\r\n",
       {Encoded({"COPY", "s", "t", "REPLACE"})}},
      {{"COPY", "nope", "t"}, ":0\r\n"},
      {{"COPY", "s", "s"},
       "-ERR source and destination objects are the same\r\n"},
      {{"COPY", "nope", "nope"},
       "-ERR source and destination objects are the same\r\n"},
      {{"COPY", "s", "s", "db", "1"},
       ":1\r\n",
       {Encoded({"COPY", "s", "s", "db", "1"})}},
      {{"COPY", "s", "u", "DB", "16"}, "-ERR DB index is out of range\r\n"},
      {{"COPY", "s", "u", "DB", "-1"}, "-ERR DB index is out of range\r\n"},
      {{"COPY", "s", "u", "DB", "99", "FOO"},
       "-ERR DB index is out of range\r\n"},
      {{"COPY", "s", "u", "DB", "x"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"COPY", "s", "u", "DB", "+1"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"COPY", "s", "u", "DB", "01"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"COPY", "s", "u", "DB"}, "-ERR syntax error\r\n"},
      {{"COPY", "s", "u", "FOO", "DB", "99"}, "-ERR syntax error\r\n"},
      {{"COPY", "s", ""}, "-ERR parameter not expect.\r\n"},
      {{"COPY", "s"}, "-ERR wrong number of arguments.\r\n"},
      {{"TTL", "u"}, ":-2\r\n"},
  });
  EXPECT_EQ(RowExpiry(0, "t"), later);
  // The copy into database 1 keeps the name and the absolute expiry, and the source row keeps its
  // own.
  EXPECT_EQ(RowExpiry(1, "s"), later);
  EXPECT_EQ(RowExpiry(0, "s"), later);
}

TEST_P(KeyspaceCommandsTest, RandomKey) {
  RunSteps({
      {{"RANDOMKEY"}, "$-1\r\n"},
      {{"RANDOMKEY", "x"}, "-ERR command not support.\r\n"},
  });
  // Expired rows are passed over, live or not as the only rows of a shard.
  PutRow(0, "old", "x", NowMs() - 1000);
  EXPECT_EQ(Run({"RANDOMKEY"}), "$-1\r\n");
  // Protocol 3 writes null as _ instead of $-1. The switch back to 2 matters, because the last
  // check of this test expects $-1 again.
  Run({"HELLO", "3"});
  EXPECT_EQ(Run({"RANDOMKEY"}), "_\r\n");
  Run({"HELLO", "2"});
  std::set<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "key:" + std::to_string(i);
    // Held in reply form, such as $5, key:0 for the first key, so that a drawn reply can be looked
    // up unchanged. The expired row old is not in the set, and drawing it would fail the lookup.
    keys.insert(std::string("$")
                    .append(std::to_string(key.size()))
                    .append("\r\n")
                    .append(key)
                    .append("\r\n"));
    Run({"SET", key, "v"});
  }
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string reply = Run({"RANDOMKEY"});
    EXPECT_EQ(keys.count(reply), 1u) << reply;
    seen.insert(reply);
  }
  // Roughly uniform: most keys come up in ten draws per key.
  EXPECT_GE(seen.size(), 20u);
  // Another database's keys are not this one's.
  Run({"SELECT", "4"});
  EXPECT_EQ(Run({"RANDOMKEY"}), "$-1\r\n");
}

// Past the even draw's bound, a shard's keys are drawn through random
// points of its key range: still most keys of one form come up.
TEST_P(KeyspaceCommandsTest, RandomKeyOfLargeShards) {
  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(Run({"SET", "user:" + std::to_string(i), "v"}), "+OK\r\n");
  }
  std::set<std::string> seen;
  for (int i = 0; i < 600; ++i) {
    const std::string reply = Run({"RANDOMKEY"});
    ASSERT_EQ(reply.substr(0, 1), "$") << reply;
    seen.insert(reply);
  }
  // An even draw would show about 3000 * (1 - e^-0.2), or 544, different keys in 600 draws. The
  // bound of 300 leaves room for a less even draw but still fails if a few keys keep coming up.
  EXPECT_GE(seen.size(), 300u);
}

}  // namespace
}  // namespace commands_test
