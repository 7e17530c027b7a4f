// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL and PERSIST through the
// executor, against the shared database.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

using std::nullopt;

// Sends expiry requests to the executor and compares the reply, the captured log records and, in
// some tests, the expiry stored in the row. Each test runs on a store of one shard and again on
// one of 16. The log capture is shared state that TakeLog empties, so a test drains what its own
// set-up appended before it checks a request. Where the expected time depends on the clock, the
// tests accept a range of times, or use margins wide enough for the steps to finish.
class ExpiryCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(ExpiryCommandsTest);

TEST_P(ExpiryCommandsTest, RefusesMalformedRequests) {
  const char* kArgs = "-ERR wrong number of arguments.\r\n";
  const char* kParam = "-ERR parameter not expect.\r\n";
  const char* kTime = "-ERR invalid expire time in set.\r\n";
  // The key exists without an expiry, so the refusals below come from the arguments and the TTL at
  // the end can show that nothing was set. Draining the log drops the record of this SET.
  Run({"SET", "k", "v"});
  TakeLog();
  struct Case {
    Words request;
    const char* reply;
  };
  // The refused absolute times miss the accepted length on both sides: 11 and 9 digits for
  // EXPIREAT, which takes 10, and 3 and 14 digits for PEXPIREAT, which takes 13.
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
    // The cases share this line, so the encoded request in the failure message is what tells them
    // apart.
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  // The reply -1 means present without expiry; a request that had deleted the key would give -2
  // here.
  EXPECT_EQ(Run({"TTL", "k"}), ":-1\r\n");
}

TEST_P(ExpiryCommandsTest, RelativeExpiryIsLoggedAsAbsoluteTime) {
  struct Case {
    Words request;
    int64_t offsetMs;
  };
  // All three requests ask for 10000 ms, which lets the loop use the same TTL and PTTL bounds. A
  // leading plus is accepted here, though not once a condition word follows (see
  // ConditionRefusals).
  const Case cases[] = {
      {{"EXPIRE", "k", "10"}, 10000},
      {{"expire", "k", "+10"}, 10000},
      {{"PEXPIRE", "k", "10000"}, 10000},
  };
  for (const Case& c : cases) {
    Run({"SET", "k", "v"});
    TakeLog();
    // The time the executor works from lies between these two clock readings. With before at 1000
    // and after at 1003, a 10 second expiry may be logged as anything from 11000 to 11003.
    const int64_t before = NowMs();
    EXPECT_EQ(Run(c.request), ":1\r\n") << Encoded(c.request);
    const int64_t after = NowMs();
    const std::vector<std::string> log = TakeLog();
    // This has to be an ASSERT: log[0] is read next, and indexing an empty vector is undefined.
    ASSERT_EQ(log.size(), 1u);
    const std::optional<int64_t> logged = ExpiryRecordTime(log[0], "k");
    ASSERT_TRUE(logged.has_value()) << log[0];
    EXPECT_GE(*logged, before + c.offsetMs);
    EXPECT_LE(*logged, after + c.offsetMs);
    // The row and the record must hold the same millisecond, not just two times within the range,
    // or a replay would give the key another expiry than the client got.
    EXPECT_EQ(RowExpiry(0, "k"), logged);

    const std::string ttl = Run({"TTL", "k"});
    // TTL rounds down to whole seconds, so 9999 ms left already reads as 9. The check tolerates up
    // to about a second between the two requests.
    EXPECT_TRUE(ttl == ":10\r\n" || ttl == ":9\r\n") << ttl;
    const std::optional<int64_t> pttl = IntegerReply(Run({"PTTL", "k"}));
    ASSERT_TRUE(pttl.has_value());
    EXPECT_GE(*pttl, 1);
    EXPECT_LE(*pttl, 10000);
    EXPECT_TRUE(TakeLog().empty());
  }
}

TEST_P(ExpiryCommandsTest, TimeAlreadyDueDeletes) {
  // Zero is due at once and -5 was due five seconds ago. Both reply 1 like any accepted expiry,
  // and the deletion is logged as a PEXPIREAT record with the due time, not as a DEL.
  for (const char* amount : {"0", "-5"}) {
    const Words request = {"EXPIRE", "k", amount};
    Run({"SET", "k", "v"});
    TakeLog();
    const int64_t before = NowMs();
    EXPECT_EQ(Run(request), ":1\r\n") << amount;
    const int64_t after = NowMs();
    // The shift is in milliseconds: "-5" must be logged 5000 ms before the request's time, "0" at
    // that time itself.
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
  // Both times lie about 100 seconds ahead, so the key cannot expire while the steps run. The
  // division drops the milliseconds, which puts atSeconds up to 999 ms earlier.
  const int64_t atMs = NowMs() + 100000;
  const std::string ms = std::to_string(atMs);
  const int64_t atSeconds = NowMs() / 1000 + 100;
  const std::string seconds = std::to_string(atSeconds);
  // The steps build on each other. The first finds no key, so it replies 0 and logs nothing; the
  // last two get the same answer because the passed time before them deleted the key. EXPIREAT is
  // logged in milliseconds, as PEXPIREAT.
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
  // The steps left the key deleted, so it is set again. RunSteps compares replies and records
  // only; this part checks the expiry in the row itself.
  Run({"SET", "k", "v"});
  EXPECT_EQ(Run({"PEXPIREAT", "k", ms}), ":1\r\n");
  EXPECT_EQ(RowExpiry(0, "k"), atMs);
}

TEST_P(ExpiryCommandsTest, TtlReplies) {
  const int64_t now = NowMs();
  // 69 years of 365 days are 2175984000 seconds, just past INT32_MAX (2147483647); 68 years would
  // still fit. The LL suffix keeps the product in 64 bits.
  const int64_t farAhead = now + 69LL * 365 * 24 * 3600 * 1000;
  Run({"SET", "plain", "v"});
  Run({"SET", "soon", "v", "PXAT", std::to_string(now + 1500)});
  Run({"SET", "sooner", "v", "PXAT", std::to_string(now + 999)});
  Run({"SET", "far", "v", "PXAT", std::to_string(farAhead)});
  TakeLog();
  // TTL rounds down: 1500 ms left reads as 1 and 999 ms as 0, which still means a live key, unlike
  // -2. The step for "soon" must run within 500 ms of now, or under 1000 ms would be left.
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
  // The clock is read again after the reply, so less time is left than TTL saw; the extra second
  // is slack on the lower bound.
  EXPECT_GE(*seconds, (farAhead - NowMs()) / 1000 - 1);
  const std::optional<int64_t> ms = IntegerReply(Run({"PTTL", "soon"}));
  ASSERT_TRUE(ms.has_value());
  EXPECT_GT(*ms, 0);
  EXPECT_LE(*ms, 1500);
}

// TTL counts a row whose expiry is due as gone, and removes it, without
// logging anything.
TEST_P(ExpiryCommandsTest, TtlRemovesExpiredRows) {
  // These rows are written directly because they must already be expired. A negative expiry counts
  // as long due; only 0 stands for no expiry.
  PutRow(0, "old", "x", NowMs() - 1000);
  PutRow(0, "negative", "x", -5);
  RunSteps({
      {{"PTTL", "old"}, ":-2\r\n"},
      {{"TTL", "negative"}, ":-2\r\n"},
  });
  // RowExpiry reads the store raw, so nullopt shows that the rows are gone and not merely hidden
  // from clients.
  EXPECT_EQ(RowExpiry(0, "old"), std::nullopt);
  EXPECT_EQ(RowExpiry(0, "negative"), std::nullopt);
}

TEST_P(ExpiryCommandsTest, Persist) {
  const std::string ms = std::to_string(NowMs() + 100000);
  // PERSIST replies 1 and is logged even for a key that has no expiry; only a missing key gives 0.
  // The record repeats the request as it was sent, so the lower-case name stays lower-case.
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
  // Had EXPIRE given this row a new time, the GET would return x. PERSIST gets a row of its own
  // below, so that no earlier request has touched it.
  PutRow(0, "old", "x", NowMs() - 1000);
  EXPECT_EQ(Run({"EXPIRE", "old", "100"}), ":0\r\n");
  EXPECT_EQ(Run({"GET", "old"}), "$-1\r\n");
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
  // The first time falls far below zero. The second is 99999999999000 ms plus the current time,
  // which makes 15 digits, so a replay that applied the 13-digit rule would refuse it.
  ASSERT_EQ(Run({"EXPIRE", "gone", "-99999999999999"}), ":1\r\n");
  ASSERT_EQ(Run({"EXPIRE", "far", "99999999999"}), ":1\r\n");
  const std::vector<Record> records = TakeRecords();
  ASSERT_EQ(records.size(), 4u);

  // With the store emptied, what the requests below find can only come from the replayed records.
  ClearStore();
  Replay(records);
  EXPECT_EQ(Run({"GET", "gone"}), "$-1\r\n");
  const std::optional<int64_t> ttl = IntegerReply(Run({"TTL", "far"}));
  ASSERT_TRUE(ttl.has_value());
  // The 100 seconds allow for the time that passes between the EXPIRE and this TTL.
  EXPECT_GT(*ttl, int64_t{99999999999} - 100);
  // A client's PEXPIREAT keeps the 13-digit rule.
  EXPECT_EQ(Run({"PEXPIREAT", "far", "123"}),
            "-ERR invalid expire time in set.\r\n");
}

// NX, XX, GT and LT: by the rules of the common RESP servers, replies
// included (redis-server 7.0's, recorded); a request naming none of them
// keeps its old reply.
TEST_P(ExpiryCommandsTest, ConditionRefusals) {
  // NX clashes with each of the other three, in either order and any case. When GT, LT and NX all
  // appear, this message wins over the one for GT and LT.
  const char* kNx =
      "-ERR NX and XX, GT or LT options at the same time are not "
      "compatible\r\n";
  const char* kGtLt =
      "-ERR GT and LT options at the same time are not compatible\r\n";
  // With a condition word the number is read strictly: "+100" and "0100" are refused too.
  const char* kNotInteger = "-ERR value is not an integer or out of range\r\n";
  ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
  TakeLog();
  struct Case {
    Words request;
    std::string reply;
  };
  // Refusals are ranked: an unknown option comes before a clash of options, a clash before a bad
  // number, and a bad number before the lookup of the key. Line breaks in an echoed option become
  // spaces, so the error stays one RESP line. The range errors are overflows of 64-bit
  // milliseconds: 9223372036854776 seconds are 9223372036854776000 ms, 193 above the maximum.
  const Case cases[] = {
      {{"EXPIRE", "k", "100", "NX", "XX"}, kNx},
      {{"EXPIRE", "k", "100", "NX", "GT"}, kNx},
      {{"EXPIRE", "k", "100", "nx", "lt"}, kNx},
      {{"EXPIRE", "k", "100", "XX", "NX"}, kNx},
      {{"EXPIRE", "k", "100", "GT", "LT", "NX"}, kNx},
      {{"EXPIRE", "k", "100", "GT", "NX", "LT"}, kNx},
      {{"EXPIRE", "k", "100", "GT", "LT"}, kGtLt},
      {{"EXPIRE", "k", "100", "LT", "GT"}, kGtLt},
      {{"EXPIRE", "k", "abc", "GT", "LT"}, kGtLt},
      {{"EXPIRE", "k", "abc", "NX", "XX"}, kNx},
      {{"EXPIRE", "k", "100", "XX", "FOO"}, "-ERR Unsupported option FOO\r\n"},
      {{"EXPIRE", "k", "100", "NX", "XX", "FOO"},
       "-ERR Unsupported option FOO\r\n"},
      {{"PEXPIRE", "k", "100", "NX", "foo"}, "-ERR Unsupported option foo\r\n"},
      {{"EXPIREAT", "k", "100", "NX", "a\r\nb"},
       "-ERR Unsupported option a  b\r\n"},
      {{"EXPIRE", "k", "100", "NX", ""}, "-ERR Unsupported option \r\n"},
      {{"EXPIRE", "missing", "100", "GT", "FOO"},
       "-ERR Unsupported option FOO\r\n"},
      {{"EXPIRE", "k", "100", "NX", nullopt}, "-ERR parameter not expect.\r\n"},
      {{"EXPIRE", "k", "abc", "NX"}, kNotInteger},
      {{"EXPIRE", "missing", "abc", "NX"}, kNotInteger},
      {{"EXPIRE", "k", "+100", "GT"}, kNotInteger},
      {{"EXPIRE", "k", "0100", "GT"}, kNotInteger},
      {{"EXPIREAT", "k", "abc", "NX"}, kNotInteger},
      {{"EXPIRE", "k", "9223372036854775807", "GT"},
       "-ERR invalid expire time in 'expire' command\r\n"},
      {{"EXPIRE", "k", "-9223372036854775808", "LT"},
       "-ERR invalid expire time in 'expire' command\r\n"},
      {{"PEXPIRE", "k", "9223372036854775807", "GT"},
       "-ERR invalid expire time in 'pexpire' command\r\n"},
      {{"EXPIREAT", "k", "9223372036854775807", "NX"},
       "-ERR invalid expire time in 'expireat' command\r\n"},
      {{"EXPIREAT", "k", "9223372036854776", "GT"},
       "-ERR invalid expire time in 'expireat' command\r\n"},
      // No condition among the words: the old count refusal.
      {{"EXPIRE", "k", "100", "FOO"}, "-ERR wrong number of arguments.\r\n"},
      {{"EXPIRE", "k", "1", "2"}, "-ERR wrong number of arguments.\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  EXPECT_EQ(Run({"TTL", "k"}), ":-1\r\n");
}

// A key without expiry counts as never expiring: GT never passes for it,
// LT always. Each change is logged as its absolute time.
TEST_P(ExpiryCommandsTest, Conditions) {
  // The key starts without an expiry, which the first steps need: XX finds none to replace, and GT
  // cannot exceed one that never comes.
  ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
  // Each step depends on the expiry the steps before it left, so moving one changes later replies.
  // The expiry climbs from 100 to 400 seconds, then XX with LT brings it back to 100; combined
  // conditions must all hold. GT and LT are strict: 4102444800000 with LT fails against the same
  // time. Near the top of the range, 9223372036854775 seconds still fit as milliseconds and lie
  // 807 ms below the maximum stored just before.
  RunSteps({
      {{"EXPIRE", "k", "200", "XX"}, ":0\r\n"},
      {{"EXPIRE", "k", "200", "GT"}, ":0\r\n"},
      {{"EXPIRE", "k", "100", "NX"}, ":1\r\n", {}, 100000},
      {{"EXPIRE", "k", "200", "NX"}, ":0\r\n"},
      {{"EXPIRE", "k", "200", "NX", "NX"}, ":0\r\n"},
      {{"EXPIRE", "k", "200", "XX"}, ":1\r\n", {}, 200000},
      {{"EXPIRE", "k", "100", "GT"}, ":0\r\n"},
      {{"EXPIRE", "k", "300", "gt"}, ":1\r\n", {}, 300000},
      {{"EXPIRE", "k", "400", "GT", "GT"}, ":1\r\n", {}, 400000},
      {{"EXPIRE", "k", "500", "LT"}, ":0\r\n"},
      {{"EXPIRE", "k", "100", "XX", "GT"}, ":0\r\n"},
      {{"PEXPIRE", "k", "100000", "XX", "LT"}, ":1\r\n", {}, 100000},
      {{"EXPIRE", "k", "-1", "GT"}, ":0\r\n"},
      {{"PERSIST", "k"}, ":1\r\n", {Encoded({"PERSIST", "k"})}},
      {{"EXPIRE", "k", "200", "LT"}, ":1\r\n", {}, 200000},
      {{"PERSIST", "k"}, ":1\r\n", {Encoded({"PERSIST", "k"})}},
      {{"EXPIREAT", "k", "4102444800", "GT"}, ":0\r\n"},
      {{"EXPIREAT", "k", "4102444800", "NX"},
       ":1\r\n",
       {ExpiryRecord("k", 4102444800000)}},
      {{"PEXPIREAT", "k", "4102444800000", "LT"}, ":0\r\n"},
      {{"PEXPIREAT", "k", "4102444700000", "LT"},
       ":1\r\n",
       {ExpiryRecord("k", 4102444700000)}},
      {{"PEXPIREAT", "k", "9223372036854775807", "GT"},
       ":1\r\n",
       {ExpiryRecord("k", 9223372036854775807)}},
      {{"EXPIREAT", "k", "9223372036854775", "LT"},
       ":1\r\n",
       {ExpiryRecord("k", 9223372036854775000)}},
      {{"EXPIRE", "missing", "100", "NX"}, ":0\r\n"},
      {{"EXPIRE", "missing", "100", "LT"}, ":0\r\n"},
  });
}

// A time already due removes the key when its condition passes; the record
// carries a time of 1 or later, since 0 would mean no expiry.
TEST_P(ExpiryCommandsTest, DueTimesWithConditions) {
  struct Case {
    std::optional<std::string> ex;  // the key's expiry in seconds, if any
    Words request;
    std::string reply;
    // When true, the key must be gone and exactly one PEXPIREAT record logged; when false, the key
    // stays and the log is empty.
    bool removed;
  };
  // With a condition, EXPIREAT 0 deletes the key, whereas the ten zeros without one in
  // AbsoluteTimes remove its expiry. The lowest 64-bit number is valid for PEXPIRE, since adding
  // the current time cannot overflow; for EXPIRE the limit is -9223372036854775, because seconds
  // are multiplied by 1000.
  const Case cases[] = {
      {"100", {"EXPIRE", "k", "-1", "LT"}, ":1\r\n", true},
      {nullopt, {"EXPIRE", "k", "-1", "NX"}, ":1\r\n", true},
      {"100", {"EXPIRE", "k", "-1", "XX"}, ":1\r\n", true},
      {"100", {"EXPIRE", "k", "-1", "GT"}, ":0\r\n", false},
      {nullopt, {"EXPIRE", "k", "-1", "GT"}, ":0\r\n", false},
      {"100", {"EXPIRE", "k", "0", "NX"}, ":0\r\n", false},
      {nullopt, {"EXPIREAT", "k", "0", "NX"}, ":1\r\n", true},
      {"100", {"EXPIREAT", "k", "1", "LT"}, ":1\r\n", true},
      {"100", {"PEXPIRE", "k", "-9223372036854775808", "LT"}, ":1\r\n", true},
      {"100", {"PEXPIRE", "k", "-9223372036854775808", "GT"}, ":0\r\n", false},
      {"100", {"EXPIRE", "k", "-9223372036854775", "LT"}, ":1\r\n", true},
  };
  for (const Case& c : cases) {
    if (c.ex) {
      ASSERT_EQ(Run({"SET", "k", "v", "EX", *c.ex}), "+OK\r\n");
    } else {
      // The plain SET must also clear an expiry left by a refused case: the EXPIREAT 0 NX case
      // follows one in which the key kept its 100 seconds, and NX would refuse it otherwise.
      ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
    }
    TakeLog();
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_EQ(Run({"EXISTS", "k"}), c.removed ? ":0\r\n" : ":1\r\n")
        << Encoded(c.request);
    // The log is taken after EXISTS, so the count also shows that EXISTS added no record.
    const std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), c.removed ? 1u : 0u) << Encoded(c.request);
    if (c.removed) {
      const std::optional<int64_t> time = ExpiryRecordTime(log[0], "k");
      ASSERT_TRUE(time.has_value()) << log[0];
      // Requests such as PEXPIRE with the lowest number ask for a time far below zero; the record
      // must still carry at least 1 and, by the next check, a time that has passed.
      EXPECT_GE(*time, 1) << Encoded(c.request);
      EXPECT_LE(*time, NowMs()) << Encoded(c.request);
    }
  }
}

}  // namespace
}  // namespace commands_test
