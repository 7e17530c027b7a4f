// SET, SETNX and GET through the executor, against the shared database.
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

using std::nullopt;

// Adds nothing to its base. It gives these tests a suite name of their own, which the
// instantiation below needs.
class ValueCommandsTest : public ShardedExecutorTest {};

// A TEST_P body runs just for instantiated parameters, so without this line none of the tests
// below would execute.
INSTANTIATE_SHARDED_SUITE(ValueCommandsTest);

// Malformed requests are refused before the store is touched: nothing is
// stored and nothing logged.
TEST_P(ValueCommandsTest, RefusesMalformedRequests) {
  // In the table below, SET requests of three to six words get this reply for a bad or null word.
  // Two words or seven get the argument count reply instead, whatever the words are.
  const char* kParam = "-ERR parameter not expect.\r\n";
  const char* kArgs = "-ERR wrong number of arguments.\r\n";
  const char* kTime = "-ERR invalid expire time in set.\r\n";
  struct Case {
    // An element may be nullopt, which stands for a null in the request and differs from an empty
    // string.
    Words request;
    const char* reply;
  };
  // The four kTime rows are refused for times of 3 or 11 characters after EXAT and 3 or 14 after
  // PXAT. ExpiryAlreadyDue below has 10 and 13 characters accepted in the same five-word form,
  // even for times long past, so there the length of the text matters and not whether the time is
  // due.
  const Case cases[] = {
      {{"SET", "k"}, kArgs},
      {{"SET", "k", "v", "NX", "EX", "10", "x"}, kArgs},
      {{"SET", "k", nullopt}, kParam},
      {{"SET", "k", "v", "EX"}, kParam},
      {{"SET", "k", "v", "FOO"}, kParam},
      {{"SET", "k", "v", nullopt}, kParam},
      {{"SET", "k", "v", "EX", "10", "FOO"}, kParam},
      {{"SET", "k", "v", "FOO", "EX", "10"}, kParam},
      {{"SET", "k", "v", "NX", "XX"}, kParam},
      {{"SET", "k", "v", "EX", nullopt}, kParam},
      {{"SET", "k", "v", nullopt, "10"}, kParam},
      {{"SET", "k", "v", "NX", nullopt, "10"}, kParam},
      {{"SET", "k", "v", "NX", "EX", nullopt}, kParam},
      {{"SET", "k", "v", "EX", "10", nullopt}, kParam},
      {{"SET", "k", "v", "EX", "10", "EX"}, kParam},
      {{"SET", "k", "v", "EXAT", "123"}, kTime},
      {{"SET", "k", "v", "EXAT", "17000000000"}, kTime},
      {{"SET", "k", "v", "PXAT", "123"}, kTime},
      {{"SET", "k", "v", "pxat", "17000000000000"}, kTime},
      {{"SETNX", "k"}, kArgs},
      {{"SETNX", "k", "v", "x"}, kArgs},
      {{"SETNX", "k", nullopt}, kParam},
      {{"GET", "k", "x"}, kArgs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    // Checked inside the loop so that a stray record is reported with the request that wrote it.
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  // The requests in the table all name k, so one read at the end shows that none of them stored
  // it.
  EXPECT_EQ(Run({"GET", "k"}), "$-1\r\n");
}

// Options and command names are matched without regard to case, but the log keeps the spelling the
// client sent. SETNX answers like SET with NX, "+OK" or a null, and not with an integer.
TEST_P(ValueCommandsTest, WriteModes) {
  // A step is a request, its reply and the records it must log; a step without records expects
  // none. The steps share one store, so their order matters: "NX" on k is refused because the
  // first step created it.
  RunSteps({
      {{"SET", "k", "v"}, "+OK\r\n", {Encoded({"SET", "k", "v"})}},
      {{"SET", "k", "w", "NX"}, "$-1\r\n"},
      {{"GET", "k"}, "$1\r\nv\r\n"},
      {{"SET", "k", "w", "xx"}, "+OK\r\n", {Encoded({"SET", "k", "w", "xx"})}},
      {{"get", "k"}, "$1\r\nw\r\n"},
      {{"SET", "m", "v", "XX"}, "$-1\r\n"},
      {{"GET", "m"}, "$-1\r\n"},
      {{"SET", "m", "v", "nx"}, "+OK\r\n", {Encoded({"SET", "m", "v", "nx"})}},
      {{"SETNX", "n", "v"}, "+OK\r\n", {Encoded({"SETNX", "n", "v"})}},
      {{"SETNX", "n", "w"}, "$-1\r\n"},
      {{"GET", "n"}, "$1\r\nv\r\n"},
      {{"GET", "missing"}, "$-1\r\n"},
  });
}

TEST_P(ValueCommandsTest, ValuesKeepEveryByte) {
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and hold just "a". The CRLF inside checks that values are read by their length and not up
  // to a line end.
  const std::string binary("a\0b\r\n", 5);
  const std::string large(5000, 'x');
  // The empty value must come back as "$0\r\n\r\n", a present key, and not as the null of a
  // missing one.
  RunSteps({
      {{"SET", "z", binary}, "+OK\r\n", {Encoded({"SET", "z", binary})}},
      {{"GET", "z"}, "$5\r\n" + binary + "\r\n"},
      {{"SET", "e", ""}, "+OK\r\n", {Encoded({"SET", "e", ""})}},
      {{"GET", "e"}, "$0\r\n\r\n"},
      {{"SET", "big", large}, "+OK\r\n", {Encoded({"SET", "big", large})}},
      {{"GET", "big"}, "$5000\r\n" + large + "\r\n"},
  });
}

// Absolute expiries in the future are stored, and logged as the request
// followed by the PEXPIREAT record.
TEST_P(ValueCommandsTest, AbsoluteExpiryInTheFuture) {
  const int64_t atMs = NowMs() + 100000;
  // Whole seconds drop the milliseconds, so this can lie up to 999 ms before atMs. With a clock of
  // 1700000000999, atMs is 1700000100999 and atSeconds * 1000 is 1700000100000, which is why the
  // two are checked separately.
  const int64_t atSeconds = NowMs() / 1000 + 100;
  const std::string ms = std::to_string(atMs);
  const std::string seconds = std::to_string(atSeconds);
  // PXAT and EXAT requests already carry an absolute time, yet a PEXPIREAT record in milliseconds
  // still follows them. The refused "nx" step logs neither record.
  RunSteps({
      {{"SET", "a", "v", "PXAT", ms},
       "+OK\r\n",
       {Encoded({"SET", "a", "v", "PXAT", ms}), ExpiryRecord("a", atMs)}},
      {{"SET", "b", "v", "exat", seconds},
       "+OK\r\n",
       {Encoded({"SET", "b", "v", "exat", seconds}),
        ExpiryRecord("b", atSeconds * 1000)}},
      {{"GET", "a"}, "$1\r\nv\r\n"},
      {{"SET", "a", "w", "pxat", ms, "nx"}, "$-1\r\n"},
      {{"SET", "c", "w", "NX", "PXAT", ms},
       "+OK\r\n",
       {Encoded({"SET", "c", "w", "NX", "PXAT", ms}), ExpiryRecord("c", atMs)}},
  });
  // Rows hold their expiry in milliseconds whichever unit the request used.
  EXPECT_EQ(RowExpiry(0, "a"), atMs);
  EXPECT_EQ(RowExpiry(0, "b"), atSeconds * 1000);
  // A plain SET drops the expiry.
  EXPECT_EQ(Run({"SET", "a", "v"}), "+OK\r\n");
  // Zero means a row without an expiry; a row that does not exist reads as nullopt.
  EXPECT_EQ(RowExpiry(0, "a"), 0);
}

// An expiry already due acts as a write that expires at once.
TEST_P(ValueCommandsTest, ExpiryAlreadyDue) {
  // The zeros pad the time to 13 characters, and the EXAT time below to 10, because a shorter text
  // such as "123" is refused in this five-word form. The value is still 1, as the expected
  // ExpiryRecord("k", 1) shows.
  const Words pastPx = {"SET", "k", "v", "PXAT", "0000000000001"};
  const Words negative = {"SET", "k", "v", "EXAT", "-000000001"};
  // A due time still obeys the write mode: on a missing key XX answers null, while plain and NX
  // requests answer "+OK" although nothing remains to read.
  RunSteps({
      // Missing key: nothing stored, nothing logged.
      {pastPx, "+OK\r\n"},
      {{"GET", "k"}, "$-1\r\n"},
      {{"SET", "k", "v", "XX", "PX", "0"}, "$-1\r\n"},
      {{"SET", "k", "v", "NX", "EXAT", "123"}, "+OK\r\n"},
      {{"GET", "k"}, "$-1\r\n"},
      // Present key: NX refuses, plain and XX delete.
      {{"SET", "k", "v"}, "+OK\r\n", {Encoded({"SET", "k", "v"})}},
      {{"SET", "k", "w", "NX", "EXAT", "123"}, "$-1\r\n"},
      {{"GET", "k"}, "$1\r\nv\r\n"},
      {pastPx, "+OK\r\n", {Encoded(pastPx), ExpiryRecord("k", 1)}},
      {{"GET", "k"}, "$-1\r\n"},
      {{"SET", "k", "v"}, "+OK\r\n", {Encoded({"SET", "k", "v"})}},
      // A negative time is never above 0: no PEXPIREAT record.
      {negative, "+OK\r\n", {Encoded(negative)}},
      {{"EXISTS", "k"}, ":0\r\n"},
  });
}

// The exact expiry depends on when the executor reads the clock, so the test brackets it between
// two readings of its own.
TEST_P(ValueCommandsTest, RelativeExpiryIsLoggedAsAbsoluteTime) {
  // Each form asks for 10000 ms, so one pair of bounds serves them all.
  const Words forms[] = {
      {"SET", "k", "v", "EX", "10"},
      {"SET", "k", "v", "ex", "10", "nx"},
      {"SET", "k", "v", "NX", "EX", "10"},
      {"SET", "k", "v", "px", "10000", "XX"},
  };
  for (const Words& form : forms) {
    // NX needs the key to be missing, the other forms need or allow it to be present. The size
    // test must come first, since form[5] does not exist in the five-word form. The spelling and
    // position are matched exactly, so a new form with NX written otherwise needs this condition
    // extended.
    if (form.size() == 6 && (*form[3] == "NX" || *form[5] == "nx")) {
      Run({"DEL", "k"});
    } else {
      Run({"SET", "k", "old"});
    }
    // Throws away the records of the setup request, which would otherwise be counted below.
    TakeLog();
    const int64_t before = NowMs();
    EXPECT_EQ(Run(form), "+OK\r\n") << Encoded(form);
    const int64_t after = NowMs();
    const std::vector<std::string> log = TakeLog();
    // Has to be an ASSERT, because the lines below index both entries.
    ASSERT_EQ(log.size(), 2u) << Encoded(form);
    EXPECT_EQ(log[0], Encoded(form));
    const std::optional<int64_t> logged = ExpiryRecordTime(log[1], "k");
    ASSERT_TRUE(logged.has_value()) << log[1];
    // If before is 1000 and after is 1003, the logged time must lie from 11000 to 11003.
    EXPECT_GE(*logged, before + 10000);
    EXPECT_LE(*logged, after + 10000);
    // The row and the record must hold the same instant, not two separate clock readings, or a
    // replay would end with a different expiry than the clients had.
    EXPECT_EQ(RowExpiry(0, "k"), logged);
    EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
  }
}

// On a present key the request is logged with a PEXPIREAT that is already due, so a replay removes
// the key as well.
TEST_P(ValueCommandsTest, RelativeExpiryOfZeroOrLessDeletes) {
  for (const char* option : {"PX", "EX"}) {
    for (const char* amount : {"0", "-1"}) {
      const Words request = {"SET", "k", "v", option, amount};
      // Each round starts with the key present, since the round before it ended with the key gone.
      EXPECT_EQ(Run({"SET", "k", "old"}), "+OK\r\n");
      TakeLog();
      const int64_t before = NowMs();
      EXPECT_EQ(Run(request), "+OK\r\n") << Encoded(request);
      const int64_t after = NowMs();
      EXPECT_EQ(Run({"GET", "k"}), "$-1\r\n");
      const std::vector<std::string> log = TakeLog();
      ASSERT_EQ(log.size(), 2u) << Encoded(request);
      EXPECT_EQ(log[0], Encoded(request));
      const bool seconds = std::string(option) == "EX";
      // How far the logged time lies from the clock, in milliseconds: "EX" with "-1" gives -1000,
      // "PX" with "-1" gives -1, and "0" gives 0 for both.
      const int64_t shift = amount[0] == '-' ? (seconds ? -1000 : -1) : 0;
      const std::optional<int64_t> logged = ExpiryRecordTime(log[1], "k");
      ASSERT_TRUE(logged.has_value()) << log[1];
      EXPECT_GE(*logged, before + shift);
      EXPECT_LE(*logged, after + shift);
      // On a missing key the same request changes nothing.
      EXPECT_EQ(Run(request), "+OK\r\n");
      EXPECT_TRUE(TakeLog().empty());
    }
  }
}

// A row whose expiry passed but which nobody removed yet is absent: NX and
// SETNX take it, XX does not see it.
TEST_P(ValueCommandsTest, ExpiredRowStillPresent) {
  // Ten seconds back, so the rows count as expired however fast the test runs.
  const int64_t past = NowMs() - 10000;
  PutRow(0, "old", "x", past);
  RunSteps(
      {{{"SETNX", "old", "y"}, "+OK\r\n", {Encoded({"SETNX", "old", "y"})}},
       {{"GET", "old"}, "$1\r\ny\r\n"}});
  // The new value must not inherit the expiry of the row it replaced, or it would be gone at once.
  EXPECT_EQ(RowExpiry(0, "old"), 0);
  PutRow(0, "nx", "x", past);
  RunSteps({{{"SET", "nx", "y", "NX"},
             "+OK\r\n",
             {Encoded({"SET", "nx", "y", "NX"})}}});
  PutRow(0, "stale", "x", past);
  RunSteps({{{"SET", "stale", "new", "XX"}, "$-1\r\n"},
            {{"GET", "stale"}, "$-1\r\n"}});
  // nullopt rather than 0: after the refused XX and the GET the stale row itself is gone, not
  // merely hidden.
  EXPECT_EQ(RowExpiry(0, "stale"), std::nullopt);
}

// SELECT records nothing; the records go with the selected database.
TEST_P(ValueCommandsTest, KeysBelongToTheSelectedDatabase) {
  // Both databases hold a key k at the end. Reading "three" after "zero" was written shows that
  // the later write did not reach database 3.
  RunSteps({
      {{"SELECT", "3"}, "+OK\r\n"},
      {{"SET", "k", "three"}, "+OK\r\n", {Encoded({"SET", "k", "three"})}},
      {{"SELECT", "0"}, "+OK\r\n"},
      {{"GET", "k"}, "$-1\r\n"},
      {{"SET", "k", "zero"}, "+OK\r\n", {Encoded({"SET", "k", "zero"})}},
      {{"SELECT", "3"}, "+OK\r\n"},
      {{"GET", "k"}, "$5\r\nthree\r\n"},
  });
}

// SET's GET and KEEPTTL: read by the rules of the common RESP servers,
// replies included (redis-server 7.0's, recorded); a request without them
// keeps the replies above.
TEST_P(ValueCommandsTest, LaterOptionsRefusals) {
  // GET or KEEPTTL given as an option, wherever it stands, switches the request to these replies.
  // The last rows show the older ones, where "GET" after EX is read as the time.
  const char* kSyntax = "-ERR syntax error\r\n";
  // For times that are not plain decimal numbers: "abc", but also "+5" and "05".
  const char* kNotInteger = "-ERR value is not an integer or out of range\r\n";
  // For zero, negative and overflowing times. EXAT 9223372036854776 becomes 9223372036854776000
  // ms, 193 above the largest 64-bit integer, and the PX amount overflows once the current time is
  // added.
  const char* kInvalid = "-ERR invalid expire time in 'set' command\r\n";
  // Gives the refusals something to damage: the read at the end must still find "old".
  ASSERT_EQ(Run({"SET", "k", "old"}), "+OK\r\n");
  TakeLog();
  struct Case {
    Words request;
    const char* reply;
  };
  // The options are checked as a whole before the time is parsed, so "EX abc FOO" is a syntax
  // error while "EX abc" alone is not an integer.
  const Case cases[] = {
      {{"SET", "k", "w", "KEEPTTL", "EX", "10"}, kSyntax},
      {{"SET", "k", "w", "EX", "10", "KEEPTTL"}, kSyntax},
      {{"SET", "k", "w", "PX", "100", "KEEPTTL"}, kSyntax},
      {{"SET", "k", "w", "GET", "EX"}, kSyntax},
      {{"SET", "k", "w", "GET", "FOO"}, kSyntax},
      {{"SET", "k", "w", "KEEPTTL", "FOO"}, kSyntax},
      {{"SET", "k", "w", "GET", "EX", "abc", "FOO"}, kSyntax},
      {{"SET", "k", "w", "GET", "EX", "10", "PERSIST"}, kSyntax},
      {{"SET", "k", "w", "GET", "PERSIST"}, kSyntax},
      {{"SET", "k", "w", "GET", "x", "y", "z", "w"}, kSyntax},
      {{"SET", "k", "w", "NX", "XX", "GET"}, kSyntax},
      {{"SET", "k", "w", "GET", "NX", "XX"}, kSyntax},
      {{"SET", "k", "w", "NX", "GET", "XX"}, kSyntax},
      {{"SET", "k", "w", "XX", "EX", "10", "GET", "KEEPTTL"}, kSyntax},
      {{"SET", "k", "w", "GET", "EX", "10", "PX", "10"}, kSyntax},
      {{"SET", "k", "w", "FOO", "GET"}, kSyntax},
      {{"SET", "k", "w", "GET", "EX", "abc"}, kNotInteger},
      {{"SET", "k", "w", "EX", "+5", "GET"}, kNotInteger},
      {{"SET", "k", "w", "EX", "05", "GET"}, kNotInteger},
      {{"SET", "k", "w", "GET", "EX", "0"}, kInvalid},
      {{"SET", "k", "w", "EXAT", "0", "GET"}, kInvalid},
      {{"SET", "k", "w", "EXAT", "-5", "GET"}, kInvalid},
      {{"SET", "k", "w", "PXAT", "0", "GET"}, kInvalid},
      {{"SET", "k", "w", "EXAT", "9223372036854776", "GET"}, kInvalid},
      {{"SET", "k", "w", "PX", "9223372036854775807", "GET"}, kInvalid},
      {{"SET", "k", "w", "GET", nullopt}, "-ERR parameter not expect.\r\n"},
      // An EX's time is no option: without GET or KEEPTTL elsewhere, the
      // request keeps its old reply.
      {{"SET", "k", "w", "EX", "GET"}, "-ERR invalid expire time in set.\r\n"},
      {{"SET", "k", "w", "NX", "NX"}, "-ERR parameter not expect.\r\n"},
      {{"SET", "k", "w", "EX", "10", "EX", "20"},
       "-ERR wrong number of arguments.\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  EXPECT_EQ(Run({"GET", "k"}), "$3\r\nold\r\n");
}

// The record is a plain SET without GET, NX or XX: the condition has been decided by then, and a
// replay needs just the result.
TEST_P(ValueCommandsTest, GetAnswersTheOldValue) {
  const Words first = {"SET", "k", "v", "GET"};
  // The number that ends some steps is the expected expiry in milliseconds from now: EX 100 gives
  // 100000. A repeated EX is accepted here and the last one counts, so "EX 10 EX 20" gives 20000.
  // A time already due is logged as a DEL, and on a missing key as nothing.
  RunSteps({
      {first, "$-1\r\n", {Encoded({"SET", "k", "v"})}},
      {{"SET", "k", "w", "get"}, "$1\r\nv\r\n", {Encoded({"SET", "k", "w"})}},
      {{"SET", "k", "w", "GET", "GET"},
       "$1\r\nw\r\n",
       {Encoded({"SET", "k", "w"})}},
      // NX with GET: the old value, and nothing written.
      {{"SET", "k", "x", "NX", "GET"}, "$1\r\nw\r\n"},
      {{"GET", "k"}, "$1\r\nw\r\n"},
      {{"SET", "n", "x", "NX", "GET"}, "$-1\r\n", {Encoded({"SET", "n", "x"})}},
      {{"SET", "k", "y", "XX", "GET"},
       "$1\r\nw\r\n",
       {Encoded({"SET", "k", "y"})}},
      {{"SET", "m", "y", "XX", "GET"}, "$-1\r\n"},
      {{"EXISTS", "m"}, ":0\r\n"},
      {{"SET", "k", "z", "GET", "EX", "100", "XX"},
       "$1\r\ny\r\n",
       {Encoded({"SET", "k", "z"})},
       100000},
      {{"SET", "k", "z", "GET", "EX", "10", "EX", "20"},
       "$1\r\nz\r\n",
       {Encoded({"SET", "k", "z"})},
       20000},
      // A time already due removes the key, which GET still answers.
      {{"SET", "k", "q", "GET", "EXAT", "1"},
       "$1\r\nz\r\n",
       {Encoded({"DEL", "k"})}},
      {{"EXISTS", "k"}, ":0\r\n"},
      {{"SET", "k", "q", "GET", "PXAT", "1"}, "$-1\r\n"},
      {{"SET", "n", "q", "NX", "GET", "PXAT", "1"}, "$1\r\nx\r\n"},
      {{"GET", "n"}, "$1\r\nx\r\n"},
  });
  // The old value is returned with its byte count, so the zero byte and the CRLF inside must
  // survive the reply too.
  const std::string binary("a\0b\r\n", 5);
  RunSteps({{{"SET", "b", binary}, "+OK\r\n", {Encoded({"SET", "b", binary})}},
            {{"SET", "b", "c", "GET"},
             "$5\r\n" + binary + "\r\n",
             {Encoded({"SET", "b", "c"})}}});
}

// KEEPTTL keeps the expiry of a live row; the write is logged as a plain
// SET and the PEXPIREAT of the expiry it kept.
TEST_P(ValueCommandsTest, KeepTtl) {
  // An absolute time can be compared exactly in the records and the row, where a relative one
  // would need bounds.
  const int64_t at = NowMs() + 100000;
  ASSERT_EQ(Run({"SET", "k", "v", "PXAT", std::to_string(at)}), "+OK\r\n");
  // Without the second record a replayed plain SET would drop the expiry. For p, which had no
  // expiry, the SET stands alone and TTL answers -1.
  RunSteps({
      {{"SET", "k", "w", "KEEPTTL"},
       "+OK\r\n",
       {Encoded({"SET", "k", "w"}), ExpiryRecord("k", at)}},
      {{"SET", "k", "x", "keepttl", "KEEPTTL", "XX", "GET"},
       "$1\r\nw\r\n",
       {Encoded({"SET", "k", "x"}), ExpiryRecord("k", at)}},
      {{"SET", "k", "y", "KEEPTTL", "NX", "GET"}, "$1\r\nx\r\n"},
      {{"SET", "p", "v", "KEEPTTL"}, "+OK\r\n", {Encoded({"SET", "p", "v"})}},
      {{"TTL", "p"}, ":-1\r\n"},
  });
  // Two rewrites and one refused write later, the time is still the original one and has not been
  // restarted.
  EXPECT_EQ(RowExpiry(0, "k"), at);
  // A row whose time passed has none to keep.
  PutRow(0, "old", "x", NowMs() - 10000);
  RunSteps({{{"SET", "old", "new", "KEEPTTL", "GET"},
             "$-1\r\n",
             {Encoded({"SET", "old", "new"})}}});
  EXPECT_EQ(RowExpiry(0, "old"), 0);
}

// Under RESP3 a null is "_\r\n" instead of "$-1\r\n", while a present value keeps its "$" form.
TEST_P(ValueCommandsTest, GetOnProtocol3) {
  // "%7" opens a RESP3 map of seven pairs. An ASSERT, because without the switch the null replies
  // below would come in the older form.
  ASSERT_EQ(Run({"HELLO", "3"}).substr(0, 3), "%7\r");
  RunSteps({{{"SET", "k", "v", "GET"}, "_\r\n", {Encoded({"SET", "k", "v"})}},
            {{"SET", "m", "v", "XX", "GET"}, "_\r\n"},
            {{"SET", "k", "w", "NX", "GET"}, "$1\r\nv\r\n"}});
}

}  // namespace
}  // namespace commands_test
