// INCR, INCRBY, DECR, DECRBY and INCRBYFLOAT byte for byte on a real
// server: the replies redis-server 7.0 gave to the same requests, but for
// the checks every command shares, which keep Brindled's.
#include <string>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

// Expected both when the stored text and when the argument is not a plain integer. "007", "+1", "
// 1" and "-0" are refused although a lenient parser would read them, and so is
// 9223372036854775808, which is one past the largest signed 64-bit value.
constexpr char kNotInteger[] =
    "-ERR value is not an integer or out of range\r\n";
// Expected when both numbers parse but the sum leaves the signed 64-bit range. DECRBY by
// -9223372036854775808 has a different text, written in its script: the negated amount does not
// fit in 64 bits, so the reply is the same whatever the key holds.
constexpr char kOverflow[] = "-ERR increment or decrement would overflow\r\n";
// Covers the stored value as well as the increment. "nan" and "1e5000" belong here too, not under
// kNanOrInfinity.
constexpr char kNotFloat[] = "-ERR value is not a valid float\r\n";
// "inf" does parse as a number, so the refusal comes from the sum. The reply is the same whether
// the infinity is the increment or the stored value.
constexpr char kNanOrInfinity[] =
    "-ERR increment would produce NaN or Infinity\r\n";
// A second can tick over between setting the expiry and asking for it, so 99 is as right as 100.
const Expect kTtlOf100 = Expect::AnyOf({":99\r\n", ":100\r\n"});

// DBSIZE or GET after a refusal shows that the refused command neither created the key nor changed
// it. In FloatSums, 0.1 plus 0.2 must print as 0.3, and 3.0000000000000001 must keep its last
// digit; a 64-bit double holds that number as exactly 3, so these replies need a wider type.
// ExpiredRowCountsFromZero waits 150 ms for a 50 ms expiry, then expects INCR to give 1, not 42,
// and TTL to give -1: neither the old value nor the old expiry carries over.
const Script kCounterScripts[] = {
    {"CountFromNothing",
     {{{"INCR", "k"}, kOne},
      {{"INCR", "k"}, ":2\r\n"},
      {{"INCRBY", "k", "40"}, ":42\r\n"},
      {{"DECR", "k"}, ":41\r\n"},
      {{"DECRBY", "k", "-9"}, ":50\r\n"},
      {{"GET", "k"}, Bulk("50")},
      {{"DECR", "m"}, ":-1\r\n"},
      {{"incrby", "n", "-5"}, ":-5\r\n"},
      {{"TTL", "k"}, ":-1\r\n"}}},
    {"StoredTextMustBeAnInteger",
     {{{"SET", "k", "007"}, kOk},
      {{"INCR", "k"}, kNotInteger},
      {{"SET", "k", "+1"}, kOk},
      {{"INCR", "k"}, kNotInteger},
      {{"SET", "k", " 1"}, kOk},
      {{"INCR", "k"}, kNotInteger},
      {{"SET", "k", "-0"}, kOk},
      {{"INCR", "k"}, kNotInteger},
      {{"SET", "k", "1.5"}, kOk},
      {{"DECR", "k"}, kNotInteger},
      {{"SET", "k", kBinaryValue}, kOk},
      {{"INCRBY", "k", "1"}, kNotInteger},
      {{"GET", "k"}, Bulk(kBinaryValue)},
      {{"SET", "k", "0"}, kOk},
      {{"INCR", "k"}, kOne}}},
    {"IncrementMustBeAnInteger",
     {{{"INCRBY", "k", "+1"}, kNotInteger},
      {{"INCRBY", "k", "01"}, kNotInteger},
      {{"INCRBY", "k", ""}, kNotInteger},
      {{"DECRBY", "k", "9223372036854775808"}, kNotInteger},
      {{"DECRBY", "k", "-9223372036854775808"},
       "-ERR decrement would overflow\r\n"},
      {{"INCRBY", "k"}, kWrongArity},
      {{"DBSIZE"}, kZero}}},
    {"Overflow",
     {{{"SET", "k", "9223372036854775807"}, kOk},
      {{"INCR", "k"}, kOverflow},
      {{"DECR", "k"}, ":9223372036854775806\r\n"},
      {{"SET", "k", "-9223372036854775808"}, kOk},
      {{"DECR", "k"}, kOverflow},
      {{"INCRBY", "k", "-1"}, kOverflow},
      {{"GET", "k"}, Bulk("-9223372036854775808")},
      {{"SET", "k", "5"}, kOk},
      {{"INCRBY", "k", "-9223372036854775808"}, ":-9223372036854775803\r\n"}}},
    {"ChangesKeepTheExpiry",
     {{{"SET", "k", "5", "EX", "100"}, kOk},
      {{"INCR", "k"}, ":6\r\n"},
      {{"INCRBY", "k", "10"}, ":16\r\n"},
      {{"DECR", "k"}, ":15\r\n"},
      {{"DECRBY", "k", "3"}, ":12\r\n"},
      {{"INCRBYFLOAT", "k", "0.5"}, Bulk("12.5")},
      {{"TTL", "k"}, kTtlOf100}}},
    {"ExpiredRowCountsFromZero",
     {{{"SET", "k", "41", "PX", "50"}, kOk},
      {{"SET", "f", "41", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"INCR", "k"}, kOne},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"INCRBYFLOAT", "f", "1.5"}, Bulk("1.5")},
      {{"TTL", "f"}, ":-1\r\n"}}},
    {"FloatSums",
     {{{"SET", "k", "10.50"}, kOk},
      {{"INCRBYFLOAT", "k", "0.1"}, Bulk("10.6")},
      {{"INCRBYFLOAT", "k", "-5.0e3"}, Bulk("-4989.39999999999999991")},
      {{"SET", "k", "5.0e3"}, kOk},
      {{"INCRBYFLOAT", "k", "0"}, Bulk("5000")},
      {{"INCRBYFLOAT", "n", "3.0000000000000001"}, Bulk("3.0000000000000001")},
      {{"INCRBYFLOAT", "n", "0.1"}, Bulk("3.1000000000000001")},
      {{"INCRBYFLOAT", "z", "0.1"}, Bulk("0.1")},
      {{"INCRBYFLOAT", "z", "0.2"}, Bulk("0.3")},
      {{"INCRBYFLOAT", "z", "-0.3"}, Bulk("0")},
      {{"INCRBYFLOAT", "h", "0x10"}, Bulk("16")},
      {{"INCRBYFLOAT", "h", "1e21"}, Bulk("1000000000000000000000")},
      {{"INCRBYFLOAT", "e", "2.5e-3"}, Bulk("0.0025")},
      {{"GET", "e"}, Bulk("0.0025")},
      {{"INCR", "e"}, kNotInteger}}},
    {"FloatRefusals",
     {{{"INCRBYFLOAT", "k", "abc"}, kNotFloat},
      {{"INCRBYFLOAT", "k", " 1"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "nan"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1e5000"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "inf"}, kNanOrInfinity},
      {{"DBSIZE"}, kZero},
      {{"SET", "k", "abc"}, kOk},
      {{"INCRBYFLOAT", "k", "1"}, kNotFloat},
      {{"SET", "k", "inf"}, kOk},
      {{"INCRBYFLOAT", "k", "1"}, kNanOrInfinity},
      {{"INCRBYFLOAT", "k"}, kWrongArity}}},
};

// The test body is the TEST_P in data_script.cc, which starts a server per script, so scripts can
// reuse keys such as k without cleaning up. The prefix must differ from those of the other tables
// that instantiate DataScriptTest.
INSTANTIATE_TEST_SUITE_P(Counters, DataScriptTest,
                         ::testing::ValuesIn(kCounterScripts), CaseName());

}  // namespace
}  // namespace brindled::testing
