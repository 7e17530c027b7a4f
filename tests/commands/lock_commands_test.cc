// LOCK, UNLOCK, RENEWEX and RENEWPX through the executor, against the shared
// database.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

using std::nullopt;

class LockCommandsTest : public ShardedExecutorTest {
 protected:
  // The token the next grant gets.
  static uint64_t NextToken() {
    return Services().store.tokenCounter().last() + 1;
  }
  // The record of a grant: the key, the owner and the token.
  static std::string Grant(const std::string& key, const std::string& owner,
                           uint64_t token) {
    return Encoded({"LOCK", key, owner, "TOKEN", std::to_string(token)});
  }
};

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
      {{"LOCK", "k", "a", "EX"}, kParam},
      {{"LOCK", "k", "a", "EX", "10", "x"}, kParam},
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
  const uint64_t token = NextToken();
  RunSteps({
      {lockA, "+OK\r\n", {Grant("k", "a", token)}, 10000},
      {{"LOCK", "k", "b"}, "$-1\r\n"},
      {{"GET", "k"}, "$1\r\na\r\n"},
      {{"UNLOCK", "k", "b"}, ":0\r\n"},
      {{"UNLOCK", "k", "A"}, ":0\r\n"},
      {{"UNLOCK", "k", "a"}, ":1\r\n", {Encoded({"UNLOCK", "k", "a"})}},
      {{"UNLOCK", "k", "a"}, ":0\r\n"},
      {{"LOCK", "k", "b"}, "+OK\r\n", {Grant("k", "b", token + 1)}},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"DEL", "k"}, ":1\r\n", {Encoded({"DEL", "k"})}},
      {{"lock", "k", "c", "px", "500"},
       "+OK\r\n",
       {Grant("k", "c", token + 2)},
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
      {{"LOCK", "k", "b"}, "+OK\r\n", {Grant("k", "b", NextToken())}},
      {{"UNLOCK", "k", "a"}, ":0\r\n"},
      {{"GET", "k"}, "$1\r\nb\r\n"},
  });
  PutRow(0, "r", "a", NowMs() - 1000);
  RunSteps({
      {{"RENEWEX", "r", "30", "a"}, ":0\r\n"},
      {{"LOCK", "r", "b"}, "+OK\r\n", {Grant("r", "b", NextToken())}},
  });
}

TEST_P(LockCommandsTest, Renew) {
  const Words renew = {"RENEWEX", "k", "30", "a"};
  const Words renewPx = {"renewpx", "k", "0", "a"};
  RunSteps({
      {{"RENEWEX", "k", "30", "a"}, ":0\r\n"},
      {{"LOCK", "k", "a"}, "+OK\r\n", {Grant("k", "a", NextToken())}},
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
  const uint64_t token = NextToken();
  RunSteps({
      {{"LOCK", "plain", "a"}, "+OK\r\n", {Grant("plain", "a", token)}},
      {{"LOCK", "held", "a"}, "+OK\r\n", {Grant("held", "a", token + 1)}},
      {due, "+OK\r\n", {Grant("due", "a", token + 2)}, -1},
      {before1970,
       "+OK\r\n",
       {Grant("old", "a", token + 3), ExpiryRecord("old", 1)}},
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
      {{"LOCK", "k", owner}, "+OK\r\n", {Grant("k", owner, NextToken())}},
      {{"GET", "k"}, std::string("$5\r\n") + owner + "\r\n"},
      {{"UNLOCK", "k", std::string("ab\0xy", 5)}, ":0\r\n"},
      {{"UNLOCK", "k", "ab"}, ":0\r\n"},
      {{"UNLOCK", "k", std::string("ab\0cd\0", 6)}, ":0\r\n"},
      {{"RENEWPX", "k", "60000", std::string("ab\0c", 4)}, ":0\r\n"},
      {unlock, ":1\r\n", {Encoded(unlock)}},
  });
}

// Every grant's token is larger than every one before, for any key; a
// renewal keeps it; FENCE answers it; a replay grants the same tokens and
// goes on above them.
TEST_P(LockCommandsTest, TokensOnlyGrow) {
  const uint64_t first = NextToken();
  const auto token = [first](uint64_t n) {
    return std::string(":") + std::to_string(first + n) + "\r\n";
  };
  PutRow(0, "expired", "old", NowMs() - 1000);
  TakeLog();
  EXPECT_EQ(Run({"LOCK", "a", "x", "PX", "60000", "FENCE"}), token(0));
  // Held: nil, FENCE or not, and no token is used up.
  EXPECT_EQ(Run({"LOCK", "a", "y", "FENCE"}), "$-1\r\n");
  EXPECT_EQ(Run({"LOCK", "b", "y"}), "+OK\r\n");
  EXPECT_EQ(Run({"RENEWPX", "a", "90000", "x"}), ":1\r\n");
  // A take-over of an expired lock is a grant like any other.
  EXPECT_EQ(Run({"lock", "expired", "z", "fence"}), token(2));
  EXPECT_NE(Run({"LOCKINFO", "a"}).find(std::string("\r\n") + token(0)),
            std::string::npos)
      << "a renewal keeps the token";
  EXPECT_EQ(Run({"UNLOCK", "a", "x"}), ":1\r\n");
  EXPECT_EQ(Run({"LOCK", "a", "x", "FENCE"}), token(3));
  const std::vector<Record> records = TakeRecords();
  std::vector<std::string> grants;
  for (const Record& record : records) {
    if (record.bytes.find("TOKEN") != std::string::npos) {
      grants.push_back(record.bytes);
    }
  }
  EXPECT_EQ(grants,
            (std::vector<std::string>{
                Grant("a", "x", first), Grant("b", "y", first + 1),
                Grant("expired", "z", first + 2), Grant("a", "x", first + 3)}));

  // Replayed: the same tokens, and later grants above every one of them.
  ClearStore();
  Replay(records);
  EXPECT_NE(Run({"LOCKINFO", "expired"}).find(std::string("\r\n") + token(2)),
            std::string::npos);
  EXPECT_NE(Run({"LOCKINFO", "b"}).find(std::string("\r\n") + token(1)),
            std::string::npos);
  EXPECT_NE(Run({"LOCKINFO", "a"}).find(std::string("\r\n") + token(3)),
            std::string::npos);
  EXPECT_GE(NextToken(), first + 4);
}

// A log an older build wrote has grants without tokens: they replay as
// grants with tokens of their own, above any replayed before.
TEST_P(LockCommandsTest, GrantWithoutTokenReplaysWithANewOne) {
  const uint64_t next = NextToken();
  Replay({{0, Encoded({"LOCK", "old", "a"})},
          {0, Grant("new", "b", next + 10)},
          {0, Encoded({"LOCK", "older", "c"})}});
  EXPECT_NE(Run({"LOCKINFO", "old"})
                .find(std::string(":") + std::to_string(next) + "\r\n"),
            std::string::npos);
  EXPECT_NE(Run({"LOCKINFO", "older"})
                .find(std::string(":") + std::to_string(next + 11) + "\r\n"),
            std::string::npos);
}

TEST_P(LockCommandsTest, OptionsOfLock) {
  const char* kParam = "-ERR parameter not expect.\r\n";
  const char* kInteger = "-ERR value is not an integer or out of range\r\n";
  const char* kArgs = "-ERR wrong number of arguments.\r\n";
  struct Case {
    Words request;
    const char* reply;
  };
  const Case cases[] = {
      // Only a replayed record names its token.
      {{"LOCK", "k", "a", "TOKEN", "7"}, kParam},
      {{"LOCK", "k", "a", "FENCE", "FENCE"}, kParam},
      {{"LOCK", "k", "a", "PX", "10", "EX", "1"}, kParam},
      {{"LOCK", "k", "a", "WAIT"}, kParam},
      {{"LOCK", "k", "a", "FENCE", "PX"}, kParam},
      {{"LOCK", "k", "a", "WAIT", "-1"}, kInteger},
      {{"LOCK", "k", "a", "WAIT", "1.5"}, kInteger},
      {{"LOCK", "k", "a", "WAIT", "10", "WAIT", "10"}, kParam},
      {{"LOCK", "k", "a", "PX", "10", "FENCE", "WAIT", "10", "x"}, kArgs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  EXPECT_EQ(Run({"GET", "k"}), "$-1\r\n");
  // Options in any order and letter case.
  const std::string granted =
      Run({"LOCK", "k", "a", "wait", "5", "Fence", "ex", "10"});
  EXPECT_EQ(granted,
            std::string(":") + std::to_string(NextToken() - 1) + "\r\n");
  const std::optional<int64_t> ttl = IntegerReply(Run({"TTL", "k"}));
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, 8);
}

// LOCKINFO: owner, token, milliseconds left (-1 without expiry), waiters;
// nil without a live key; token 0 for a value no grant stored.
TEST_P(LockCommandsTest, LockInfo) {
  const uint64_t token = NextToken();
  const std::string bytes("o\0w", 3);
  EXPECT_EQ(Run({"LOCKINFO", "k"}), "$-1\r\n");
  EXPECT_EQ(Run({"LOCK", "k", bytes}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCKINFO", "k"}), std::string("*4\r\n$3\r\n") + bytes +
                                        "\r\n:" + std::to_string(token) +
                                        "\r\n:-1\r\n:0\r\n");
  EXPECT_EQ(Run({"PEXPIRE", "k", "50000"}), ":1\r\n");
  const std::string info = Run({"LOCKINFO", "k"});
  const std::string prefix = std::string("*4\r\n$3\r\n") + bytes +
                             "\r\n:" + std::to_string(token) + "\r\n:";
  ASSERT_EQ(info.substr(0, prefix.size()), prefix);
  const int64_t left = std::stoll(info.substr(prefix.size()));
  EXPECT_GT(left, 49000);
  EXPECT_LE(left, 50000);
  // A write over the lock is no grant: its token is gone.
  EXPECT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCKINFO", "k"}), "*4\r\n$1\r\nv\r\n:0\r\n:-1\r\n:0\r\n");
  EXPECT_EQ(Run({"DEL", "k"}), ":1\r\n");
  EXPECT_EQ(Run({"LOCKINFO", "k"}), "$-1\r\n");
  EXPECT_EQ(Run({"LOCK", "k", "n"}), "+OK\r\n");
  EXPECT_EQ(Run({"FLUSHDB"}), "+OK\r\n");
  EXPECT_EQ(Run({"SET", "k", "n"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCKINFO", "k"}), "*4\r\n$1\r\nn\r\n:0\r\n:-1\r\n:0\r\n");
  EXPECT_EQ(Run({"LOCKINFO", "k", "x"}), "-ERR wrong number of arguments.\r\n");
}

// Where no connection can wait (inside a transaction, or an executor
// without a place in lines), LOCK ... WAIT answers at once.
TEST_P(LockCommandsTest, WaitAnswersAtOnceWhereNothingWaits) {
  EXPECT_EQ(Run({"LOCK", "k", "a"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCK", "k", "b", "WAIT", "0"}), "$-1\r\n");
  EXPECT_FALSE(executor_.parked());
  TakeLog();
  const std::string grant = Grant("t", "b", NextToken());
  EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCK", "k", "b", "WAIT", "1000", "FENCE"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"LOCK", "t", "b", "WAIT", "1000"}), "+QUEUED\r\n");
  EXPECT_EQ(Run({"EXEC"}), "*2\r\n$-1\r\n+OK\r\n");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{grant});
  EXPECT_FALSE(executor_.parked());
}

// On a group's node, a LOCK its holder sends again (the retry of a grant
// whose reply was lost in a failover) is answered as that grant; anywhere
// else, and for anyone else, a held lock stays held.
TEST_P(LockCommandsTest, GroupAnswersTheHoldersRetryAsItsGrant) {
  Services().settings.replicated = true;
  std::string token(1, ':');
  token += std::to_string(NextToken());
  token += "\r\n";
  EXPECT_EQ(Run({"LOCK", "k", "a", "PX", "1000", "FENCE"}), token);
  // The retry: the same token, and the lock renewed from now.
  EXPECT_EQ(Run({"LOCK", "k", "a", "PX", "60000", "FENCE"}), token);
  EXPECT_GT(*RowExpiry(0, "k") - NowMs(), 50000);
  EXPECT_EQ(Run({"LOCK", "k", "a"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCK", "k", "b", "FENCE"}), "$-1\r\n");
  // A SET value is nobody's grant.
  EXPECT_EQ(Run({"SET", "s", "a"}), "+OK\r\n");
  EXPECT_EQ(Run({"LOCK", "s", "a"}), "$-1\r\n");
  Services().settings.replicated = false;
  EXPECT_EQ(Run({"LOCK", "k", "a"}), "$-1\r\n");
}

}  // namespace
}  // namespace commands_test
