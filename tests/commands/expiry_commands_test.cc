// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL and PERSIST through the
// executor, against the shared database.
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

namespace commands_test {
namespace {

using std::nullopt;

// Adds nothing to its base; it gives these tests a suite name of their own to instantiate.
class ExpiryCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(ExpiryCommandsTest);

// The key exists before the malformed requests run, so a refusal cannot be mistaken for the ":0"
// of a missing key.
TEST_P(ExpiryCommandsTest, RefusesMalformedRequests) {
  const char* kArgs = "-ERR wrong number of arguments.\r\n";
  const char* kParam = "-ERR parameter not expect.\r\n";
  const char* kTime = "-ERR invalid expire time in set.\r\n";
  Run({"SET", "k", "v"});
  // Drops the record of SET, so the loop's empty-log checks see only what the refused requests
  // append.
  TakeLog();
  struct Case {
    Words request;
    const char* reply;
  };
  // The absolute times miss the accepted length on either side: EXPIREAT gets 11 and 9 digits
  // where 10 are taken, PEXPIREAT gets 3 and 14 where 13 are taken.
  const Case cases[] = {
      {{"EXPIRE", "k"}, kArgs},
      {{"PEXPIRE", "k", "1", "2"}, kArgs},
      {{"EXPIRE", "k", nullopt}, kParam},
      {{"EXPIREAT", "k", nullopt}, kParam},
      {{"EXPIREAT", "k", "17000000000"}, kTime},
      {{"EXPIREAT", "k", "170000000"}, kTime},
      {{"PEXPIREAT", "k", "123"}, kTime},
      {{"pexpireat", "k", "17000000000000"}, kTime},
      {{"TTL", "k", "x"}, kArgs},
      {{"PTTL", "k", "x"}, kArgs},
      {{"PERSIST", "k", "x"}, kArgs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  // After all the refusals the key is still there and has no expiry.
  EXPECT_EQ(Run({"TTL", "k"}), ":-1\r\n");
}

// A duration is turned into a time once, when the command runs. EXPIRE with 10 seconds must log a
// PEXPIREAT between before + 10000 and after + 10000; replaying the duration itself would start it
// again.
TEST_P(ExpiryCommandsTest, RelativeExpiryIsLoggedAsAbsoluteTime) {
  struct Case {
    Words request;
    int64_t offsetMs;
  };
  const Case cases[] = {
      {{"EXPIRE", "k", "10"}, 10000},
      {{"expire", "k", "+10"}, 10000},
      {{"PEXPIRE", "k", "10000"}, 10000},
  };
  for (const Case& c : cases) {
    Run({"SET", "k", "v"});
    TakeLog();
    const int64_t before = NowMs();
    EXPECT_EQ(Run(c.request), ":1\r\n") << Encoded(c.request);
    const int64_t after = NowMs();
    const std::vector<std::string> log = TakeLog();
    // An ASSERT, because log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    const std::optional<int64_t> logged = ExpiryRecordTime(log[0], "k");
    ASSERT_TRUE(logged.has_value()) << log[0];
    EXPECT_GE(*logged, before + c.offsetMs);
    EXPECT_LE(*logged, after + c.offsetMs);
    // The row and the record must hold the same millisecond, or a replay would give the key
    // another deadline.
    EXPECT_EQ(RowExpiry(0, "k"), logged);

    const std::string ttl = Run({"TTL", "k"});
    // TTL drops the fraction of a second: with 9999 ms left it answers 9, and 10 only while the
    // full 10000 ms remain.
    EXPECT_TRUE(ttl == ":10\r\n" || ttl == ":9\r\n") << ttl;
    const std::optional<int64_t> pttl = IntegerReply(Run({"PTTL", "k"}));
    ASSERT_TRUE(pttl.has_value());
    EXPECT_GE(*pttl, 1);
    EXPECT_LE(*pttl, 10000);
    EXPECT_TRUE(TakeLog().empty());
  }
}

// The key goes at once, yet the reply is ":1" and the log still gets a PEXPIREAT record, which
// carries the due time.
TEST_P(ExpiryCommandsTest, TimeAlreadyDueDeletes) {
  for (const char* amount : {"0", "-5"}) {
    const Words request = {"EXPIRE", "k", amount};
    Run({"SET", "k", "v"});
    TakeLog();
    const int64_t before = NowMs();
    EXPECT_EQ(Run(request), ":1\r\n") << amount;
    const int64_t after = NowMs();
    // The amount is in seconds and the record in milliseconds, so "-5" moves the expected range
    // back by 5000.
    const int64_t shift = amount[0] == '-' ? -5000 : 0;
    const std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    const std::optional<int64_t> logged = ExpiryRecordTime(log[0], "k");
    ASSERT_TRUE(logged.has_value()) << log[0];
    EXPECT_GE(*logged, before + shift);
    EXPECT_LE(*logged, after + shift);
    EXPECT_EQ(Run({"GET", "k"}), "$-1\r\n");
  }
}

TEST_P(ExpiryCommandsTest, AbsoluteTimes) {
  // 100 seconds ahead leaves time for the steps to run before the key is due.
  const int64_t atMs = NowMs() + 100000;
  const std::string ms = std::to_string(atMs);
  // Whole seconds, so the record ends in three zeros: at 1700000000123 ms this gives 1700000100,
  // logged as 1700000100000.
  const int64_t atSeconds = NowMs() / 1000 + 100;
  const std::string seconds = std::to_string(atSeconds);
  // The steps build on each other. The first meets no key, so it answers ":0" and logs nothing;
  // the past time, which has the 13 digits the command asks for, removes the key, so the last two
  // answer ":0" again.
  RunSteps({
      {{"PEXPIREAT", "k", ms}, ":0\r\n"},
      {{"SET", "k", "v"}, "+OK\r\n", {Encoded({"SET", "k", "v"})}},
      {{"PEXPIREAT", "k", ms}, ":1\r\n", {ExpiryRecord("k", atMs)}},
      {{"EXPIREAT", "k", seconds},
       ":1\r\n",
       {ExpiryRecord("k", atSeconds * 1000)}},
      // Zeros remove the expiry, as PERSIST does.
      {{"EXPIREAT", "k", "0000000000"}, ":1\r\n", {ExpiryRecord("k", 0)}},
      {{"TTL", "k"}, ":-1\r\n"},
      // A time that has passed deletes the key.
      {{"PEXPIREAT", "k", "1000000000000"},
       ":1\r\n",
       {ExpiryRecord("k", 1000000000000)}},
      {{"GET", "k"}, "$-1\r\n"},
      {{"PEXPIREAT", "k", "1000000000000"}, ":0\r\n"},
      {{"EXPIRE", "k", "10"}, ":0\r\n"},
  });
  // The steps end with the key deleted, so it is set again before the stored time is compared.
  Run({"SET", "k", "v"});
  EXPECT_EQ(Run({"PEXPIREAT", "k", ms}), ":1\r\n");
  EXPECT_EQ(RowExpiry(0, "k"), atMs);
}

TEST_P(ExpiryCommandsTest, TtlReplies) {
  const int64_t now = NowMs();
  // 69 years are 2175984000 seconds, just above INT32_MAX, so the reply does not fit 32 bits. LL
  // keeps the product from overflowing an int.
  const int64_t farAhead = now + 69LL * 365 * 24 * 3600 * 1000;
  Run({"SET", "plain", "v"});
  // 1500 ms left answers 1 and 999 ms answers 0, as TTL rounds down. The first holds while no more
  // than 500 ms have passed since now was read.
  Run({"SET", "soon", "v", "PXAT", std::to_string(now + 1500)});
  Run({"SET", "sooner", "v", "PXAT", std::to_string(now + 999)});
  Run({"SET", "far", "v", "PXAT", std::to_string(farAhead)});
  TakeLog();
  RunSteps({
      {{"TTL", "plain"}, ":-1\r\n"},
      {{"PTTL", "plain"}, ":-1\r\n"},
      {{"TTL", "missing"}, ":-2\r\n"},
      {{"PTTL", "missing"}, ":-2\r\n"},
      {{"TTL", "soon"}, ":1\r\n"},
      {{"TTL", "sooner"}, ":0\r\n"},
  });
  const std::optional<int64_t> seconds = IntegerReply(Run({"ttl", "far"}));
  ASSERT_TRUE(seconds.has_value());
  EXPECT_GT(*seconds, INT32_MAX);
  EXPECT_LE(*seconds, (farAhead - now) / 1000);
  // The clock is read after the reply, so this bound is already low; one more second is allowed as
  // slack.
  EXPECT_GE(*seconds, (farAhead - NowMs()) / 1000 - 1);
  const std::optional<int64_t> ms = IntegerReply(Run({"PTTL", "soon"}));
  ASSERT_TRUE(ms.has_value());
  EXPECT_GT(*ms, 0);
  EXPECT_LE(*ms, 1500);
}

// TTL counts a row whose expiry is due as gone, and removes it, without
// logging anything.
TEST_P(ExpiryCommandsTest, TtlRemovesExpiredRows) {
  PutRow(0, "old", "x", NowMs() - 1000);
  // A negative expiry is due like any past time, unlike 0, which stands for no expiry.
  PutRow(0, "negative", "x", -5);
  RunSteps({
      {{"PTTL", "old"}, ":-2\r\n"},
      {{"TTL", "negative"}, ":-2\r\n"},
  });
  // RowExpiry reads the table itself, so nullopt here means the row was removed and not merely
  // hidden by the reply.
  EXPECT_EQ(RowExpiry(0, "old"), std::nullopt);
  EXPECT_EQ(RowExpiry(0, "negative"), std::nullopt);
}

// PERSIST answers ":1" and is logged even when the key has no expiry to remove; only a missing key
// gives ":0" and no record. The record keeps the client's spelling, so "persist" stays in lower
// case.
TEST_P(ExpiryCommandsTest, Persist) {
  const std::string ms = std::to_string(NowMs() + 100000);
  RunSteps({
      {{"PERSIST", "k"}, ":0\r\n"},
      {{"SET", "k", "v"}, "+OK\r\n", {Encoded({"SET", "k", "v"})}},
      {{"PERSIST", "k"}, ":1\r\n", {Encoded({"PERSIST", "k"})}},
      {{"PEXPIREAT", "k", ms}, ":1\r\n", {ExpiryRecord("k", std::stoll(ms))}},
      {{"persist", "k"}, ":1\r\n", {Encoded({"persist", "k"})}},
      {{"TTL", "k"}, ":-1\r\n"},
  });
}

// EXPIRE and PERSIST do not see a row whose expiry passed but which was not
// removed yet: it stays gone.
TEST_P(ExpiryCommandsTest, ExpiredRowStillPresentIsNotRevived) {
  PutRow(0, "old", "x", NowMs() - 1000);
  EXPECT_EQ(Run({"EXPIRE", "old", "100"}), ":0\r\n");
  EXPECT_EQ(Run({"GET", "old"}), "$-1\r\n");
  // A second row, so that PERSIST meets one which neither EXPIRE nor GET has touched.
  PutRow(0, "stale", "y", NowMs() - 1000);
  EXPECT_EQ(Run({"PERSIST", "stale"}), ":0\r\n");
  EXPECT_EQ(Run({"GET", "stale"}), "$-1\r\n");
  EXPECT_TRUE(TakeLog().empty());
}

// Expiries outside the years of 13-digit times (a huge duration, a time
// before 1970) are logged as PEXPIREAT records of another length; replayed,
// they land where they landed for the client.
TEST_P(ExpiryCommandsTest, ReplayTakesExpiriesOfAnyLength) {
  ASSERT_EQ(Run({"SET", "gone", "v"}), "+OK\r\n");
  ASSERT_EQ(Run({"SET", "far", "v"}), "+OK\r\n");
  ASSERT_EQ(Run({"EXPIRE", "gone", "-99999999999999"}), ":1\r\n");
  // 99999999999 seconds are 99999999999000 ms; added to the current time they make a 15-digit
  // expiry, two digits more than a client may send to PEXPIREAT.
  ASSERT_EQ(Run({"EXPIRE", "far", "99999999999"}), ":1\r\n");
  const std::vector<Record> records = TakeRecords();
  // Two SET records and one PEXPIREAT for each EXPIRE.
  ASSERT_EQ(records.size(), 4u);

  // With the store emptied, what is read below can come only from the replayed records.
  ClearStore();
  Replay(records);
  EXPECT_EQ(Run({"GET", "gone"}), "$-1\r\n");
  const std::optional<int64_t> ttl = IntegerReply(Run({"TTL", "far"}));
  ASSERT_TRUE(ttl.has_value());
  // Allows up to 100 seconds between the EXPIRE and this reading.
  EXPECT_GT(*ttl, int64_t{99999999999} - 100);
  // A client's PEXPIREAT keeps the 13-digit rule.
  EXPECT_EQ(Run({"PEXPIREAT", "far", "123"}),
            "-ERR invalid expire time in set.\r\n");
}

}  // namespace
}  // namespace commands_test
