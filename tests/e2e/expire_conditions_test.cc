// The expire family's NX, XX, GT and LT byte for byte on a real server: the
// replies redis-server 7.0 gave to the same requests. A request naming none
// of them keeps Brindled's replies (tests/e2e/expiry_test.cc).
#include <string>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

// The TTL reply for a key that exists without an expiry. A missing key gives -2 instead, so this
// also proves that the key is still there.
constexpr char kNoExpiry[] = ":-1\r\n";
// NX is checked against the others first: "GT LT NX" gets this reply, not kGtWithLt.
constexpr char kNxWithOthers[] =
    "-ERR NX and XX, GT or LT options at the same time are not compatible\r\n";
constexpr char kGtWithLt[] =
    "-ERR GT and LT options at the same time are not compatible\r\n";
const Expect kTtlOf100 = Expect::AnyOf({":99\r\n", ":100\r\n"});
// Also used after PEXPIREAT with 200000 ms, which loses nothing to rounding. EXPIREAT takes whole
// seconds and can fall almost a second short, so its script accepts 98 to 100.
const Expect kTtlOf200 = Expect::AnyOf({":199\r\n", ":200\r\n"});

// In GtAndLt a key without an expiry counts as infinitely late, so GT 200 fails and LT 200
// succeeds. From 200, LT lowers it to 100, then 300000 ms passes GT because it is 300 seconds. A
// due time obeys the condition before it deletes: -1 with GT leaves the key, -1 with LT removes
// it. In Refusals an unknown option is reported before a bad number, and the closing TTL shows
// that no refused request set an expiry.
const Script kConditionScripts[] = {
    {"NxAndXx",
     {{{"SET", "k", "v"}, kOk},
      {{"EXPIRE", "k", "200", "XX"}, kZero},
      {{"EXPIRE", "k", "100", "NX"}, kOne},
      {{"EXPIRE", "k", "200", "NX"}, kZero},
      {{"TTL", "k"}, kTtlOf100},
      {{"EXPIRE", "k", "200", "xx"}, kOne},
      {{"TTL", "k"}, kTtlOf200},
      {{"EXPIRE", "missing", "100", "NX"}, kZero}}},
    {"GtAndLt",
     {{{"SET", "k", "v"}, kOk},
      // No expiry counts as never expiring.
      {{"EXPIRE", "k", "200", "GT"}, kZero},
      {{"TTL", "k"}, kNoExpiry},
      {{"EXPIRE", "k", "200", "LT"}, kOne},
      {{"TTL", "k"}, kTtlOf200},
      {{"EXPIRE", "k", "100", "GT"}, kZero},
      {{"EXPIRE", "k", "100", "LT"}, kOne},
      {{"PEXPIRE", "k", "300000", "GT"}, kOne},
      {{"EXPIREAT", "k", Arg::SecondsFromNow(100), "LT", "XX"}, kOne},
      {{"TTL", "k"}, Expect::IntegerIn(98, 100)},
      {{"PEXPIREAT", "k", Arg::MsFromNow(200000), "GT"}, kOne},
      {{"TTL", "k"}, kTtlOf200}}},
    {"DueTimeRemovesWhenItPasses",
     {{{"SET", "k", "v", "EX", "100"}, kOk},
      {{"EXPIRE", "k", "-1", "GT"}, kZero},
      {{"EXISTS", "k"}, kOne},
      {{"EXPIRE", "k", "-1", "LT"}, kOne},
      {{"EXISTS", "k"}, kZero},
      {{"SET", "k", "v"}, kOk},
      {{"EXPIREAT", "k", "0", "NX"}, kOne},
      {{"EXISTS", "k"}, kZero}}},
    {"Refusals",
     {{{"SET", "k", "v"}, kOk},
      {{"EXPIRE", "k", "100", "NX", "XX"}, kNxWithOthers},
      {{"EXPIRE", "k", "100", "GT", "LT", "NX"}, kNxWithOthers},
      {{"EXPIRE", "k", "100", "GT", "LT"}, kGtWithLt},
      {{"EXPIRE", "k", "100", "XX", "FOO"}, "-ERR Unsupported option FOO\r\n"},
      {{"EXPIRE", "k", "abc", "FOO", "NX"}, "-ERR Unsupported option FOO\r\n"},
      {{"EXPIRE", "k", "abc", "NX"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"EXPIRE", "k", "9223372036854775807", "GT"},
       "-ERR invalid expire time in 'expire' command\r\n"},
      {{"PEXPIREAT", "k", "1", "NX", "x"}, "-ERR Unsupported option x\r\n"},
      // Without a condition, the old replies.
      {{"EXPIRE", "k", "100", "FOO"}, kWrongArity},
      {{"EXPIRE", "k", "abc"}, kBadExpireTime},
      {{"EXPIREAT", "k", "123"}, kBadExpireTime},
      {{"TTL", "k"}, kNoExpiry}}},
};

// Runs the table through DataScriptTest with one server per script, so an expiry left on k cannot
// reach the next script.
INSTANTIATE_TEST_SUITE_P(ExpireConditions, DataScriptTest,
                         ::testing::ValuesIn(kConditionScripts), CaseName());

}  // namespace
}  // namespace brindled::testing
