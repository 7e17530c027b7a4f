// INCR, INCRBY, DECR, DECRBY and INCRBYFLOAT through the executor. The
// replies are those redis-server 7.0 gave to the same requests.
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"
#include "tests/support/resp_request.h"

namespace commands_test {
namespace {

using std::nullopt;

constexpr char kNotInteger[] =
    "-ERR value is not an integer or out of range\r\n";
constexpr char kOverflow[] = "-ERR increment or decrement would overflow\r\n";
constexpr char kNotFloat[] = "-ERR value is not a valid float\r\n";
constexpr char kNanOrInfinity[] =
    "-ERR increment would produce NaN or Infinity\r\n";

using brindled::NowMs;
using brindled::testing::EncodeBulk;

class CounterCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(CounterCommandsTest);

TEST_P(CounterCommandsTest, RefusesMalformedRequests) {
  const char* kArgs = "-ERR wrong number of arguments.\r\n";
  const char* kParam = "-ERR parameter not expect.\r\n";
  struct Case {
    Words request;
    const char* reply;
  };
  const Case cases[] = {
      {{"INCR"}, kArgs},
      {{"INCR", "k", "1"}, kArgs},
      {{"DECR", "k", "1"}, kArgs},
      {{"INCRBY", "k"}, kArgs},
      {{"INCRBY", "k", "1", "2"}, kArgs},
      {{"DECRBY", "k"}, kArgs},
      {{"INCRBYFLOAT", "k"}, kArgs},
      {{"INCRBYFLOAT", "k", "1", "2"}, kArgs},
      {{"INCRBY", "k", nullopt}, kParam},
      {{"DECRBY", "k", nullopt}, kParam},
      {{"INCRBYFLOAT", "k", nullopt}, kParam},
      {{"INCR", std::string("a\0b", 3)}, kParam},
      // The increment, read before the key.
      {{"INCRBY", "k", "007"}, kNotInteger},
      {{"INCRBY", "k", "+1"}, kNotInteger},
      {{"INCRBY", "k", " 1"}, kNotInteger},
      {{"INCRBY", "k", "1 "}, kNotInteger},
      {{"INCRBY", "k", "-0"}, kNotInteger},
      {{"INCRBY", "k", ""}, kNotInteger},
      {{"INCRBY", "k", "abc"}, kNotInteger},
      {{"INCRBY", "k", "1.5"}, kNotInteger},
      {{"INCRBY", "k", "9223372036854775808"}, kNotInteger},
      {{"DECRBY", "k", "9223372036854775808"}, kNotInteger},
      {{"INCRBY", "k", "-9223372036854775809"}, kNotInteger},
      {{"DECRBY", "k", "-9223372036854775808"},
       "-ERR decrement would overflow\r\n"},
      {{"INCRBYFLOAT", "k", "abc"}, kNotFloat},
      {{"INCRBYFLOAT", "k", ""}, kNotFloat},
      {{"INCRBYFLOAT", "k", " 1"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "\t1"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1 "}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1\n"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1e"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1_0"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1,5"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "nan"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "-nan"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "NaN"}, kNotFloat},
      {{"INCRBYFLOAT", "k", std::string("1.5\0", 4)}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1e5000"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "-1e5000"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1e-5000"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1e-4951"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "1.18973149535723176508e+4932"}, kNotFloat},
      // 5120 bytes are too long, however they read.
      {{"INCRBYFLOAT", "k", std::string(5119, '0') + "1"}, kNotFloat},
      {{"INCRBYFLOAT", "k", "inf"}, kNanOrInfinity},
      {{"INCRBYFLOAT", "k", "-inf"}, kNanOrInfinity},
      {{"INCRBYFLOAT", "k", "Inf"}, kNanOrInfinity},
      {{"INCRBYFLOAT", "k", "INF"}, kNanOrInfinity},
      {{"INCRBYFLOAT", "k", "infinity"}, kNanOrInfinity},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    EXPECT_TRUE(TakeLog().empty()) << Encoded(c.request);
  }
  EXPECT_EQ(Run({"GET", "k"}), "$-1\r\n");
}

// What a stored value must be to count: the increment's own rule.
TEST_P(CounterCommandsTest, StoredValuesThatAreNotIntegers) {
  const std::string refused[] = {"007",
                                 "+1",
                                 " 1",
                                 "1 ",
                                 "-0",
                                 "",
                                 "00",
                                 "-",
                                 "1.5",
                                 "0x10",
                                 "-09",
                                 "09223372036854775807",
                                 "12345678901234567890",
                                 "18446744073709551616",
                                 std::string("1\0", 2),
                                 "abc"};
  for (const std::string& value : refused) {
    ASSERT_EQ(Run({"SET", "k", value}), "+OK\r\n");
    TakeLog();
    for (const Words& request :
         {Words{"INCR", "k"}, Words{"DECR", "k"}, Words{"INCRBY", "k", "1"},
          Words{"DECRBY", "k", "1"}}) {
      EXPECT_EQ(Run(request), kNotInteger)
          << Encoded(request) << " of " << testing::PrintToString(value);
    }
    EXPECT_TRUE(TakeLog().empty());
    EXPECT_EQ(Run({"GET", "k"}), EncodeBulk(value));
  }
}

TEST_P(CounterCommandsTest, CountsInSixtyFourBits) {
  RunSteps({
      {{"INCR", "n"}, ":1\r\n", {Encoded({"SET", "n", "1"})}},
      {{"INCR", "n"}, ":2\r\n", {Encoded({"INCR", "n"})}},
      {{"incrby", "n", "40"}, ":42\r\n", {Encoded({"incrby", "n", "40"})}},
      {{"DECR", "n"}, ":41\r\n", {Encoded({"DECR", "n"})}},
      {{"DECRBY", "n", "-9"}, ":50\r\n", {Encoded({"DECRBY", "n", "-9"})}},
      {{"INCRBY", "n", "-50"}, ":0\r\n", {Encoded({"INCRBY", "n", "-50"})}},
      {{"GET", "n"}, "$1\r\n0\r\n"},
      {{"DECR", "m"}, ":-1\r\n", {Encoded({"SET", "m", "-1"})}},
      {{"DECRBY", "d", "5"}, ":-5\r\n", {Encoded({"SET", "d", "-5"})}},
      {{"INCRBY", "i", "0"}, ":0\r\n", {Encoded({"SET", "i", "0"})}},
      {{"SET", "z", "0"}, "+OK\r\n", {Encoded({"SET", "z", "0"})}},
      {{"INCR", "z"}, ":1\r\n", {Encoded({"INCR", "z"})}},
  });
}

TEST_P(CounterCommandsTest, RefusesToOverflow) {
  const std::string max = "9223372036854775807";
  const std::string min = "-9223372036854775808";
  struct Case {
    std::string stored;
    Words request;
    std::string reply;
  };
  const Case cases[] = {
      {max, {"INCR", "k"}, kOverflow},
      {max, {"DECR", "k"}, ":9223372036854775806\r\n"},
      {min, {"DECR", "k"}, kOverflow},
      {min, {"INCR", "k"}, ":-9223372036854775807\r\n"},
      {"-1", {"INCRBY", "k", max}, ":9223372036854775806\r\n"},
      {"5", {"INCRBY", "k", min}, ":-9223372036854775803\r\n"},
      {"-5", {"INCRBY", "k", "-9223372036854775804"}, kOverflow},
      {"-5", {"DECRBY", "k", "9223372036854775804"}, kOverflow},
      {"-1", {"DECRBY", "k", max}, ":" + min + "\r\n"},
      {min, {"DECRBY", "k", "1"}, kOverflow},
      {"0", {"DECRBY", "k", "-9223372036854775807"}, ":" + max + "\r\n"},
      {"1", {"DECRBY", "k", "-9223372036854775807"}, kOverflow},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run({"SET", "k", c.stored}), "+OK\r\n");
    TakeLog();
    EXPECT_EQ(Run(c.request), c.reply) << c.stored << " " << Encoded(c.request);
    const bool refused = c.reply[0] == '-';
    EXPECT_EQ(TakeLog().size(), refused ? 0u : 1u) << Encoded(c.request);
    if (refused) {
      EXPECT_EQ(Run({"GET", "k"}), EncodeBulk(c.stored));
    }
  }
}

// Every change keeps the key's expiry; a key counted from nothing has none.
TEST_P(CounterCommandsTest, KeepsTheExpiry) {
  const int64_t at = NowMs() + 100000;
  const std::string when = std::to_string(at);
  ASSERT_EQ(Run({"SET", "k", "5", "PXAT", when}), "+OK\r\n");
  RunSteps({
      {{"INCR", "k"}, ":6\r\n", {Encoded({"INCR", "k"})}},
      {{"INCRBY", "k", "10"}, ":16\r\n", {Encoded({"INCRBY", "k", "10"})}},
      {{"DECR", "k"}, ":15\r\n", {Encoded({"DECR", "k"})}},
      {{"DECRBY", "k", "3"}, ":12\r\n", {Encoded({"DECRBY", "k", "3"})}},
      {{"INCRBYFLOAT", "k", "0.5"},
       "$4\r\n12.5\r\n",
       {Encoded({"SET", "k", "12.5", "KEEPTTL"})}},
      {{"GET", "k"}, "$4\r\n12.5\r\n"},
  });
  EXPECT_EQ(RowExpiry(0, "k"), at);
  EXPECT_EQ(Run({"INCR", "fresh"}), ":1\r\n");
  EXPECT_EQ(RowExpiry(0, "fresh"), 0);
}

// A row whose time passed counts as missing: the count starts again at 0,
// without the old expiry, and is logged as the value it made.
TEST_P(CounterCommandsTest, ExpiredRowCountsFromZero) {
  PutRow(0, "k", "41", NowMs() - 10000);
  RunSteps({{{"INCR", "k"}, ":1\r\n", {Encoded({"SET", "k", "1"})}}});
  EXPECT_EQ(RowExpiry(0, "k"), 0);
  PutRow(0, "f", "41", NowMs() - 10000);
  RunSteps({{{"INCRBYFLOAT", "f", "1.5"},
             "$3\r\n1.5\r\n",
             {Encoded({"SET", "f", "1.5"})}}});
  EXPECT_EQ(RowExpiry(0, "f"), 0);
}

// Sums in long double, printed with 17 digits after the point and the
// trailing zeros dropped, as redis-server 7.0 printed them on x86-64.
TEST_P(CounterCommandsTest, FloatSums) {
  struct Case {
    std::optional<std::string> stored;
    std::string by;
    std::string result;
  };
  const Case cases[] = {
      {"10.50", "0.1", "10.6"},
      {"10.6", "-5.0e3", "-4989.39999999999999991"},
      {"5.0e3", "0", "5000"},
      {"5000", "3.0000000000000001", "5003"},
      {nullopt, "3.0000000000000001", "3.0000000000000001"},
      {"3.0000000000000001", "0.1", "3.1000000000000001"},
      {nullopt, "0.1", "0.1"},
      {"0.1", "0.2", "0.3"},
      {"0.1", "0.7", "0.8"},
      {"1", "0.1", "1.1"},
      {"1.1", "-1.1", "0"},
      {nullopt, "-0", "0"},
      {"-0.0", "-0", "0"},
      {"0", "-1e-20", "0"},
      {"0", "-0.000000000000000006", "-0.00000000000000001"},
      {"0", "0.000000000000000005", "0"},
      {"1", "-0.000000000000000006", "0.99999999999999999"},
      {nullopt, "1e-320", "0"},
      {nullopt, "0.000001", "0.000001"},
      {nullopt, "1e-5", "0.00001"},
      {nullopt, "2.5e-3", "0.0025"},
      {nullopt, "1e17", "100000000000000000"},
      {"100000000000000000", "1", "100000000000000001"},
      {nullopt, "1e16", "10000000000000000"},
      {"10000000000000000", "0.5", "10000000000000000.5"},
      {nullopt, "1e21", "1000000000000000000000"},
      {nullopt, "123456789012345678901234567890",
       "123456789012345678899921813504"},
      {nullopt, "-3", "-3"},
      {nullopt, "3.14159265358979323846", "3.14159265358979324"},
      {"3.14159265358979324", "100000", "100003.14159265358979667"},
      {nullopt, "123456789.123456789", "123456789.12345678899873747"},
      {"5", "-5", "0"},
      {"1", "+1", "2"},
      {"0", ".5", "0.5"},
      {"0", "5.", "5"},
      {"0", "0x10", "16"},
      {"0", "0X1P3", "8"},
      {"0", "-0x0p0", "0"},
      {"0", "0.1e1", "1"},
      {"1", "1E2", "101"},
      {"101", "1e+2", "201"},
      {"0", "0e5000", "0"},
      {"0", "0.0e-5000", "0"},
      {"1", "1e-4950", "1"},
      {"0", "3e-4951", "0"},
      {"0", std::string(5118, '0') + "1", "1"},
      // Stored text reads by the same rule.
      {"007", "1", "8"},
      {"1e3", "1", "1001"},
      {"0x1p3", "1", "9"},
      {std::string(5118, '0') + "1", "1", "2"},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_EQ(Run({"SET", "k", *c.stored}), "+OK\r\n");
    } else {
      Run({"DEL", "k"});
    }
    TakeLog();
    const Words request = {"INCRBYFLOAT", "k", c.by};
    EXPECT_EQ(Run(request), EncodeBulk(c.result)) << Encoded(request);
    EXPECT_EQ(Run({"GET", "k"}), EncodeBulk(c.result)) << Encoded(request);
    const Words logged = c.stored ? Words{"SET", "k", c.result, "KEEPTTL"}
                                  : Words{"SET", "k", c.result};
    EXPECT_EQ(TakeLog(), std::vector<std::string>{Encoded(logged)})
        << Encoded(request);
  }
}

// Sums beyond a double's range still print in full, every digit.
TEST_P(CounterCommandsTest, FloatSumsBeyondDouble) {
  const std::string once =
      "9999999999999999999668587965584564566056009984741556720779704799"
      "4921734868838061872100126921888539320446747225054013223152134749"
      "5939605835974208144301964187679591000196031907786631096045071066"
      "6793915339578893891456054356306126836490161863021708658925344488"
      "1623791300855757318142424510452728255046343928578048";
  const std::string twice =
      "1999999999999999999933717593116912913211201996948311344155940959"
      "8984346973767612374420025384377707864089349445010802644630426949"
      "9187921167194841628860392837535918200039206381557326219209014213"
      "3358783067915778778291210871261225367298032372604341731785068897"
      "63247582601711514636284849020905456510092687857156096";
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1e308"}), EncodeBulk(once));
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1e308"}), EncodeBulk(twice));
  Run({"DEL", "k"});
  const std::string huge = Run({"INCRBYFLOAT", "k", "1e4932"});
  EXPECT_EQ(huge.size(), 4942u);
  const std::string head = "$4933\r\n10000000000000000000060189";
  const std::string tail = "113791886622720\r\n";
  EXPECT_EQ(huge.substr(0, head.size()), head);
  EXPECT_EQ(huge.substr(huge.size() - tail.size()), tail);
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1e4932"}), kNanOrInfinity);
  ASSERT_EQ(Run({"SET", "k", "inf"}), "+OK\r\n");
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1"}), kNanOrInfinity);
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "-inf"}), kNanOrInfinity);
  ASSERT_EQ(Run({"SET", "k", "1e4932"}), "+OK\r\n");
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1"}).substr(0, 7), "$4933\r\n");
}

TEST_P(CounterCommandsTest, StoredValuesThatAreNotFloats) {
  const std::string refused[] = {" 1",
                                 "1 ",
                                 "abc",
                                 "nan",
                                 "",
                                 "0x",
                                 std::string("1\0"
                                             "2",
                                             3),
                                 std::string(5119, '0') + "1",
                                 std::string(5118, '1')};
  for (const std::string& value : refused) {
    ASSERT_EQ(Run({"SET", "k", value}), "+OK\r\n");
    TakeLog();
    EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1"}), kNotFloat)
        << testing::PrintToString(value.substr(0, 20));
    EXPECT_TRUE(TakeLog().empty());
  }
  // INCR does not take what INCRBYFLOAT wrote.
  Run({"DEL", "k"});
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1.5"}), "$3\r\n1.5\r\n");
  EXPECT_EQ(Run({"INCR", "k"}), kNotInteger);
}

// Protocol 3 changes none of these replies: no counter answers nil.
TEST_P(CounterCommandsTest, Protocol3) {
  ASSERT_EQ(Run({"HELLO", "3"}).substr(0, 3), "%7\r");
  EXPECT_EQ(Run({"INCR", "k"}), ":1\r\n");
  EXPECT_EQ(Run({"INCRBYFLOAT", "k", "1.5"}), "$3\r\n2.5\r\n");
  EXPECT_EQ(Run({"INCR", "k"}), kNotInteger);
}

}  // namespace
}  // namespace commands_test
