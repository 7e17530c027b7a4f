// The password rule: AUTH, refused requests counted against TryAuthCount,
// and the limits that hold before authentication.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

// Several requests below spell this password out or vary it by hand, with its length of 6 in their
// headers, so a change here means changing them too.
constexpr char kPassword[] = "s3cret";
constexpr char kAuthRequired[] = "-ERR Authentication required.\r\n";
constexpr char kAuthArity[] = "-ERR AUTH with wrong number of arguments.\r\n";
constexpr char kPasswordWrong[] = "-ERR password wrong.\r\n";
// Also serves as a sign that a request got past the password rule: an unknown name gets this reply
// only once the connection is authenticated or no password is set.
constexpr char kNotSupported[] = "-ERR command not support.\r\n";
// redis-server 7's refusal of AUTH user password for a wrong user.
constexpr char kWrongPass[] =
    "-WRONGPASS invalid username-password pair or user is disabled.\r\n";

// Without a value TryAuthCount is not set at all, which is a different case from passing "0"; the
// limit tests cover both.
ServerOptions WithPassword(std::optional<std::string> try_auth_count = {}) {
  ServerOptions options;
  options.Set("password", kPassword);
  if (try_auth_count) options.Set("TryAuthCount", *try_auth_count);
  return options;
}

const std::string kAuthGood = EncodeRequest({"AUTH", kPassword});

class AuthTest : public ServerTest {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
  // without its server. Tests that need another TryAuthCount, or no password, use ServerTest
  // directly and start the server themselves.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword()));
  }
};

TEST_F(AuthTest, PingBeforeAuthIsRefused) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, kPing, kAuthRequired));
}

// QUIT gets no exception from the password rule. The AUTH and PING that follow on the same
// connection show that it stayed open.
TEST_F(AuthTest, QuitBeforeAuthIsRefusedAndKeepsTheConnection) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, EncodeRequest({"QUIT"}), kAuthRequired));
  EXPECT_TRUE(Replies(client, kAuthGood, kOk));
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

TEST_F(AuthTest, GoodPasswordAuthenticates) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, kAuthGood, kOk));
  EXPECT_TRUE(Replies(client, kPing, kPong));
  EXPECT_TRUE(Replies(client, EncodeRequest({"SELECT", "15"}), kOk));
  // Once authenticated, AUTH is an ordinary unknown command.
  EXPECT_TRUE(Replies(client, kAuthGood, kNotSupported));
  // A bare AUTH is now told of its argument count in other words than kAuthArity, the reply before
  // authentication. A bare unknown name such as FCALL gets kNotSupported instead.
  EXPECT_TRUE(Replies(client, EncodeRequest({"AUTH"}),
                      "-ERR wrong number of arguments.\r\n"));
}

TEST_F(AuthTest, CommandNameIsCaseInsensitive) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, EncodeRequest({"auth", kPassword}), kOk));
}

// Authentication belongs to the connection: the first one's success must not open the second, and
// the second one's refusal must not undo the first.
TEST_F(AuthTest, EachConnectionAuthenticatesOnItsOwn) {
  RawClient& first = Connect();
  RawClient& second = Connect();
  EXPECT_TRUE(Replies(first, kAuthGood, kOk));
  EXPECT_TRUE(Replies(second, kPing, kAuthRequired));
  EXPECT_TRUE(Replies(first, kPing, kPong));
}

// AUTH takes one or two arguments, so none and three are the nearest counts on either side.
TEST_F(AuthTest, AuthWithWrongArgumentCount) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, EncodeRequest({"AUTH"}), kAuthArity));
  EXPECT_TRUE(Replies(
      client, EncodeRequest({"AUTH", "default", kPassword, "x"}), kAuthArity));
}

// AUTH user password: the user "default" gives the password as AUTH
// password does; any other user is refused as redis-server 7 refuses it.
// Each refusal counts against TryAuthCount.
TEST_F(AuthTest, AuthWithTheDefaultUser) {
  // Five requests are refused before the good AUTH, one fewer than the default limit of 6. Adding
  // more than one refusal ahead of it would close the connection.
  RawClient& client = Connect();
  // With the right user, a bad password gets the same reply as the one-argument form, not
  // kWrongPass.
  EXPECT_TRUE(Replies(client, EncodeRequest({"AUTH", "default", "s3cre"}),
                      kPasswordWrong));
  // The password in the user's place is just an unknown user.
  EXPECT_TRUE(
      Replies(client, EncodeRequest({"AUTH", kPassword, "x"}), kWrongPass));
  // The user name is case-sensitive, unlike the command name.
  EXPECT_TRUE(Replies(client, EncodeRequest({"AUTH", "Default", kPassword}),
                      kWrongPass));
  // A nil user is refused as a wrong user even though the password is right.
  EXPECT_TRUE(Replies(client, "*3\r\n$4\r\nAUTH\r\n$-1\r\n$6\r\ns3cret\r\n",
                      kWrongPass));
  EXPECT_TRUE(Replies(client, kPing, kAuthRequired));
  EXPECT_TRUE(
      Replies(client, EncodeRequest({"AUTH", "default", kPassword}), kOk));
  EXPECT_TRUE(Replies(client, kPing, kPong));
  // Once authenticated, as AUTH password.
  EXPECT_TRUE(Replies(client, EncodeRequest({"AUTH", "default", kPassword}),
                      kNotSupported));
}

// The same five requests are sent before and after AUTH. Beforehand each must get kAuthRequired,
// so a client without the password cannot learn from the reply whether a command exists. Five
// refusals stay within the default limit of 6.
TEST_F(AuthTest, UnknownNamesMeetThePasswordRuleFirst) {
  const std::string script240(240, 's');
  const std::string requests[] = {
      EncodeRequest({"FCALL"}),
      EncodeRequest({"FCALL", "return 1"}),
      EncodeRequest({"FCALL", "return 1", "0"}),
      EncodeRequest({"FCALL", script240, "0"}),
      "*2\r\n$5\r\nFCALL\r\n$-1\r\n",
  };
  RawClient& client = Connect();
  for (const std::string& request : requests) {
    EXPECT_TRUE(Replies(client, request, kAuthRequired));
  }
  EXPECT_TRUE(Replies(client, kAuthGood, kOk));
  for (const std::string& request : requests) {
    EXPECT_TRUE(Replies(client, request, kNotSupported));
  }
}

// The check on the command name's length runs ahead of the password check, so the reply is not
// kAuthRequired. NilCommandNameDoesNotCountAsRefusal shows that such a request also leaves the
// refusal count alone.
TEST_F(AuthTest, NilCommandNameIsAnsweredBeforeThePasswordRule) {
  RawClient& client = Connect();
  EXPECT_TRUE(
      Replies(client, "*1\r\n$-1\r\n", "-ERR key length too long > 128.\r\n"));
}

struct WrongPasswordCase {
  const char* name;
  std::string request;
};

// GoogleTest finds this overload by argument type and prints the case's name; without it a failure
// would show the struct as raw bytes.
void PrintTo(const WrongPasswordCase& c, std::ostream* os) { *os << c.name; }

// A nil password is refused as a wrong one, not as a missing argument. 16384 bytes is the longest
// bulk accepted before authentication, so that case still gets a reply; BulkOf16KiBPlusOne below
// has one byte more and is closed.
const WrongPasswordCase kWrongPasswords[] = {
    {"OtherCase", EncodeRequest({"AUTH", "S3CRET"})},
    {"Prefix", EncodeRequest({"AUTH", "s3cre"})},
    {"Longer", EncodeRequest({"AUTH", "s3cret!"})},
    {"Empty", EncodeRequest({"AUTH", ""})},
    {"Nil", "*2\r\n$4\r\nAUTH\r\n$-1\r\n"},
    {"Of16KiB", EncodeRequest({"AUTH", std::string(16384, 's')})},
};

class WrongPasswordTest
    : public AuthTest,
      public ::testing::WithParamInterface<WrongPasswordCase> {};

TEST_P(WrongPasswordTest, IsRefused) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, GetParam().request, kPasswordWrong));
  // The connection must survive the refusal and still be unauthenticated.
  EXPECT_TRUE(Replies(client, kPing, kAuthRequired));
}

INSTANTIATE_TEST_SUITE_P(Auth, WrongPasswordTest,
                         ::testing::ValuesIn(kWrongPasswords), CaseName());

// A request written out whole, zero bytes included.
template <size_t N>
std::string Raw(const char (&bytes)[N]) {
  // N counts the literal's closing zero, which N - 1 drops. Passing the length keeps the zero
  // bytes inside, where construction from a bare pointer would stop at the first: "s3cret\0xyz"
  // has to travel as 10 bytes, as its header says. A digit right after \0 would become part of the
  // escape.
  return std::string(bytes, N - 1);
}

// Near misses of the right password, each sent raw so that a zero byte
// travels as it is; none may let the connection write.
const WrongPasswordCase kNearMisses[] = {
    {"ZeroByteAfterPassword",
     Raw("*2\r\n$4\r\nAUTH\r\n$10\r\ns3cret\0xyz\r\n")},
    {"ZeroByteAtTheEnd", Raw("*2\r\n$4\r\nAUTH\r\n$7\r\ns3cret\0\r\n")},
    {"ZeroByteInside", Raw("*2\r\n$4\r\nAUTH\r\n$7\r\ns3c\0ret\r\n")},
    {"ZeroByteFirst", Raw("*2\r\n$4\r\nAUTH\r\n$7\r\n\0s3cret\r\n")},
    {"OneByteShorter", EncodeRequest({"AUTH", "s3cre"})},
    {"OneByteLonger", EncodeRequest({"AUTH", "s3crett"})},
    {"HelloZeroByteAtTheEnd",
     Raw("*5\r\n$5\r\nHELLO\r\n$1\r\n3\r\n$4\r\nAUTH\r\n$7\r\ndefault\r\n"
         "$7\r\ns3cret\0\r\n")},
    {"HelloZeroByteAfterPassword",
     Raw("*5\r\n$5\r\nHELLO\r\n$1\r\n2\r\n$4\r\nAUTH\r\n$7\r\ndefault\r\n"
         "$10\r\ns3cret\0xyz\r\n")},
    {"HelloOneByteShorter",
     EncodeRequest({"HELLO", "2", "AUTH", "default", "s3cre"})},
};

class NearMissPasswordTest
    : public AuthTest,
      public ::testing::WithParamInterface<WrongPasswordCase> {};

// The refused SET alone would not prove that nothing was stored, so the test then authenticates on
// the same connection and reads the key back as nil. The HELLO cases must get the same reply as
// AUTH.
TEST_P(NearMissPasswordTest, IsRefusedAndCannotWrite) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, GetParam().request, kPasswordWrong));
  EXPECT_TRUE(Replies(client, EncodeRequest({"SET", "k", "v"}), kAuthRequired));
  EXPECT_TRUE(Replies(client, kAuthGood, kOk));
  EXPECT_TRUE(Replies(client, EncodeRequest({"GET", "k"}), "$-1\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Auth, NearMissPasswordTest,
                         ::testing::ValuesIn(kNearMisses), CaseName());

// TryAuthCount: that many refused requests are answered; the next one
// closes the connection without a reply. 0, negative and missing mean 6.
struct LimitCase {
  const char* name;
  // No value means the option is left out of the server's settings.
  std::optional<std::string> setting;
  // The number of refusals that should be answered, which differs from the setting where the
  // default applies.
  int limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase kLimits[] = {
    {"Default", std::nullopt, 6},
    {"Six", "6", 6},
    {"One", "1", 1},
    {"Three", "3", 3},
    {"Zero", "0", 6},
};

class TryAuthCountTest : public ServerTest,
                         public ::testing::WithParamInterface<LimitCase> {};

// Mixes the kinds of refusal to show that they share one count. With a limit of 6 the loop goes
// through all five kinds and then starts again with PING; with a limit of 3 it sends the first
// three.
TEST_P(TryAuthCountTest, RefusalsPastTheLimitClose) {
  ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword(GetParam().setting)));
  RawClient& client = Connect();
  // Every kind of refusal counts.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {kPing, kAuthRequired},
      {EncodeRequest({"AUTH", "nope"}), kPasswordWrong},
      {EncodeRequest({"AUTH"}), kAuthArity},
      {EncodeRequest({"GET", "k"}), kAuthRequired},
      {EncodeRequest({"AUTH", "admin", kPassword}), kWrongPass},
  };
  for (int i = 0; i < GetParam().limit; ++i) {
    const auto& [request, reply] = refusals[i % refusals.size()];
    ASSERT_TRUE(Replies(client, request, reply)) << "refusal " << i + 1;
  }
  // This is request limit + 1, the first that gets no reply.
  ASSERT_TRUE(client.Send(kPing));
  EXPECT_TRUE(ClosesSilently(client));
}

// With the limit used up, a good AUTH is still accepted: the close comes with the next refusal,
// not with the next request.
TEST_P(TryAuthCountTest, GoodAuthJustBeforeTheLimit) {
  ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword(GetParam().setting)));
  RawClient& client = Connect();
  for (int i = 0; i < GetParam().limit; ++i) {
    ASSERT_TRUE(Replies(client, kPing, kAuthRequired)) << "refusal " << i + 1;
  }
  EXPECT_TRUE(Replies(client, kAuthGood, kOk));
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(Auth, TryAuthCountTest, ::testing::ValuesIn(kLimits),
                         CaseName());

// Input that is not a valid request counts as a refusal too. Each send waits for its reply, so the
// server sees three separate receives, and the fourth is closed without an answer.
TEST_F(ServerTest, MalformedReceivesCountBeforeAuth) {
  ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword("3")));
  RawClient& client = Connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Replies(client, "PING\r\n", kWrongFormat)) << "receive " << i;
  }
  ASSERT_TRUE(client.Send("PING\r\n"));
  EXPECT_TRUE(ClosesSilently(client));
}

// The limit is 1, so a single counted nil name would already make the later PING close the
// connection. Instead one PING is still answered and only the second one closes.
TEST_F(ServerTest, NilCommandNameDoesNotCountAsRefusal) {
  ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword("1")));
  RawClient& client = Connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Replies(client, "*1\r\n$-1\r\n",
                        "-ERR key length too long > 128.\r\n"));
  }
  EXPECT_TRUE(Replies(client, kPing, kAuthRequired));
  ASSERT_TRUE(client.Send(kPing));
  EXPECT_TRUE(ClosesSilently(client));
}

// Four requests arrive in one send with a limit of 2: two are answered, the third closes the
// connection, and the fourth must get nothing. The two replies have to reach the client before the
// close.
TEST_F(ServerTest, PipelinedRefusalsStopAtTheLimit) {
  ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword("2")));
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(kPing + kPing + kPing + kPing));
  std::string got;
  EXPECT_TRUE(client.WaitClosed(&got));
  EXPECT_EQ(Printable(got),
            Printable(std::string(kAuthRequired) + std::string(kAuthRequired)));
}

// Before AUTH, with a password set, a request that announces more than 10
// elements or a bulk longer than 16 KiB closes the connection at once: the
// client trickles bytes and never gets to finish the request.
struct PreAuthCase {
  const char* name;
  // Only the announcement of a size over the limit; the request is incomplete when it has been
  // sent.
  std::string header;
  std::string trickle;  // repeated after the header until the close
};

void PrintTo(const PreAuthCase& c, std::ostream* os) { *os << c.name; }

// Both limits are probed one past the edge, 11 elements and 16385 bytes, and far beyond it.
// HugeCommandName shows that the bulk limit holds for the first element as well. The largest
// allowed sizes are covered by TenElementsAreAllowedBeforeAuth and the Of16KiB password case.
const PreAuthCase kPreAuthCases[] = {
    {"ElevenElements", "*11\r\n", "$1\r\nx\r\n"},
    {"ThousandElements", "*1000\r\n", "$1\r\nx\r\n"},
    {"BulkOf16KiBPlusOne", "*2\r\n$4\r\nAUTH\r\n$16385\r\n", "x"},
    {"HugeBulk", "*2\r\n$4\r\nAUTH\r\n$99999999\r\n", "x"},
    {"HugeCommandName", "*1\r\n$20000\r\n", "x"},
};

class PreAuthLimitTest : public ServerTest,
                         public ::testing::WithParamInterface<PreAuthCase> {};

TEST_P(PreAuthLimitTest, ClosesWhileTheClientTrickles) {
  ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword()));
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(GetParam().header));
  // Far fewer bytes than the request needs: the close must come from the
  // announcement, not from the end of the request.
  for (int i = 0; i < 40 && !client.peer_closed(); ++i) {
    // Sets the pace at 25 ms a round, about one second over 40 rounds, and catches any reply. The
    // eleven-element request would be whole after eleven rounds, so a server that waited for its
    // end and answered would fail here.
    std::string early = client.ReadFor(std::chrono::milliseconds(25));
    ASSERT_EQ(Printable(early), "") << "a reply instead of a silent close";
    // A failed send means that the server has already closed, which is the outcome wanted, so the
    // loop ends without a failure.
    if (!client.Send(GetParam().trickle)) break;
  }
  EXPECT_TRUE(ClosesSilently(client, std::chrono::milliseconds(2000)));
}

INSTANTIATE_TEST_SUITE_P(Auth, PreAuthLimitTest,
                         ::testing::ValuesIn(kPreAuthCases), CaseName());

TEST_F(AuthTest, TenElementsAreAllowedBeforeAuth) {
  RawClient& client = Connect();
  std::vector<std::string> elements = {"AUTH"};
  // AUTH and nine more elements, exactly the 10 allowed, so the request is read to its end and
  // refused for its argument count.
  elements.resize(10, "x");
  std::string request = EncodeRequest(elements);
  // Announced first, completed later.
  ASSERT_TRUE(client.Send(request.substr(0, 4)));
  // The first piece holds "*10" and the carriage return but not the line feed. The pause gives the
  // server time to read that piece on its own, so it has to keep a half-received header until the
  // rest comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Replies(client, request.substr(4), kAuthArity));
}

// The same connection goes from limited to unlimited once AUTH succeeds. 11 elements and a
// 20000-byte bulk would each have closed it before; kNotSupported shows that both requests were
// read whole and reached the command lookup.
TEST_F(AuthTest, LimitsAreLiftedAfterAuth) {
  RawClient& client = Connect();
  ASSERT_TRUE(Replies(client, kAuthGood, kOk));
  std::vector<std::string> elements = {"FROB"};
  elements.resize(11, "x");
  EXPECT_TRUE(Replies(client, EncodeRequest(elements), kNotSupported));
  EXPECT_TRUE(Replies(client, EncodeRequest({"FROB", std::string(20000, 'k')}),
                      kNotSupported));
}

// The same two requests as in LimitsAreLiftedAfterAuth, without any AUTH: the limits depend on a
// password being set, not merely on the client not having authenticated.
TEST_F(ServerTest, NoPreAuthLimitsWithoutPassword) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  std::vector<std::string> elements = {"FROB"};
  elements.resize(11, "x");
  EXPECT_TRUE(Replies(client, EncodeRequest(elements), kNotSupported));
  EXPECT_TRUE(Replies(client, EncodeRequest({"FROB", std::string(20000, 'k')}),
                      kNotSupported));
}

}  // namespace
}  // namespace brindled::testing
