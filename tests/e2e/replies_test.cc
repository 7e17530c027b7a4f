// Replies of the dispatcher, byte for byte, on a server without a password.
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

// Checks the dispatcher's replies from a table whose rows hold a case name, the raw request bytes
// and the exact reply. The instantiation at the end turns every row into a test with a server of
// its own, so no row sees keys or a selected database left by another. The test body sends the
// request, compares the whole answer, then sends a PING on the same connection.
struct ReplyCase {
  const char* name;
  std::string request;
  std::string reply;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as a dump of the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// One length on each side of the key limit. They stand above the table because its initialisers
// read them, and dynamic initialisation follows the order of definition.
const std::string kKey128(128, 'k');
const std::string kKey129(129, 'k');
constexpr char kNotSupported[] = "-ERR command not support.\r\n";
constexpr char kWrongArity[] = "-ERR wrong number of arguments.\r\n";
constexpr char kKeyTooLong[] = "-ERR key length too long > 128.\r\n";
constexpr char kBadParameter[] = "-ERR parameter not expect.\r\n";
constexpr char kDbRange[] = "-ERR DB index is out of range.\r\n";

// Takes the index as text, so rows can pass what no integer could hold, such as "abc" or leading
// blanks.
std::string Select(std::string_view index) {
  return EncodeRequest({"SELECT", index});
}

const ReplyCase kReplyCases[] = {
    {"Ping", EncodeRequest({"PING"}), "+PONG\r\n"},
    {"PingInLowerCase", EncodeRequest({"ping"}), "+PONG\r\n"},
    {"PingInMixedCase", EncodeRequest({"PiNg"}), "+PONG\r\n"},
    {"PingWithArgument", EncodeRequest({"PING", "hello"}), kNotSupported},
    {"QuitWithArgument", EncodeRequest({"QUIT", "now"}), kNotSupported},
    {"UnknownCommandAlone", EncodeRequest({"FROB"}), kNotSupported},
    {"NameOneLetterLonger", EncodeRequest({"PINGS"}), kNotSupported},
    {"NameOneLetterShorter", EncodeRequest({"PIN"}), kNotSupported},
    {"UnknownCommandWithKey", EncodeRequest({"FROB", "k"}), kNotSupported},
    {"GetxWithKey", EncodeRequest({"GETX", "k"}), kNotSupported},
    {"GetAlone", EncodeRequest({"GET"}), kWrongArity},
    // Routed to its handler: a key that is not there.
    {"GetWithKeyReachesItsHandler", EncodeRequest({"get", "k"}), "$-1\r\n"},
    {"KeyOf128BytesAccepted", EncodeRequest({"FROB", kKey128}), kNotSupported},
    {"KeyOf128BytesOnGet", EncodeRequest({"GET", kKey128}), "$-1\r\n"},
    // An unknown name names no key: there is no key to be too long.
    {"KeyOf129BytesOnUnknownCommand", EncodeRequest({"FROB", kKey129}),
     kNotSupported},
    {"KeyOf129BytesOnGet", EncodeRequest({"GET", kKey129}), kKeyTooLong},
    {"KeyOf129BytesWithMoreArguments", EncodeRequest({"SET", kKey129, "v"}),
     kKeyTooLong},
    {"NilKey", "*2\r\n$3\r\nGET\r\n$-1\r\n", kBadParameter},
    {"EmptyKey", EncodeRequest({"GET", ""}), kBadParameter},
    // A nil name is not a name the table could hold; its reply is its own.
    {"NilCommandName", "*1\r\n$-1\r\n", kKeyTooLong},
    {"NilCommandNameWithKey", "*2\r\n$-1\r\n$1\r\nk\r\n", kKeyTooLong},
    {"SelectZero", Select("0"), "+OK\r\n"},
    {"SelectFifteen", Select("15"), "+OK\r\n"},
    {"SelectSixteen", Select("16"), kDbRange},
    {"SelectMinusOne", Select("-1"), kDbRange},
    {"SelectNotANumberIsZero", Select("abc"), "+OK\r\n"},
    {"SelectLeadingBlanks", Select("  7"), "+OK\r\n"},
    {"SelectPlusSign", Select("+3"), "+OK\r\n"},
    {"SelectDigitsThenText", Select("3x"), "+OK\r\n"},
    {"SelectEmptyArgument", Select(""), "+OK\r\n"},
    {"SelectNilArgument", "*2\r\n$6\r\nSELECT\r\n$-1\r\n", "+OK\r\n"},
    {"SelectPast32BitsWrapsNegative", Select("2147483648"), kDbRange},
    {"SelectPast32BitsWrapsToFifteen", Select("4294967311"), "+OK\r\n"},
    // Not a key, so the key length limit does not apply.
    {"SelectArgumentOf200Bytes", Select(std::string(200, '0')), "+OK\r\n"},
    {"SelectAlone", EncodeRequest({"SELECT"}), kWrongArity},
    {"SelectWithTwoArguments", EncodeRequest({"SELECT", "1", "2"}),
     kNotSupported},
    {"AuthWithoutPasswordSet", EncodeRequest({"AUTH", "secret"}),
     kNotSupported},
    {"AuthAloneWithoutPasswordSet", EncodeRequest({"AUTH"}), kWrongArity},
    // Lengths are read by the decimal rule; closing bytes are not checked.
    {"LengthWithLeadingZeros", "*01\r\n$004\r\nPING\r\n", "+PONG\r\n"},
    {"LengthWithPlusSign", "*+1\r\n$+4\r\nPING\r\n", "+PONG\r\n"},
    {"AnyTwoClosingBytes", "*1\r\n$4\r\nPINGxy", "+PONG\r\n"},
};

const std::string kScript240(240, 's');

// A name the server does not have: one reply whatever follows it, as many
// elements as there are, long or nil.
const ReplyCase kUnknownNameCases[] = {
    {"Alone", EncodeRequest({"FCALL"}), kNotSupported},
    {"OneArgument", EncodeRequest({"FCALL", "return 1"}), kNotSupported},
    {"TwoArguments", EncodeRequest({"FCALL", "return 1", "0"}), kNotSupported},
    {"FirstArgumentOf240Bytes", EncodeRequest({"FCALL", kScript240, "0"}),
     kNotSupported},
    {"OnlyArgumentOf240Bytes", EncodeRequest({"FCALL", kScript240}),
     kNotSupported},
    {"NilArgument", "*2\r\n$5\r\nFCALL\r\n$-1\r\n", kNotSupported},
    {"NilThenMore", "*3\r\n$5\r\nFCALL\r\n$-1\r\n$1\r\n0\r\n", kNotSupported},
    {"EmptyArgument", EncodeRequest({"FCALL", ""}), kNotSupported},
    {"EmptyName", EncodeRequest({""}), kNotSupported},
    {"EmptyNameWithArgument", EncodeRequest({"", "k"}), kNotSupported},
    {"LowerCase", EncodeRequest({"frob", "k", "v"}), kNotSupported},
    {"LongName", EncodeRequest({std::string(300, 'F'), "k"}), kNotSupported},
    {"KeyCommandPlusALetter", EncodeRequest({"GETS", kKey129}), kNotSupported},
    {"ManyArguments",
     EncodeRequest({"HMGET", "a", "b", "c", "d", "e", "f", "g", "h"}),
     kNotSupported},
};

class ReplyTest : public ServerTest,
                  public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, RepliesExactly) {
  // An ASSERT inside StartServer only leaves that function; the wrapper ends the test as well,
  // before Connect needs the port.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, GetParam().request, GetParam().reply));
  // Nothing more came, and the connection still serves.
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, ReplyTest,
                         ::testing::ValuesIn(kReplyCases), CaseName());
INSTANTIATE_TEST_SUITE_P(UnknownName, ReplyTest,
                         ::testing::ValuesIn(kUnknownNameCases), CaseName());

}  // namespace
}  // namespace brindled::testing
