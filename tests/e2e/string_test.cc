// The plain string commands beside SET and GET, and SET's GET and KEEPTTL,
// byte for byte on a real server: the replies redis-server 7.0 gave to the
// same requests, but for the checks every command shares (argument counts,
// keys, nil arguments), which keep Brindled's.
#include <string>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

// A bulk string of length zero, which is a different reply from kNil. GETRANGE answers it for a
// missing key and for a range that selects nothing, while GETEX and GETSET answer kNil for a
// missing key. A key that APPEND created with an empty value also reads back as this.
constexpr char kEmpty[] = "$0\r\n\r\n";
// Bad options are refused before the key is looked up and before a number is read: GETEX of a
// missing key with FOO gets this, and so does EX abc followed by PERSIST, although abc is no
// number.
constexpr char kSyntax[] = "-ERR syntax error\r\n";
// The number format here is strict: "+10", "010", "1.5" and 9223372036854775808, one above the
// largest 64-bit integer, all get this reply. SET without GET or KEEPTTL differs, as its bad times
// get kBadExpireTime. GETEX looks at the number only once the key is found, so a missing key with
// EX abc gives kNil.
constexpr char kNotInteger[] =
    "-ERR value is not an integer or out of range\r\n";
// The limit is on offset plus value length, at 536870912 bytes. Offset 536870911 with "xy" would
// end at 536870913 and is refused, as is offset 536870912 with one byte. An empty value writes
// nothing, so the same offset then gives the current length, 0 for a missing key. The offset
// 9223372036854775807 with one byte must get this reply too, though that sum does not fit in a
// signed 64-bit integer.
constexpr char kTooLong[] =
    "-ERR string exceeds maximum allowed size (proto-max-bulk-len)\r\n";
// Time passes between the request that sets 100 seconds and the TTL that reads them, so 99 is
// accepted too. After EXAT, whose deadline is a whole second, GetExOptions allows 98 as well.
const Expect kTtlOf100 = Expect::AnyOf({":99\r\n", ":100\r\n"});
// The upper bound is the time asked for, so a longer expiry fails, as does the -1 of a key without
// one. The lower bound leaves a slow run ten seconds between setting the expiry and reading it.
const Expect kPttlOf100000 = Expect::IntegerIn(90000, 100000);

// Builds the refusal for a time that is an integer but cannot be used. The command is passed in
// lower case because the reply quotes it that way, whatever case the request had. Zero and
// negative durations get it, and so do times too large: 9223372036854775 seconds fit as
// 9223372036854775000 milliseconds but not once the clock is added, and EXAT 9223372036854776
// already exceeds 64 bits when turned into milliseconds.
std::string InvalidTime(const std::string& command) {
  std::string reply("-ERR invalid expire time in '");
  // append returns a reference to the local string; the by-value return type copies it before the
  // local is destroyed.
  return reply.append(command).append("' command\r\n");
}

// Each entry is a name and its steps, a request with the reply expected. Steps run against the
// state the earlier ones left, so their order matters: a TTL or GET after a write checks what that
// write did to the expiry or value. A closing DBSIZE of zero shows that the refused requests
// stored nothing, which needs a script to begin with an empty database. Expected values holding
// zero bytes are built with an explicit length, as a plain literal would end at the first one:
// "abcd" with XY at 1 and Z at 6 becomes seven bytes, two of them zero padding.
const Script kStringScripts[] = {
    // SETEX and PSETEX.
    {"SetExStoresWithExpiry",
     {{{"SETEX", "k", "100", "v"}, kOk},
      {{"GET", "k"}, Bulk("v")},
      {{"TTL", "k"}, kTtlOf100},
      {{"PSETEX", "p", "100000", kBinaryValue}, kOk},
      {{"PTTL", "p"}, kPttlOf100000},
      {{"GET", "p"}, Bulk(kBinaryValue)}}},
    {"SetExTimes",
     {{{"SETEX", "k", "0", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "-1", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "9223372036854775", "v"}, InvalidTime("setex")},
      {{"SETEX", "k", "9223372036854775808", "v"}, kNotInteger},
      {{"SETEX", "k", "abc", "v"}, kNotInteger},
      {{"SETEX", "k", "+10", "v"}, kNotInteger},
      {{"SETEX", "k", "010", "v"}, kNotInteger},
      {{"PSETEX", "k", "0", "v"}, InvalidTime("psetex")},
      {{"PSETEX", "k", "9223372036854775807", "v"}, InvalidTime("psetex")},
      {{"PSETEX", "k", "1.5", "v"}, kNotInteger},
      {{"SETEX", "k", "10"}, kWrongArity},
      {{"DBSIZE"}, kZero}}},

    // GETSET, GETDEL, GETEX.
    {"GetSetSwaps",
     {{{"GETSET", "k", "v"}, kNil},
      {{"SET", "k", "w", "EX", "100"}, kOk},
      {{"GETSET", "k", "x"}, Bulk("w")},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"GET", "k"}, Bulk("x")}}},
    {"GetDelRemoves",
     {{{"SET", "k", kBinaryValue}, kOk},
      {{"GETDEL", "k"}, Bulk(kBinaryValue)},
      {{"GETDEL", "k"}, kNil},
      {{"EXISTS", "k"}, kZero},
      {{"GETDEL", "k", "x"}, kWrongArity}}},
    {"GetExOptions",
     {{{"GETEX", "k"}, kNil},
      {{"SET", "k", "v"}, kOk},
      {{"GETEX", "k"}, Bulk("v")},
      {{"GETEX", "k", "EX", "100"}, Bulk("v")},
      {{"TTL", "k"}, kTtlOf100},
      {{"GETEX", "k", "PERSIST"}, Bulk("v")},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"GETEX", "k", "px", "100000"}, Bulk("v")},
      {{"PTTL", "k"}, kPttlOf100000},
      {{"GETEX", "k", "EXAT", Arg::SecondsFromNow(100)}, Bulk("v")},
      {{"TTL", "k"}, Expect::IntegerIn(98, 100)},
      {{"GETEX", "k", "PXAT", Arg::MsFromNow(100000)}, Bulk("v")},
      {{"PTTL", "k"}, kPttlOf100000},
      {{"GETEX", "k", "EX", "abc", "EX", "100"}, Bulk("v")},
      {{"GETEX", "k", "PXAT", "1"}, Bulk("v")},
      {{"EXISTS", "k"}, kZero}}},
    {"GetExRefusals",
     {{{"SET", "k", "v"}, kOk},
      {{"GETEX", "k", "EX"}, kSyntax},
      {{"GETEX", "k", "FOO"}, kSyntax},
      {{"GETEX", "k", "EX", "10", "PERSIST"}, kSyntax},
      {{"GETEX", "k", "EX", "10", "PX", "10"}, kSyntax},
      {{"GETEX", "k", "EX", "abc", "PERSIST"}, kSyntax},
      {{"GETEX", "k", "EX", "0"}, InvalidTime("getex")},
      {{"GETEX", "k", "EXAT", "9223372036854776"}, InvalidTime("getex")},
      {{"GETEX", "k", "EX", "abc"}, kNotInteger},
      {{"GETEX", "missing", "EX", "abc"}, kNil},
      {{"GETEX", "missing", "FOO"}, kSyntax},
      {{"TTL", "k"}, ":-1\r\n"}}},

    // APPEND, STRLEN, GETRANGE, SETRANGE.
    {"AppendAndStrlen",
     {{{"APPEND", "k", "ab"}, ":2\r\n"},
      {{"APPEND", "k", kBinaryValue}, ":9\r\n"},
      {{"GET", "k"}, Bulk("ab" + kBinaryValue)},
      {{"STRLEN", "k"}, ":9\r\n"},
      {{"STRLEN", "missing"}, kZero},
      {{"APPEND", "e", ""}, kZero},
      {{"EXISTS", "e"}, kOne},
      {{"GET", "e"}, kEmpty},
      {{"SET", "t", "v", "EX", "100"}, kOk},
      {{"APPEND", "t", "w"}, ":2\r\n"},
      {{"TTL", "t"}, kTtlOf100}}},
    {"GetRange",
     {{{"SET", "k", "abcd"}, kOk},
      {{"GETRANGE", "k", "0", "-1"}, Bulk("abcd")},
      {{"GETRANGE", "k", "1", "2"}, Bulk("bc")},
      {{"GETRANGE", "k", "-2", "-1"}, Bulk("cd")},
      {{"GETRANGE", "k", "-100", "100"}, Bulk("abcd")},
      {{"GETRANGE", "k", "-5", "0"}, Bulk("a")},
      {{"GETRANGE", "k", "-1", "0"}, kEmpty},
      {{"GETRANGE", "k", "2", "1"}, kEmpty},
      {{"GETRANGE", "k", "4", "10"}, kEmpty},
      {{"GETRANGE", "missing", "0", "-1"}, kEmpty},
      {{"GETRANGE", "k", "abc", "1"}, kNotInteger},
      {{"GETRANGE", "k", "0", "9223372036854775808"}, kNotInteger},
      {{"GETRANGE", "k", "0"}, kWrongArity}}},
    {"SetRange",
     {{{"SET", "k", "abcd"}, kOk},
      {{"SETRANGE", "k", "1", "XY"}, ":4\r\n"},
      {{"SETRANGE", "k", "6", "Z"}, ":7\r\n"},
      {{"GET", "k"}, Bulk(std::string("aXYd\0\0Z", 7))},
      {{"SETRANGE", "k", "1", ""}, ":7\r\n"},
      {{"SETRANGE", "n", "0", ""}, kZero},
      {{"SETRANGE", "n", "536870912", ""}, kZero},
      {{"EXISTS", "n"}, kZero},
      {{"SETRANGE", "n", "2", "ab"}, ":4\r\n"},
      {{"GET", "n"}, Bulk(std::string("\0\0ab", 4))},
      {{"SETRANGE", "k", "-1", "Z"}, "-ERR offset is out of range\r\n"},
      {{"SETRANGE", "k", "abc", "Z"}, kNotInteger},
      {{"SETRANGE", "k", "536870912", "x"}, kTooLong},
      {{"SETRANGE", "k", "536870911", "xy"}, kTooLong},
      {{"SETRANGE", "m", "9223372036854775807", "x"}, kTooLong},
      {{"SET", "t", "v", "EX", "100"}, kOk},
      {{"SETRANGE", "t", "0", "Q"}, kOne},
      {{"TTL", "t"}, kTtlOf100}}},

    // SET's GET and KEEPTTL.
    {"SetGet",
     {{{"SET", "k", "v", "GET"}, kNil},
      {{"SET", "k", "w", "GET"}, Bulk("v")},
      {{"SET", "k", "x", "NX", "GET"}, Bulk("w")},
      {{"GET", "k"}, Bulk("w")},
      {{"SET", "n", "x", "NX", "GET"}, kNil},
      {{"GET", "n"}, Bulk("x")},
      {{"SET", "k", "y", "XX", "GET", "EX", "100"}, Bulk("w")},
      {{"TTL", "k"}, kTtlOf100},
      {{"SET", "m", "y", "XX", "GET"}, kNil},
      {{"EXISTS", "m"}, kZero},
      {{"SET", "k", "z", "GET", "EXAT", "1"}, Bulk("y")},
      {{"EXISTS", "k"}, kZero}}},
    {"SetKeepTtl",
     {{{"SET", "k", "v", "EX", "100"}, kOk},
      {{"SET", "k", "w", "KEEPTTL"}, kOk},
      {{"TTL", "k"}, kTtlOf100},
      {{"SET", "k", "x", "KEEPTTL", "GET", "XX"}, Bulk("w")},
      {{"TTL", "k"}, kTtlOf100},
      {{"GET", "k"}, Bulk("x")},
      {{"SET", "k", "y"}, kOk},
      {{"TTL", "k"}, ":-1\r\n"}}},
    {"SetLaterOptionRefusals",
     {{{"SET", "k", "v", "KEEPTTL", "EX", "10"}, kSyntax},
      {{"SET", "k", "v", "EX", "10", "KEEPTTL"}, kSyntax},
      {{"SET", "k", "v", "NX", "XX", "GET"}, kSyntax},
      {{"SET", "k", "v", "GET", "FOO"}, kSyntax},
      {{"SET", "k", "v", "GET", "EX", "abc"}, kNotInteger},
      {{"SET", "k", "v", "GET", "EX", "0"}, InvalidTime("set")},
      {{"SET", "k", "v", "GET", "EXAT", "-5"}, InvalidTime("set")},
      // Without GET or KEEPTTL, the replies of old.
      {{"SET", "k", "v", "EX", "GET"}, kBadExpireTime},
      {{"SET", "k", "v", "EX", "10", "NX", "XX"}, kWrongArity},
      {{"DBSIZE"}, kZero}}},

    // Rows whose time passed, not yet removed: missing to every command.
    {"ExpiredRowIsMissing",
     {{{"SET", "k", "v", "PX", "50"}, kOk},
      {{"SET", "a", "v", "PX", "50"}, kOk},
      {{"SET", "r", "v", "PX", "50"}, kOk},
      {{"SET", "g", "v", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"GETRANGE", "r", "0", "-1"}, kEmpty},
      {{"STRLEN", "r"}, kZero},
      {{"GETEX", "g", "EX", "100"}, kNil},
      {{"GETSET", "k", "w"}, kNil},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"APPEND", "a", "w"}, kOne},
      {{"TTL", "a"}, ":-1\r\n"},
      {{"SET", "g", "x", "KEEPTTL"}, kOk},
      {{"TTL", "g"}, ":-1\r\n"}}},

};

// Turns every script into a test of its own. GoogleTest needs the generated names to be unique and
// made of letters, digits and underscores, so a new entry's name must keep to that. The prefix
// Strings tells these tests from other instantiations of DataScriptTest.
INSTANTIATE_TEST_SUITE_P(Strings, DataScriptTest,
                         ::testing::ValuesIn(kStringScripts), CaseName());

}  // namespace
}  // namespace brindled::testing
