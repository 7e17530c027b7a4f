// LOCK, UNLOCK, RENEWEX and RENEWPX through the executor, against the shared
// database.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

namespace commands_test {
namespace {

using std::nullopt;

class LockCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(LockCommandsTest);

TEST_P(LockCommandsTest, RefusesMalformedRequests) {
  const char* kArgs = "-ERR wrong number of arguments.\r\n";
  const char* kParam = "-ERR parameter not expect.\r\n";
  struct Case {
    Words request;
    const char* reply;
  };
  const Case cases[] = {
      {{"LOCK", "k"}, kArgs},
      {{"LOCK", "k", "a", "EX"}, kArgs},
      {{"LOCK", "k", "a", "EX", "10", "x"}, kArgs},
      {{"LOCK", "k", nullopt}, kParam},
      {{"LOCK", "k", "a", "EXAT", "10"}, kParam},
      {{"LOCK", "k", "a", nullopt, "10"}, kParam},
      {{"LOCK", "k", "a", "PX", nullopt}, kParam},
      {{"UNLOCK", "k"}, kArgs},
      {{"UNLOCK", "k", "a", "b"}, kArgs},
      {{"UNLOCK", "k", nullopt}, kParam},
      {{"RENEWEX", "k", "10"}, kArgs},
      {{"RENEWPX", "k", "10", "a", "b"}, kArgs},
      {{"RENEWEX", "k", nullopt, "a"}, kParam},
      {{"RENEWPX", "k", "10", nullopt}, kParam},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  EXPECT_EQ(Run({"GET", "k"}), "$-1\r\n");
}

// Each command is logged as itself, and only when it succeeded; a lock
// with a duration also by the absolute time it expires.
TEST_P(LockCommandsTest, TakeAndRelease) {
  const Words lockA = {"LOCK", "k", "a", "EX", "10"};
  RunSteps({
      {lockA, "+OK\r\n", {Encoded(lockA)}, 10000},
      {{"LOCK", "k", "b"}, "$-1\r\n"},
      {{"GET", "k"}, "$1\r\na\r\n"},
      {{"UNLOCK", "k", "b"}, ":0\r\n"},
      {{"UNLOCK", "k", "A"}, ":0\r\n"},
      {{"UNLOCK", "k", "a"}, ":1\r\n", {Encoded({"UNLOCK", "k", "a"})}},
      {{"UNLOCK", "k", "a"}, ":0\r\n"},
      {{"LOCK", "k", "b"}, "+OK\r\n", {Encoded({"LOCK", "k", "b"})}},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"DEL", "k"}, ":1\r\n", {Encoded({"DEL", "k"})}},
      {{"lock", "k", "c", "px", "500"},
       "+OK\r\n",
       {Encoded({"lock", "k", "c", "px", "500"})},
       500},
  });
  const std::optional<int64_t> pttl = IntegerReply(Run({"PTTL", "k"}));
  ASSERT_TRUE(pttl.has_value());
  EXPECT_GT(*pttl, 0);
  EXPECT_LE(*pttl, 500);
}

TEST_P(LockCommandsTest, LockExpiryFromDuration) {
  const int64_t before = NowMs();
  EXPECT_EQ(Run({"LOCK", "k", "a", "EX", "10"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCK", "p", "a", "PX", "2500"}), "+OK\r\n");
  const int64_t after = NowMs();
  const std::optional<int64_t> k = RowExpiry(0, "k");
  const std::optional<int64_t> p = RowExpiry(0, "p");
  ASSERT_TRUE(k.has_value() && p.has_value());
  EXPECT_GE(*k, before + 10000);
  EXPECT_LE(*k, after + 10000);
  EXPECT_GE(*p, before + 2500);
  EXPECT_LE(*p, after + 2500);
  // A duration already due is stored, and another owner takes the lock at
  // once.
  EXPECT_EQ(Run({"LOCK", "due", "a", "PX", "-1"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCK", "due", "b"}), "+OK\r\n");
  EXPECT_EQ(Run({"GET", "due"}), "$1\r\nb\r\n");
}

TEST_P(LockCommandsTest, ExpiredLockIsTakenAtOnce) {
  PutRow(0, "k", "a", NowMs() - 1000);
  RunSteps({
      {{"LOCK", "k", "b"}, "+OK\r\n", {Encoded({"LOCK", "k", "b"})}},
      {{"UNLOCK", "k", "a"}, ":0\r\n"},
      {{"GET", "k"}, "$1\r\nb\r\n"},
  });
  PutRow(0, "r", "a", NowMs() - 1000);
  RunSteps({
      {{"RENEWEX", "r", "30", "a"}, ":0\r\n"},
      {{"LOCK", "r", "b"}, "+OK\r\n", {Encoded({"LOCK", "r", "b"})}},
  });
}

TEST_P(LockCommandsTest, Renew) {
  const Words renew = {"RENEWEX", "k", "30", "a"};
  const Words renewPx = {"renewpx", "k", "0", "a"};
  RunSteps({
      {{"RENEWEX", "k", "30", "a"}, ":0\r\n"},
      {{"LOCK", "k", "a"}, "+OK\r\n", {Encoded({"LOCK", "k", "a"})}},
      {renew, ":1\r\n", {Encoded(renew)}, 30000},
      {{"RENEWEX", "k", "30", "b"}, ":0\r\n"},
      {{"RENEWEX", "k", "a", "30"}, "-ERR invalid expire time in set.\r\n"},
  });
  const std::string ttl = Run({"TTL", "k"});
  EXPECT_TRUE(ttl == ":30\r\n" || ttl == ":29\r\n") << ttl;
  const int64_t before = NowMs();
  EXPECT_EQ(Run({"RENEWPX", "k", "60000", "a"}), ":1\r\n");
  const int64_t after = NowMs();
  const std::optional<int64_t> expiry = RowExpiry(0, "k");
  ASSERT_TRUE(expiry.has_value());
  EXPECT_GE(*expiry, before + 60000);
  EXPECT_LE(*expiry, after + 60000);
  TakeLog();
  // A renew of zero makes the lock due at once: from the next millisecond
  // on it counts as expired.
  RunSteps({{renewPx, ":1\r\n", {Encoded(renewPx)}, 0}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  RunSteps({
      {{"GET", "k"}, "$-1\r\n"},
      {{"RENEWPX", "k", "1000", "a"}, ":0\r\n"},
  });
}

// The PEXPIREAT record follows a lock or renew with a duration, as for
// SET; a duration that ends before 1970 is as due as any past time, and is
// recorded as 1970's first millisecond.
TEST_P(LockCommandsTest, ExpiryRecordForEveryDuration) {
  const Words due = {"LOCK", "due", "a", "PX", "-1"};
  const Words before1970 = {"LOCK", "old", "a", "EX", "-2000000000"};
  const Words renewDue = {"RENEWEX", "plain", "0", "a"};
  const Words renewBefore1970 = {"RENEWPX", "held", "-2000000000000", "a"};
  RunSteps({
      {{"LOCK", "plain", "a"}, "+OK\r\n", {Encoded({"LOCK", "plain", "a"})}},
      {{"LOCK", "held", "a"}, "+OK\r\n", {Encoded({"LOCK", "held", "a"})}},
      {due, "+OK\r\n", {Encoded(due)}, -1},
      {before1970, "+OK\r\n", {Encoded(before1970), ExpiryRecord("old", 1)}},
      {{"GET", "old"}, "$-1\r\n"},
      {renewBefore1970,
       ":1\r\n",
       {Encoded(renewBefore1970), ExpiryRecord("held", 1)}},
      {{"GET", "held"}, "$-1\r\n"},
      {renewDue, ":1\r\n", {Encoded(renewDue)}, 0},
  });
}

// LOCK k a with a duration; it expires and is swept; LOCK k b. Replayed, the
// lock belongs to b, and a renewed lock that expired is not revived.
TEST_P(LockCommandsTest, ReplayGivesTheLockToItsLastOwner) {
  ASSERT_EQ(Run({"SELECT", "4"}), "+OK\r\n");
  ASSERT_EQ(Run({"LOCK", "k", "a", "PX", "20"}), "+OK\r\n");
  ASSERT_EQ(Run({"LOCK", "r", "a", "EX", "100"}), "+OK\r\n");
  ASSERT_EQ(Run({"RENEWPX", "r", "20", "a"}), ":1\r\n");
  // Both are due 20 ms after start at the latest moment they were set; wait
  // for the clock to pass that, a bounded number of times.
  const int64_t due = NowMs() + 20;
  for (int i = 0; i < 5000 && NowMs() <= due; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(NowMs(), due) << "the clock did not move";
  EXPECT_EQ(SweepExpired(), 2);
  ASSERT_EQ(Run({"LOCK", "k", "b", "EX", "100"}), "+OK\r\n");
  ASSERT_EQ(Run({"LOCK", "r", "b"}), "+OK\r\n");
  const std::vector<Record> records = TakeRecords();
  EXPECT_EQ(records.size(), 9u);

  ClearStore();
  Replay(records);
  executor_.selectedDb = 4;
  EXPECT_EQ(Run({"GET", "k"}), "$1\r\nb\r\n");
  EXPECT_EQ(Run({"GET", "r"}), "$1\r\nb\r\n");
  EXPECT_EQ(Run({"TTL", "r"}), ":-1\r\n");
  const std::optional<int64_t> ttl = IntegerReply(Run({"TTL", "k"}));
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, 90);
  EXPECT_LE(*ttl, 100);
}

// Owners compare byte for byte, zero bytes and what follows them too: a
// token that differs after a zero byte neither renews nor releases.
TEST_P(LockCommandsTest, OwnersCompareEveryByte) {
  const std::string owner("ab\0cd", 5);
  const Words unlock = {"UNLOCK", "k", owner};
  RunSteps({
      {{"LOCK", "k", owner}, "+OK\r\n", {Encoded({"LOCK", "k", owner})}},
      {{"GET", "k"}, "$5\r\n" + owner + "\r\n"},
      {{"UNLOCK", "k", std::string("ab\0xy", 5)}, ":0\r\n"},
      {{"UNLOCK", "k", "ab"}, ":0\r\n"},
      {{"UNLOCK", "k", std::string("ab\0cd\0", 6)}, ":0\r\n"},
      {{"RENEWPX", "k", "60000", std::string("ab\0c", 4)}, ":0\r\n"},
      {unlock, ":1\r\n", {Encoded(unlock)}},
  });
}

}  // namespace
}  // namespace commands_test
