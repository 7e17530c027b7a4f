// DBSIZE, FLUSHDB, FLUSHALL and KEYS through the executor, against the
// shared database.
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

using std::nullopt;

class DatabaseCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(DatabaseCommandsTest);

TEST_P(DatabaseCommandsTest, EmptyDatabase) {
  RunSteps({
      {{"DBSIZE"}, ":0\r\n"},
      {{"KEYS", "0"}, "*0\r\n"},
      {{"FLUSHDB"}, "+OK\r\n", {Encoded({"FLUSHDB"})}},
      {{"flushall"}, "+OK\r\n", {Encoded({"flushall"})}},
      {{"DBSIZE", "x"}, "-ERR command not support.\r\n"},
      {{"FLUSHDB", "x"}, "-ERR command not support.\r\n"},
      {{"KEYS"}, "-ERR wrong number of arguments.\r\n"},
      {{"KEYS", "0", "1"}, "-ERR command not support.\r\n"},
  });
}

TEST_P(DatabaseCommandsTest, CountsAndListsKeys) {
  Run({"SET", "a", "1"});
  Run({"SET", "b", "2"});
  EXPECT_EQ(Run({"DBSIZE"}), ":2\r\n");
  const std::string ab = "*2\r\n$1\r\na\r\n$1\r\nb\r\n";
  const std::string ba = "*2\r\n$1\r\nb\r\n$1\r\na\r\n";
  // A number names the database, limited to 0 to 15; "*" is the selected
  // one (0 here).
  for (const Words& request :
       {Words{"KEYS", "0"}, Words{"keys", "*"}, Words{"KEYS", "-3"}}) {
    const std::string reply = Run(request);
    EXPECT_TRUE(reply == ab || reply == ba) << Encoded(request) << reply;
  }
  // Neither numbers nor patterns any key matches.
  for (const Words& request : {Words{"KEYS", nullopt}, Words{"KEYS", " 0x"},
                               Words{"KEYS", "+0"}, Words{"KEYS", ""}}) {
    EXPECT_EQ(Run(request), "*0\r\n") << Encoded(request);
  }
  Run({"SELECT", "15"});
  Run({"SET", "fifteen", "v"});
  Run({"SELECT", "0"});
  EXPECT_EQ(Run({"KEYS", "99"}), "*1\r\n$7\r\nfifteen\r\n");
  EXPECT_EQ(Run({"KEYS", "4294967311"}), "*1\r\n$7\r\nfifteen\r\n");
  EXPECT_EQ(Run({"KEYS", "1"}), "*0\r\n");
}

// Any argument but a number is a pattern over the selected database; the
// reply is in key order.
TEST_P(DatabaseCommandsTest, PatternListsMatchesOfSelectedDatabase) {
  for (const char* key : {"rs:dx:2", "rs:dx:1", "rs:dy:1", "other:1", "a"}) {
    Run({"SET", key, "v"});
  }
  Run({"SELECT", "3"});
  Run({"SET", "rs:dx:9", "v"});
  Run({"SET", "b", "v"});
  RunSteps({
      {{"KEYS", "rs:dx:*"}, "*1\r\n$7\r\nrs:dx:9\r\n"},
      {{"KEYS", "*"}, "*2\r\n$1\r\nb\r\n$7\r\nrs:dx:9\r\n"},
      {{"KEYS", "0"},
       "*5\r\n$1\r\na\r\n$7\r\nother:1\r\n$7\r\nrs:dx:1\r\n"
       "$7\r\nrs:dx:2\r\n$7\r\nrs:dy:1\r\n"},
      {{"SELECT", "0"}, "+OK\r\n"},
      {{"KEYS", "rs:dx:*"}, "*2\r\n$7\r\nrs:dx:1\r\n$7\r\nrs:dx:2\r\n"},
      {{"KEYS", "rs:d?:1"}, "*2\r\n$7\r\nrs:dx:1\r\n$7\r\nrs:dy:1\r\n"},
      {{"KEYS", "RS:*"}, "*0\r\n"},
      {{"KEYS", "?"}, "*1\r\n$1\r\na\r\n"},
  });
}

// DBSIZE counts a row the sweeper has not removed yet; KEYS lists live keys.
TEST_P(DatabaseCommandsTest, ExpiredRowsStillPresentAreCountedNotListed) {
  PutRow(0, "old", "x", NowMs() - 1000);
  RunSteps({
      {{"DBSIZE"}, ":1\r\n"},
      {{"KEYS", "0"}, "*0\r\n"},
  });
}

// KEYS names its database; DBSIZE and FLUSHDB act on the selected one.
// Flushes are recorded as themselves, in the selected database.
TEST_P(DatabaseCommandsTest, SelectedDatabase) {
  Run({"SET", "zero", "v"});
  Run({"SELECT", "3"});
  Run({"SET", "three", "v"});
  Run({"SET", "more", "v"});
  TakeLog();
  RunSteps({
      {{"KEYS", "0"}, "*1\r\n$4\r\nzero\r\n"},
      {{"DBSIZE"}, ":2\r\n"},
      {{"FLUSHDB"}, "+OK\r\n", {Encoded({"FLUSHDB"})}},
      {{"DBSIZE"}, ":0\r\n"},
      {{"KEYS", "0"}, "*1\r\n$4\r\nzero\r\n"},
      {{"SET", "three", "v"}, "+OK\r\n", {Encoded({"SET", "three", "v"})}},
      {{"FLUSHALL"}, "+OK\r\n", {Encoded({"FLUSHALL"})}},
      {{"DBSIZE"}, ":0\r\n"},
      {{"KEYS", "0"}, "*0\r\n"},
  });
}

// Replayed, a flush empties what it emptied and no more: FLUSHDB its own
// database only, FLUSHALL all of them, and writes after a flush stay.
TEST_P(DatabaseCommandsTest, FlushesReplayAsTheyRan) {
  Run({"SET", "zero", "v"});
  Run({"SELECT", "3"});
  Run({"SET", "three", "v"});
  Run({"FLUSHDB"});
  Run({"SET", "after", "v"});
  Run({"SELECT", "7"});
  Run({"SET", "seven", "v"});
  const std::vector<Record> first = TakeRecords();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[2].bytes, Encoded({"FLUSHDB"}));
  EXPECT_EQ(first[2].db, 3);
  Run({"FLUSHALL"});
  Run({"SELECT", "0"});
  Run({"SET", "last", "v"});
  const std::vector<Record> second = TakeRecords();
  ASSERT_EQ(second.size(), 2u);

  // A flushed database comes back empty, even with rows from before.
  ClearStore();
  PutRow(3, "stale", "v", 0);
  Replay(first);
  executor_.selectedDb = 0;
  EXPECT_EQ(Run({"KEYS", "0"}), "*1\r\n$4\r\nzero\r\n");
  EXPECT_EQ(Run({"KEYS", "3"}), "*1\r\n$5\r\nafter\r\n");
  EXPECT_EQ(Run({"KEYS", "7"}), "*1\r\n$5\r\nseven\r\n");

  Replay(second);
  EXPECT_EQ(Run({"KEYS", "3"}), "*0\r\n");
  EXPECT_EQ(Run({"KEYS", "7"}), "*0\r\n");
  EXPECT_EQ(Run({"KEYS", "0"}), "*1\r\n$4\r\nlast\r\n");
}

}  // namespace
}  // namespace commands_test
