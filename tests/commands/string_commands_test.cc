// SETEX, PSETEX, GETSET, GETDEL, GETEX, APPEND, STRLEN, GETRANGE and
// SETRANGE through the executor. The replies are those redis-server 7.0
// gave to the same requests, but for the checks every command shares
// (argument counts, keys, nil arguments), which keep Brindled's.
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"
#include "tests/support/resp_request.h"

namespace commands_test {
namespace {

using std::nullopt;

// Replies are compared as raw bytes, so these constants carry their line ends.
constexpr char kOk[] = "+OK\r\n";
constexpr char kNil[] = "$-1\r\n";
// A value that exists and is empty, as against kNil, which is no value at all; several tests below
// turn on the difference.
constexpr char kEmpty[] = "$0\r\n\r\n";
// Too few or too many arguments. kParam is for the right number with a nil among them.
constexpr char kArgs[] = "-ERR wrong number of arguments.\r\n";
constexpr char kParam[] = "-ERR parameter not expect.\r\n";
constexpr char kNotInteger[] =
    "-ERR value is not an integer or out of range\r\n";
constexpr char kSyntax[] = "-ERR syntax error\r\n";
constexpr char kTooLong[] =
    "-ERR string exceeds maximum allowed size (proto-max-bulk-len)\r\n";

using brindled::NowMs;
using brindled::testing::EncodeBulk;

// The command is named in lower case whatever the request used, so callers pass setex, not SETEX.
std::string InvalidTime(const std::string& command) {
  std::string reply("-ERR invalid expire time in '");
  return reply.append(command).append("' command\r\n");
}

// Adds nothing, but gives these tests a suite name of their own, which the line below
// instantiates.
class StringCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(StringCommandsTest);

// Refused before the store changes: nothing stored, nothing logged.
TEST_P(StringCommandsTest, RefusesMalformedRequests) {
  // A value without expiry, which the cases aim at and the checks after the loop read again.
  ASSERT_EQ(Run({"SET", "k", "abcd"}), kOk);
  TakeLog();
  struct Case {
    Words request;
    std::string reply;
  };
  // Some cases pin the order of checks. GETEX settles its syntax before it reads a number, so EX
  // abc PERSIST is a syntax error, even on a missing key. 9223372036854775 seconds still fit as
  // milliseconds, with 807 to spare, but not once the present time is added, hence the invalid
  // time; 9223372036854775808 is no 64-bit integer at all. Numbers must be in their plain form: no
  // sign +, leading zero or space. SETRANGE is measured by where it would end: 536870911 + 2 is
  // one byte over 512 MiB. A negative offset is refused even with nothing to write.
  const Case cases[] = {
      {{"SETEX", "k", "10"}, kArgs},
      {{"SETEX", "k", "10", "v", "x"}, kArgs},
      {{"PSETEX", "k", "10"}, kArgs},
      {{"GETSET", "k"}, kArgs},
      {{"GETSET", "k", "a", "b"}, kArgs},
      {{"GETDEL", "k", "x"}, kArgs},
      {{"GETEX"}, kArgs},
      {{"APPEND", "k"}, kArgs},
      {{"STRLEN", "k", "x"}, kArgs},
      {{"GETRANGE", "k", "0"}, kArgs},
      {{"SETRANGE", "k", "1"}, kArgs},
      {{"SETEX", "k", nullopt, "v"}, kParam},
      {{"SETEX", "k", "10", nullopt}, kParam},
      {{"GETSET", "k", nullopt}, kParam},
      {{"GETEX", "k", nullopt}, kParam},
      {{"GETEX", "k", "EX", nullopt}, kParam},
      {{"APPEND", "k", nullopt}, kParam},
      {{"GETRANGE", "k", nullopt, "1"}, kParam},
      {{"SETRANGE", "k", "0", nullopt}, kParam},
      {{"SETEX", std::string(129, 'k'), "10", "v"},
       "-ERR key length too long > 128.\r\n"},
      {{"SETEX", "k", "0", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "-1", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "9223372036854775807", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "9223372036854775", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "-9223372036854775808", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "9223372036854775808", "v"}, kNotInteger},
      {{"SETEX", "k", "abc", "v"}, kNotInteger},
      {{"SETEX", "k", "10s", "v"}, kNotInteger},
      {{"SETEX", "k", " 10", "v"}, kNotInteger},
      {{"SETEX", "k", "+10", "v"}, kNotInteger},
      {{"SETEX", "k", "010", "v"}, kNotInteger},
      {{"SETEX", "k", "1.5", "v"}, kNotInteger},
      {{"SETEX", "k", "", "v"}, kNotInteger},
      {{"PSETEX", "k", "0", "v"}, InvalidTime("psetex")},
      {{"PSETEX", "k", "-5", "v"}, InvalidTime("psetex")},
      {{"PSETEX", "k", "9223372036854775807", "v"}, InvalidTime("psetex")},
      {{"PSETEX", "k", "abc", "v"}, kNotInteger},
      {{"GETEX", "k", "EX"}, kSyntax},
      {{"GETEX", "k", "PX"}, kSyntax},
      {{"GETEX", "k", "FOO"}, kSyntax},
      {{"GETEX", "k", "NX"}, kSyntax},
      {{"GETEX", "k", "KEEPTTL"}, kSyntax},
      {{"GETEX", "k", "GET"}, kSyntax},
      {{"GETEX", "k", "PERSIST", "x"}, kSyntax},
      {{"GETEX", "k", "PERSIST", "EX"}, kSyntax},
      {{"GETEX", "k", "EX", "10", "PX", "10"}, kSyntax},
      {{"GETEX", "k", "EX", "10", "PERSIST"}, kSyntax},
      {{"GETEX", "k", "PERSIST", "EX", "10"}, kSyntax},
      {{"GETEX", "k", "EX", "10", "FOO"}, kSyntax},
      {{"GETEX", "k", "EX", "abc", "PERSIST"}, kSyntax},
      {{"GETEX", "k", "EX", "10", "PX", "abc"}, kSyntax},
      {{"GETEX", "k", "EX", "0", "PXAT", "5"}, kSyntax},
      {{"GETEX", "missing", "FOO"}, kSyntax},
      {{"GETEX", "k", "EX", "0"}, InvalidTime("getex")},
      {{"GETEX", "k", "EX", "-1"}, InvalidTime("getex")},
      {{"GETEX", "k", "PX", "0"}, InvalidTime("getex")},
      {{"GETEX", "k", "EXAT", "0"}, InvalidTime("getex")},
      {{"GETEX", "k", "PXAT", "-1"}, InvalidTime("getex")},
      {{"GETEX", "k", "EX", "9223372036854775"}, InvalidTime("getex")},
      {{"GETEX", "k", "PX", "9223372036854775807"}, InvalidTime("getex")},
      {{"GETEX", "k", "EXAT", "9223372036854776"}, InvalidTime("getex")},
      {{"GETEX", "k", "PXAT", "5", "PXAT", "0"}, InvalidTime("getex")},
      {{"GETEX", "k", "EX", "abc"}, kNotInteger},
      {{"GETEX", "k", "EX", "010"}, kNotInteger},
      {{"GETEX", "k", "EX", "10", "EX", "abc"}, kNotInteger},
      {{"GETRANGE", "k", "abc", "1"}, kNotInteger},
      {{"GETRANGE", "k", "1", "abc"}, kNotInteger},
      {{"GETRANGE", "k", "+1", "2"}, kNotInteger},
      {{"GETRANGE", "k", "0", "9223372036854775808"}, kNotInteger},
      {{"GETRANGE", "missing", "abc", "1"}, kNotInteger},
      {{"SETRANGE", "k", "abc", "Z"}, kNotInteger},
      {{"SETRANGE", "k", "+1", "Z"}, kNotInteger},
      {{"SETRANGE", "k", "01", "Z"}, kNotInteger},
      {{"SETRANGE", "k", "-1", "Z"}, "-ERR offset is out of range\r\n"},
      {{"SETRANGE", "k", "-1", ""}, "-ERR offset is out of range\r\n"},
      {{"SETRANGE", "k", "536870912", "x"}, kTooLong},
      {{"SETRANGE", "k", "536870911", "xy"}, kTooLong},
      {{"SETRANGE", "k", "9223372036854775807", "x"}, kTooLong},
      {{"SETRANGE", "new", "536870912", "x"}, kTooLong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    // Taken after each request, so that a stray record is reported with the request that made it.
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  // Value and expiry are as they were before the cases, and neither missing nor new has come into
  // being.
  EXPECT_EQ(Run({"GET", "k"}), "$4\r\nabcd\r\n");
  EXPECT_EQ(Run({"TTL", "k"}), ":-1\r\n");
  EXPECT_EQ(Run({"EXISTS", "missing"}), ":0\r\n");
  EXPECT_EQ(Run({"EXISTS", "new"}), ":0\r\n");
}

TEST_P(StringCommandsTest, SetExAndPsetEx) {
  // The same words serve as request and as expected record: both commands are logged as they came,
  // down to the lower case of psetex.
  const Words setEx = {"SETEX", "k", "10", "v"};
  const Words psetEx = {"psetex", "p", "10000", "w"};
  // Close to the largest time that works: with the present time added it still fits in 64 bits.
  const Words far = {"PSETEX", "f", "9000000000000000000", "x"};
  // A step is the request, its reply, the records it must log and the milliseconds the key then
  // has to live, so SETEX with 10 expects 10000.
  RunSteps({
      {setEx, kOk, {Encoded(setEx)}, 10000},
      {psetEx, kOk, {Encoded(psetEx)}, 10000},
      {far, kOk, {Encoded(far)}, 9000000000000000000},
      {{"GET", "k"}, "$1\r\nv\r\n"},
      {{"GET", "p"}, "$1\r\nw\r\n"},
      // A later SETEX replaces value and expiry.
      {{"SETEX", "k", "100", "y"},
       kOk,
       {Encoded({"SETEX", "k", "100", "y"})},
       100000},
      {{"GET", "k"}, "$1\r\ny\r\n"},
  });
  // Five bytes with a zero byte and a line end among them; the length is given because the literal
  // alone would end at the zero.
  const std::string binary("a\0b\r\n", 5);
  RunSteps({{{"SETEX", "b", "10", binary},
             kOk,
             {Encoded({"SETEX", "b", "10", binary})},
             10000},
            {{"GET", "b"}, EncodeBulk(binary)}});
}

TEST_P(StringCommandsTest, GetSetAndGetDel) {
  // 100 seconds ahead, so t cannot expire during the test and a lost expiry is the work of GETSET.
  const int64_t at = NowMs() + 100000;
  ASSERT_EQ(Run({"SET", "t", "v", "PXAT", std::to_string(at)}), kOk);
  // GETDEL is logged as the DEL it amounts to, and on a missing key as nothing. The empty value of
  // e is answered as an empty string and deleted, not taken for a missing one.
  RunSteps({
      {{"GETSET", "k", "v"}, kNil, {Encoded({"GETSET", "k", "v"})}},
      {{"GETSET", "k", "w"}, "$1\r\nv\r\n", {Encoded({"GETSET", "k", "w"})}},
      {{"GET", "k"}, "$1\r\nw\r\n"},
      // GETSET drops the expiry.
      {{"GETSET", "t", "x"}, "$1\r\nv\r\n", {Encoded({"GETSET", "t", "x"})}},
      {{"TTL", "t"}, ":-1\r\n"},
      {{"GETDEL", "k"}, "$1\r\nw\r\n", {Encoded({"DEL", "k"})}},
      {{"GETDEL", "k"}, kNil},
      {{"EXISTS", "k"}, ":0\r\n"},
      {{"GETSET", "e", ""}, kNil, {Encoded({"GETSET", "e", ""})}},
      {{"getdel", "e"}, kEmpty, {Encoded({"DEL", "e"})}},
  });
  // A row that is 10 seconds past its time but still in the store. Commands must treat it as
  // missing.
  PutRow(0, "old", "x", NowMs() - 10000);
  RunSteps({{{"GETDEL", "old"}, kNil},
            {{"GETSET", "old", "y"}, kNil, {Encoded({"GETSET", "old", "y"})}},
            {{"GET", "old"}, "$1\r\ny\r\n"}});
  // 0 is no expiry. Had the old time stayed with the row, the new value would have been expired at
  // once.
  EXPECT_EQ(RowExpiry(0, "old"), 0);
}

TEST_P(StringCommandsTest, GetExChangesTheExpiry) {
  ASSERT_EQ(Run({"SET", "k", "v"}), kOk);
  // In milliseconds; EXAT 4102444800 below is the same moment in seconds.
  const int64_t at = 4102444800000;
  // EX and PX count from the clock at the time of the call, so those steps state the milliseconds
  // left and not an exact record; EXAT and PXAT state the record. EXAT 9223372036854775 is
  // accepted, though EX refuses the same number, because nothing is added to it: times 1000 it is
  // 9223372036854775000, which fits. Of a repeated option only the last is read, so the abc before
  // EX 10 does no harm.
  RunSteps({
      {{"GETEX", "k"}, "$1\r\nv\r\n"},
      {{"GETEX", "k", "EX", "100"}, "$1\r\nv\r\n", {}, 100000},
      {{"GETEX", "k", "px", "200000"}, "$1\r\nv\r\n", {}, 200000},
      {{"GETEX", "k", "PERSIST"}, "$1\r\nv\r\n", {Encoded({"PERSIST", "k"})}},
      {{"TTL", "k"}, ":-1\r\n"},
      // PERSIST of a key without expiry changes nothing.
      {{"GETEX", "k", "PERSIST", "PERSIST"}, "$1\r\nv\r\n"},
      {{"GETEX", "k", "EXAT", "4102444800"},
       "$1\r\nv\r\n",
       {ExpiryRecord("k", at)}},
      {{"GETEX", "k", "PXAT", "4102444800001"},
       "$1\r\nv\r\n",
       {ExpiryRecord("k", at + 1)}},
      // The last of a repeated option counts.
      {{"GETEX", "k", "EX", "abc", "EX", "10"}, "$1\r\nv\r\n", {}, 10000},
      {{"GETEX", "k", "PXAT", "9223372036854775807"},
       "$1\r\nv\r\n",
       {ExpiryRecord("k", 9223372036854775807)}},
      {{"GETEX", "k", "EXAT", "9223372036854775"},
       "$1\r\nv\r\n",
       {ExpiryRecord("k", 9223372036854775000)}},
      // A time already due removes the key; the value is still the reply.
      {{"GETEX", "k", "PXAT", "1"}, "$1\r\nv\r\n", {Encoded({"DEL", "k"})}},
      {{"EXISTS", "k"}, ":0\r\n"},
      // A missing key is nil before its time is read.
      {{"GETEX", "k", "PXAT", "1"}, kNil},
      {{"GETEX", "k", "EX", "abc"}, kNil},
      {{"GETEX", "k", "EX", "0"}, kNil},
  });
  // Expired but not yet removed: the answer is nil, and EX must not bring it back to life.
  PutRow(0, "old", "x", NowMs() - 10000);
  RunSteps({{{"GETEX", "old", "EX", "10"}, kNil}});
}

TEST_P(StringCommandsTest, AppendAndStrlen) {
  const int64_t at = NowMs() + 100000;
  ASSERT_EQ(Run({"SET", "t", "v", "PXAT", std::to_string(at)}), kOk);
  const std::string binary("\0\r\n", 3);
  // The first APPEND is logged as a SET, because SET replaces whatever the replay may hold under
  // the key, where an APPEND would add to it. Later ones are logged as they came. The lengths
  // count bytes: 4 and the 3 of the binary piece make 7.
  RunSteps({
      {{"STRLEN", "k"}, ":0\r\n"},
      {{"APPEND", "k", "ab"}, ":2\r\n", {Encoded({"SET", "k", "ab"})}},
      {{"APPEND", "k", "cd"}, ":4\r\n", {Encoded({"APPEND", "k", "cd"})}},
      {{"APPEND", "k", binary}, ":7\r\n", {Encoded({"APPEND", "k", binary})}},
      {{"GET", "k"}, EncodeBulk("abcd" + binary)},
      {{"STRLEN", "k"}, ":7\r\n"},
      // Nothing added to a live value: nothing logged.
      {{"APPEND", "k", ""}, ":7\r\n"},
      // A missing key is made, even empty.
      {{"APPEND", "e", ""}, ":0\r\n", {Encoded({"SET", "e", ""})}},
      {{"EXISTS", "e"}, ":1\r\n"},
      {{"GET", "e"}, kEmpty},
      {{"STRLEN", "e"}, ":0\r\n"},
      {{"APPEND", "t", "w"}, ":2\r\n", {Encoded({"APPEND", "t", "w"})}},
      {{"strlen", "t"}, ":2\r\n"},
  });
  // Unlike GETSET, APPEND changes the value in place and leaves its expiry alone.
  EXPECT_EQ(RowExpiry(0, "t"), at);
  // An expired value must not be built on: the a appended to it gives length 1, not 4.
  PutRow(0, "old", "xyz", NowMs() - 10000);
  RunSteps({{{"STRLEN", "old"}, ":0\r\n"},
            {{"APPEND", "old", "a"}, ":1\r\n", {Encoded({"SET", "old", "a"})}},
            {{"GET", "old"}, "$1\r\na\r\n"}});
  EXPECT_EQ(RowExpiry(0, "old"), 0);
}

TEST_P(StringCommandsTest, GetRange) {
  ASSERT_EQ(Run({"SET", "k", "abcd"}), kOk);
  ASSERT_EQ(Run({"SET", "e", ""}), kOk);
  // Drops the records of the two SETs, so that the check after the loop sees only what the reads
  // left.
  TakeLog();
  struct Case {
    const char* key;
    const char* start;
    const char* end;
    std::string reply;
  };
  // Both ends are included, and negative ones count back from the length, then are held within the
  // value. For abcd, -2 to -1 becomes 2 to 3, giving cd; -5 becomes -1 and is raised to 0, so -5
  // to -5 gives a. A start past the end, such as -1 to -2 (3 to 2), gives the empty string. The
  // two extreme 64-bit numbers check that this arithmetic does not overflow. A missing key reads
  // as empty, not as nil.
  const Case cases[] = {
      {"k", "0", "-1", "$4\r\nabcd\r\n"},
      {"k", "1", "2", "$2\r\nbc\r\n"},
      {"k", "-2", "-1", "$2\r\ncd\r\n"},
      {"k", "-100", "100", "$4\r\nabcd\r\n"},
      {"k", "2", "1", kEmpty},
      {"k", "4", "10", kEmpty},
      {"k", "3", "3", "$1\r\nd\r\n"},
      {"k", "-1", "-2", kEmpty},
      {"k", "-1", "0", kEmpty},
      {"k", "0", "0", "$1\r\na\r\n"},
      {"k", "-5", "-5", "$1\r\na\r\n"},
      {"k", "-5", "0", "$1\r\na\r\n"},
      {"k", "5", "3", kEmpty},
      {"k", "9223372036854775807", "-9223372036854775808", kEmpty},
      {"k", "-9223372036854775808", "9223372036854775807", "$4\r\nabcd\r\n"},
      {"e", "0", "-1", kEmpty},
      {"e", "0", "0", kEmpty},
      {"e", "-1", "-1", kEmpty},
      {"missing", "0", "-1", kEmpty},
  };
  for (const Case& c : cases) {
    const Words request = {"GETRANGE", c.key, c.start, c.end};
    EXPECT_EQ(Run(request), c.reply) << Encoded(request);
  }
  EXPECT_TRUE(TakeLog().empty());
  const std::string binary("a\0b\r\nc", 6);
  ASSERT_EQ(Run({"SET", "b", binary}), kOk);
  // From 1 to 4 with both ends included is four bytes: the zero byte, b, CR and LF.
  EXPECT_EQ(Run({"GETRANGE", "b", "1", "4"}), EncodeBulk(binary.substr(1, 4)));
}

TEST_P(StringCommandsTest, SetRange) {
  const int64_t at = NowMs() + 100000;
  ASSERT_EQ(Run({"SET", "t", "v", "PXAT", std::to_string(at)}), kOk);
  ASSERT_EQ(Run({"SET", "k", "abcd"}), kOk);
  // Kept by name because it is both the request and the second of the two records it leaves.
  const Words fresh = {"SETRANGE", "n", "2", "ab"};
  // Writing past the end fills the gap with zero bytes: aXYd is 4 long, so Z at 6 leaves zeros at
  // 4 and 5 and makes 7. An empty value writes nothing, so even an offset beyond the limit is
  // answered with the present length and no key is made. For a new key a DEL is logged first;
  // otherwise bytes of a value the replay still holds could show where the zeros belong.
  RunSteps({
      {{"SETRANGE", "k", "1", "XY"},
       ":4\r\n",
       {Encoded({"SETRANGE", "k", "1", "XY"})}},
      {{"GET", "k"}, "$4\r\naXYd\r\n"},
      {{"SETRANGE", "k", "6", "Z"},
       ":7\r\n",
       {Encoded({"SETRANGE", "k", "6", "Z"})}},
      {{"GET", "k"}, EncodeBulk(std::string("aXYd\0\0Z", 7))},
      // Nothing to write: the length, and nothing changes or is logged.
      {{"SETRANGE", "k", "1", ""}, ":7\r\n"},
      {{"SETRANGE", "k", "9223372036854775807", ""}, ":7\r\n"},
      {{"SETRANGE", "m", "0", ""}, ":0\r\n"},
      {{"SETRANGE", "m", "536870912", ""}, ":0\r\n"},
      {{"EXISTS", "m"}, ":0\r\n"},
      // A value made from nothing clears the way on the replay first.
      {fresh, ":4\r\n", {Encoded({"DEL", "n"}), Encoded(fresh)}},
      {{"GET", "n"}, EncodeBulk(std::string("\0\0ab", 4))},
      {{"SETRANGE", "t", "0", "Q"},
       ":1\r\n",
       {Encoded({"SETRANGE", "t", "0", "Q"})}},
      {{"GET", "t"}, "$1\r\nQ\r\n"},
  });
  // The overwrite keeps the key's expiry, as APPEND does.
  EXPECT_EQ(RowExpiry(0, "t"), at);
  // The same for an expired value: the first byte must be zero, not the x of xyz, and the DEL
  // gives the replay the same start.
  PutRow(0, "old", "xyz", NowMs() - 10000);
  RunSteps({{{"SETRANGE", "old", "1", "a"},
             ":2\r\n",
             {Encoded({"DEL", "old"}), Encoded({"SETRANGE", "old", "1", "a"})}},
            {{"GET", "old"}, EncodeBulk(std::string("\0a", 2))}});
  EXPECT_EQ(RowExpiry(0, "old"), 0);
}

// A missing value is "_" on protocol 3; GETRANGE of one stays "".
TEST_P(StringCommandsTest, Protocol3Nil) {
  ASSERT_EQ(Run({"HELLO", "3"}).substr(0, 3), "%7\r");
  // Only the missing values are written differently. The records are those that protocol 2 gives,
  // as the log does not depend on what the client speaks.
  RunSteps({
      {{"GETSET", "k", "v"}, "_\r\n", {Encoded({"GETSET", "k", "v"})}},
      {{"GETDEL", "missing"}, "_\r\n"},
      {{"GETEX", "missing"}, "_\r\n"},
      {{"GETEX", "missing", "EX", "10"}, "_\r\n"},
      {{"GETRANGE", "missing", "0", "-1"}, kEmpty},
      {{"STRLEN", "missing"}, ":0\r\n"},
      {{"GETDEL", "k"}, "$1\r\nv\r\n", {Encoded({"DEL", "k"})}},
  });
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A value may grow to the largest a request can carry, 512 MiB, and no
// further. (Left out of the sanitizer builds, for the memory it takes.)
TEST_F(ExecutorTest, ValuesGrowToTheLargestRequest) {
  // The last byte that fits: 536870911 + 1 is 536870912, which is 512 MiB. The test uses the plain
  // fixture, so this memory is taken once and not for each parameter of the suite.
  EXPECT_EQ(Run({"SETRANGE", "k", "536870911", "x"}), ":536870912\r\n");
  EXPECT_EQ(Run({"STRLEN", "k"}), ":536870912\r\n");
  // One byte more is refused by either command, while the empty APPEND below is still answered at
  // the full size.
  EXPECT_EQ(Run({"APPEND", "k", "y"}), kTooLong);
  EXPECT_EQ(Run({"SETRANGE", "k", "536870911", "xy"}), kTooLong);
  EXPECT_EQ(Run({"APPEND", "k", ""}), ":536870912\r\n");
  EXPECT_EQ(Run({"GETRANGE", "k", "-2", "-1"}),
            EncodeBulk(std::string("\0x", 2)));
  const std::vector<std::string> log = TakeLog();
  // Two records for the one write that succeeded; the refused writes, the empty APPEND and the
  // reads add none.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], Encoded({"DEL", "k"}));
  EXPECT_EQ(log[1], Encoded({"SETRANGE", "k", "536870911", "x"}));
  EXPECT_EQ(Run({"DEL", "k"}), ":1\r\n");
}
#endif

}  // namespace
}  // namespace commands_test
