// DEL and EXISTS through the executor, against the shared database.
#include <string>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

namespace commands_test {
namespace {

using std::nullopt;

class KeyCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(KeyCommandsTest);

TEST_P(KeyCommandsTest, Del) {
  RunSteps({
      {{"SET", "k", "v"}, "+OK\r\n", {Encoded({"SET", "k", "v"})}},
      {{"SET", "b", "v"}, "+OK\r\n", {Encoded({"SET", "b", "v"})}},
      {{"DEL", "k", "b"}, "-ERR wrong number of arguments.\r\n"},
      {{"GET", "b"}, "$1\r\nv\r\n"},
      {{"DEL", "k"}, ":1\r\n", {Encoded({"DEL", "k"})}},
      {{"GET", "k"}, "$-1\r\n"},
      {{"del", "k"}, ":0\r\n"},
  });
}

// DEL does not count a row whose expiry passed: the key was gone already,
// and nothing is logged. The row is left to the sweeper.
TEST_P(KeyCommandsTest, DelOfExpiredRowStillPresent) {
  PutRow(0, "old", "x", NowMs() - 1000);
  RunSteps({{{"DEL", "old"}, ":0\r\n"}, {{"GET", "old"}, "$-1\r\n"}});
  EXPECT_EQ(SweepExpired(), 0);
}

TEST_P(KeyCommandsTest, ExistsCountsEveryLiveKey) {
  const std::string longKey(200, 'x');
  RunSteps({
      {{"SET", "a", "v"}, "+OK\r\n", {Encoded({"SET", "a", "v"})}},
      {{"EXISTS", "a"}, ":1\r\n"},
      {{"EXISTS", "b"}, ":0\r\n"},
      {{"EXISTS", "a", "b", "a"}, ":2\r\n"},
      {{"exists", "a", nullopt}, ":1\r\n"},
      {{"EXISTS", "a", ""}, ":1\r\n"},
      {{"EXISTS", "a", longKey}, ":1\r\n"},
      {{"EXISTS", "b", "a", "a", "a"}, ":3\r\n"},
  });
}

// EXISTS removes the expired rows it meets but logs nothing.
TEST_P(KeyCommandsTest, ExistsRemovesExpiredRows) {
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

}  // namespace
}  // namespace commands_test
