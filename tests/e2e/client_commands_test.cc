// The commands client libraries send on connecting: INFO, ECHO, HELLO and
// CLIENT, byte for byte, under the password rule, and never in the command
// log.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

constexpr char kPassword[] = "s3cret";
// Sent for a command that needs a login the connection has not made. In the password tests each
// such refusal also counts toward the connection's limit.
constexpr char kAuthRequired[] = "-ERR Authentication required.\r\n";
constexpr char kPasswordWrong[] = "-ERR password wrong.\r\n";
// Besides unknown commands, this answers known ones in a form the server does not take: PING with
// an argument, CLIENT KILL and CLIENT with a nil subcommand.
constexpr char kNotSupported[] = "-ERR command not support.\r\n";
constexpr char kWrongArity[] = "-ERR wrong number of arguments.\r\n";
constexpr char kBadParameter[] = "-ERR parameter not expect.\r\n";
constexpr char kSyntaxError[] = "-ERR syntax error.\r\n";
// The error code here is NOPROTO, not ERR, and there is no full stop before the CR LF, so the
// bytes differ in shape from the other errors.
constexpr char kNoProto[] = "-NOPROTO unsupported protocol version\r\n";
constexpr char kBadName[] =
    "-ERR Client names cannot contain spaces, newlines or special "
    "characters.\r\n";
constexpr char kBadLibrary[] =
    "-ERR Client library names and versions cannot contain spaces, newlines "
    "or special characters.\r\n";
constexpr char kNil[] = "$-1\r\n";
constexpr char kOkReply[] = "+OK\r\n";

// HELLO's reply around the connection's number.
constexpr char kHelloHead[] =
    "*14\r\n$6\r\nserver\r\n$8\r\nbrindled\r\n$7\r\nversion\r\n$3\r\n1.0\r\n"
    "$5\r\nproto\r\n:2\r\n$2\r\nid\r\n:";
// Begins with the CR LF that ends the integer left open by kHelloHead. The array header *14 counts
// seven name and value pairs, from server to modules, and the last value is an empty array.
constexpr char kHelloTail[] =
    "\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n"
    "$7\r\nmodules\r\n*0\r\n";

// With id 7 the middle of the reply reads ":7\r\n$4\r\nmode", since the head ends in the colon and
// the tail starts with the line end.
std::string HelloReply(int64_t id) {
  return kHelloHead + std::to_string(id) + kHelloTail;
}

std::string Bulk(std::string_view bytes) { return EncodeBulk(bytes); }

// One reply line, CR LF included; shorter when the connection ended first.
std::string ReadLine(RawClient& client) {
  std::string line;
  // The 4096 byte bound ends the loop even when no CR LF ever comes, so a broken reply shows up as
  // a failed comparison and not as an endless read.
  while (line.size() < 4096 && !line.ends_with("\r\n")) {
    // One byte per read, so that nothing after the line is consumed. Info relies on this: the bulk
    // body it reads next must still be in the stream.
    const std::string got = client.Read(1);
    if (got.empty()) break;
    line += got;
  }
  return line;
}

// The number of ":<n>\r\n", or nullopt for any other line.
std::optional<int64_t> IntegerLine(const std::string& line) {
  // Four bytes are the shortest valid line: the colon, one digit and CR LF.
  if (line.size() < 4 || line[0] != ':' || !line.ends_with("\r\n")) {
    return std::nullopt;
  }
  // stoll throws on text that does not start with a number and on values out of range. Both become
  // nullopt, so a bad reply fails the calling test's own check instead of ending it with an
  // exception.
  try {
    size_t used = 0;
    // Drops the colon and the CR LF: ":12\r\n" has 5 bytes, so this takes 2 bytes from position 1,
    // "12".
    const std::string digits = line.substr(1, line.size() - 3);
    const int64_t value = std::stoll(digits, &used);
    // stoll stops quietly at the first byte that is not a digit. Comparing the count it used with
    // the length rejects a line such as ":12x\r\n".
    if (used != digits.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// Gives nullopt both when the send fails and when the reply is not an integer line, such as an
// error. An error line is still read to its end, so the next reply starts at the right byte.
std::optional<int64_t> ClientId(RawClient& client) {
  if (!client.Send(EncodeRequest({"CLIENT", "ID"}))) return std::nullopt;
  return IntegerLine(ReadLine(client));
}

// Sends a HELLO and reads its reply, which must be byte for byte HELLO's
// around some connection number; that number, or nullopt.
std::optional<int64_t> Hello(RawClient& client, const std::string& request) {
  if (!client.Send(request)) return std::nullopt;
  // The sizeof of the array includes the terminating zero, which is not sent, hence the minus one.
  const std::string head = client.Read(sizeof kHelloHead - 1);
  if (head != kHelloHead) {
    ADD_FAILURE() << "HELLO reply starts \"" << Printable(head) << "\"";
    return std::nullopt;
  }
  std::string number;
  // A 64-bit integer needs at most 20 characters with its sign, so 24 is room enough for a valid
  // number and still stops a reply that never ends it.
  while (number.size() < 24) {
    const std::string got = client.Read(1);
    // The CR that ends the number is consumed here and not added to it.
    if (got.empty() || got == "\r") break;
    number += got;
  }
  // Two less than the array's size: one for the terminating zero and one for the CR the loop above
  // has already taken. The comparison below puts that CR back in front.
  const std::string tail = client.Read(sizeof kHelloTail - 2);
  if ("\r" + tail != kHelloTail) {
    ADD_FAILURE() << "HELLO reply ends \"" << Printable(tail) << "\"";
    return std::nullopt;
  }
  // The digits are wrapped as an integer line again so that IntegerLine applies the same checks:
  // "17" becomes ":17\r\n", while an empty or mixed number gives nullopt.
  return IntegerLine(":" + number + "\r\n");
}

// The text of INFO's bulk reply, or nullopt for any other reply.
std::optional<std::string> Info(RawClient& client,
                                std::initializer_list<std::string_view> words) {
  // With no words this is a plain INFO. The words are sent as given, so their case reaches the
  // server unchanged.
  std::vector<std::string> elements{"INFO"};
  elements.insert(elements.end(), words.begin(), words.end());
  if (!client.Send(EncodeRequest(elements))) return std::nullopt;
  const std::string header = ReadLine(client);
  if (header.size() < 4 || header[0] != '$') {
    ADD_FAILURE() << "INFO reply starts \"" << Printable(header) << "\"";
    return std::nullopt;
  }
  // stoul stops at the CR, so the line end needs no trimming: "$120\r\n" gives 120.
  const size_t length = std::stoul(header.substr(1));
  // The two extra bytes are the CR LF after the body. They must be read too, or the next reply on
  // this connection would seem to start with them.
  const std::string body = client.Read(length + 2);
  // A body cut short by a closed connection, or one whose announced length is wrong, ends up here.
  // No failure is recorded, so the caller has to check the result.
  if (body.size() != length + 2 || !body.ends_with("\r\n")) {
    return std::nullopt;
  }
  return body.substr(0, length);
}

// INFO's text split into its lines; each must end with CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A CR LF ends a line and does not start another, so "a\r\n\r\nb\r\n" gives "a", "" and "b" with
  // no empty line at the end. Empty text gives no lines.
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      // Records a failure without stopping the test. The lines found so far are still returned,
      // but the unfinished one is left out.
      ADD_FAILURE() << "line without CR LF: \"" << text.substr(start) << "\"";
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The headings of INFO's text, checking that each one after the first
// follows a blank line and that every other line is name:value.
std::vector<std::string> Headings(const std::string& text) {
  // Headings come back in the order of the text, so comparing the result with a list checks the
  // order of the sections as well as which ones are there.
  std::vector<std::string> headings;
  const std::vector<std::string> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("# ")) {
      if (i > 0) {
        EXPECT_EQ(lines[i - 1], "") << "before " << line;
      }
      headings.push_back(line.substr(2));
    } else if (!line.empty()) {
      EXPECT_NE(line.find(':'), std::string::npos) << line;
    } else {
      // The bound is tested first so that a blank last line fails instead of reading past the
      // vector. Two blank lines in a row fail as well, since the first is not followed by a
      // heading.
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].starts_with("# "))
          << "blank line " << i << " not before a heading";
    }
  }
  return headings;
}

// Splits at the first colon, so a value may hold more of them: "db0:keys=2,expires=1" gives "db0"
// and "keys=2,expires=1". Headings and blank lines are skipped, and a repeated name keeps its last
// value.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Lines(text)) {
    const size_t colon = line.find(':');
    if (line.starts_with("#") || colon == std::string::npos) continue;
    fields[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return fields;
}

// Plain digits only, with no sign or space. The empty string is no number, which makes a field
// that INFO lacks fail the check, because looking it up in the map gives an empty string.
bool IsNumber(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// A file that does not exist yet reads as empty, which lets a test poll for one the server has
// still to create. Binary mode keeps the bytes as they are for exact comparison.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In the order the server writes them, which the tests compare too. kSectionCases copies this
// vector while it is being initialized, so the definition has to stay above that table.
const std::vector<std::string> kAllHeadings = {
    "Server", "Clients", "Memory", "Persistence", "Locks", "Keyspace"};

class ClientCommandsTest : public ServerTest {
 protected:
  // The server runs without a password here. A fatal failure in SetUp makes GoogleTest skip the
  // test body, so no test goes on without its server.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartServer()); }
};

// One request on a fresh connection and its whole reply.
struct ReplyCase {
  // Identifies the row in test output, so it should be unique within its table.
  const char* name;
  // The raw bytes to send, not a list of words, so that a row can also hold a nil element
  // ("$-1\r\n") written out by hand.
  std::string request;
  std::string reply;
};

// GoogleTest finds this by argument type when it prints a parameter. Without it a failure would
// show the struct as a dump of bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// The length is given because the first byte is zero, and a constructor taking a C string would
// stop there with nothing. The bytes include CR LF, '$' and '*', which mean something in the
// protocol, so ECHO has to go by the announced length and not by content.
const std::string kBinary("\0\r\n$*\x01\xff\x7f zero\0end", 16);

// Each row becomes a test with its own server, so a name set by one row cannot be seen by another.
// Some rows fix which check wins: HELLO 4 with AUTH is refused for its version, and " 2" with a
// leading space does not pass as version 2. The table uses kBinary and must stay below it.
const ReplyCase kReplyCases[] = {
    {"Echo", EncodeRequest({"ECHO", "hello"}), "$5\r\nhello\r\n"},
    {"EchoInLowerCase", EncodeRequest({"echo", "hello"}), "$5\r\nhello\r\n"},
    {"EchoBinary", EncodeRequest({"ECHO", kBinary}), Bulk(kBinary)},
    {"EchoEmpty", EncodeRequest({"ECHO", ""}), "$0\r\n\r\n"},
    // Not a key: no key length limit.
    {"EchoLongerThanAKey", EncodeRequest({"ECHO", std::string(300, 'e')}),
     Bulk(std::string(300, 'e'))},
    {"EchoOf1MiB", EncodeRequest({"ECHO", std::string(1 << 20, 'm')}),
     Bulk(std::string(1 << 20, 'm'))},
    {"EchoAlone", EncodeRequest({"ECHO"}), kWrongArity},
    {"EchoTwoMessages", EncodeRequest({"ECHO", "a", "b"}), kWrongArity},
    {"EchoNil", "*2\r\n$4\r\nECHO\r\n$-1\r\n", kBadParameter},
    {"Hello4", EncodeRequest({"HELLO", "4"}), kNoProto},
    {"Hello1", EncodeRequest({"HELLO", "1"}), kNoProto},
    {"HelloNotANumber", EncodeRequest({"HELLO", "abc"}), kNoProto},
    {"HelloTwoWithSpace", EncodeRequest({"HELLO", " 2"}), kNoProto},
    {"HelloNilVersion", "*2\r\n$5\r\nHELLO\r\n$-1\r\n", kNoProto},
    {"Hello4WithAuth", EncodeRequest({"HELLO", "4", "AUTH", "default", "x"}),
     kNoProto},
    {"HelloThirty", EncodeRequest({"HELLO", "30"}), kNoProto},
    {"HelloUnknownOption", EncodeRequest({"HELLO", "2", "FOO"}), kSyntaxError},
    {"HelloAuthWithoutPassword", EncodeRequest({"HELLO", "2", "AUTH", "u"}),
     kSyntaxError},
    {"HelloSetNameWithoutName", EncodeRequest({"HELLO", "2", "SETNAME"}),
     kSyntaxError},
    {"HelloSetNameWithSpace", EncodeRequest({"HELLO", "2", "SETNAME", "a b"}),
     kBadName},
    {"ClientAlone", EncodeRequest({"CLIENT"}), kWrongArity},
    // redis-server 7 answers the three errors below with these bytes but
    // for its syntax error's text.
    {"ClientListUnknownType", EncodeRequest({"CLIENT", "LIST", "TYPE", "x y"}),
     "-ERR Unknown client type 'x y'\r\n"},
    {"ClientListIdNotANumber", EncodeRequest({"CLIENT", "LIST", "ID", "1x"}),
     "-ERR Invalid client ID\r\n"},
    {"ClientListUnknownOption", EncodeRequest({"CLIENT", "LIST", "x"}),
     kSyntaxError},
    {"ClientListTypeMaster",
     EncodeRequest({"CLIENT", "LIST", "TYPE", "master"}), "$0\r\n\r\n"},
    {"ClientListIdNone", EncodeRequest({"CLIENT", "LIST", "ID", "0", "-1"}),
     "$0\r\n\r\n"},
    {"ClientInfoWithArgument", EncodeRequest({"CLIENT", "INFO", "x"}),
     kWrongArity},
    {"ClientKill", EncodeRequest({"CLIENT", "KILL", "127.0.0.1:1"}),
     kNotSupported},
    {"ClientNilSubcommand", "*2\r\n$6\r\nCLIENT\r\n$-1\r\n", kNotSupported},
    {"ClientIdWithArgument", EncodeRequest({"CLIENT", "ID", "x"}), kWrongArity},
    {"ClientGetNameUnset", EncodeRequest({"CLIENT", "GETNAME"}), kNil},
    {"ClientGetNameWithArgument", EncodeRequest({"CLIENT", "GETNAME", "x"}),
     kWrongArity},
    {"ClientSetName", EncodeRequest({"CLIENT", "SETNAME", "worker-1"}),
     kOkReply},
    {"ClientSetNameInLowerCase", EncodeRequest({"client", "setname", "w"}),
     kOkReply},
    {"ClientSetNameAlone", EncodeRequest({"CLIENT", "SETNAME"}), kWrongArity},
    {"ClientSetNameTwoNames", EncodeRequest({"CLIENT", "SETNAME", "a", "b"}),
     kWrongArity},
    {"ClientSetNameWithSpace", EncodeRequest({"CLIENT", "SETNAME", "a b"}),
     kBadName},
    {"ClientSetNameWithNewline", EncodeRequest({"CLIENT", "SETNAME", "a\nb"}),
     kBadName},
    {"ClientSetNameWithZeroByte",
     EncodeRequest({"CLIENT", "SETNAME", std::string("a\0b", 3)}), kBadName},
    {"ClientSetNameNil", "*3\r\n$6\r\nCLIENT\r\n$7\r\nSETNAME\r\n$-1\r\n",
     kBadParameter},
    {"ClientSetInfoLibName",
     EncodeRequest({"CLIENT", "SETINFO", "LIB-NAME", "redis-py"}), kOkReply},
    {"ClientSetInfoLibVersion",
     EncodeRequest({"CLIENT", "SETINFO", "lib-ver", "5.0.1"}), kOkReply},
    {"ClientSetInfoOtherAttribute",
     EncodeRequest({"CLIENT", "SETINFO", "LIB-FOO", "x"}), kSyntaxError},
    {"ClientSetInfoWithSpace",
     EncodeRequest({"CLIENT", "SETINFO", "LIB-NAME", "a b"}), kBadLibrary},
    {"ClientSetInfoWithoutValue",
     EncodeRequest({"CLIENT", "SETINFO", "LIB-NAME"}), kWrongArity},
    {"InfoUnknownSection", EncodeRequest({"INFO", "nosuch"}), "$0\r\n\r\n"},
    // The commands around them keep their replies.
    {"PingWithArgument", EncodeRequest({"PING", "hello"}), kNotSupported},
    {"UnknownCommandWithKey", EncodeRequest({"ECHOS", "k"}), kNotSupported},
};

class ClientCommandReplyTest : public ClientCommandsTest,
                               public ::testing::WithParamInterface<ReplyCase> {
};

TEST_P(ClientCommandReplyTest, RepliesExactly) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, GetParam().request, GetParam().reply));
  // Shows that the connection survived the request and that the reply had no surplus bytes, since
  // those would arrive ahead of the PONG.
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(ClientCommands, ClientCommandReplyTest,
                         ::testing::ValuesIn(kReplyCases), CaseName());

TEST_F(ClientCommandsTest, HelloDescribesTheServerWithTheConnectionsNumber) {
  RawClient& client = Connect();
  // The number has to be known first, because HELLO's reply contains it and is compared as a
  // whole.
  const std::optional<int64_t> id = ClientId(client);
  ASSERT_TRUE(id.has_value());
  EXPECT_GT(*id, 0);
  EXPECT_TRUE(Replies(client, EncodeRequest({"HELLO"}), HelloReply(*id)));
  EXPECT_TRUE(Replies(client, EncodeRequest({"HELLO", "2"}), HelloReply(*id)));
  // Without a password any credentials are taken.
  EXPECT_TRUE(Replies(client,
                      EncodeRequest({"hello", "2", "auth", "default", "any"}),
                      HelloReply(*id)));
  // SETNAME stands before AUTH here, so the options are taken in either order.
  EXPECT_TRUE(Replies(client,
                      EncodeRequest({"HELLO", "2", "SETNAME", "app-1", "AUTH",
                                     "default", "any"}),
                      HelloReply(*id)));
  EXPECT_TRUE(
      Replies(client, EncodeRequest({"CLIENT", "GETNAME"}), Bulk("app-1")));
}

TEST_F(ClientCommandsTest, EachConnectionHasItsOwnNumberAndName) {
  RawClient& first = Connect();
  RawClient& second = Connect();
  const std::optional<int64_t> firstId = ClientId(first);
  const std::optional<int64_t> secondId = ClientId(second);
  ASSERT_TRUE(firstId.has_value() && secondId.has_value());
  EXPECT_NE(*firstId, *secondId);
  EXPECT_EQ(ClientId(first), firstId) << "the number stays";

  EXPECT_TRUE(
      Replies(first, EncodeRequest({"CLIENT", "SETNAME", "alpha"}), kOk));
  // Asked after the first connection was named: a name kept for the whole server and not per
  // connection would show up here.
  EXPECT_TRUE(Replies(second, EncodeRequest({"CLIENT", "GETNAME"}), kNil));
  EXPECT_TRUE(
      Replies(first, EncodeRequest({"CLIENT", "GETNAME"}), Bulk("alpha")));
  // A refused name leaves the one before.
  EXPECT_TRUE(
      Replies(first, EncodeRequest({"CLIENT", "SETNAME", "a b"}), kBadName));
  EXPECT_TRUE(
      Replies(first, EncodeRequest({"CLIENT", "GETNAME"}), Bulk("alpha")));
  // The empty name clears it.
  EXPECT_TRUE(Replies(first, EncodeRequest({"CLIENT", "SETNAME", ""}), kOk));
  EXPECT_TRUE(Replies(first, EncodeRequest({"CLIENT", "GETNAME"}), kNil));
}

TEST_F(ClientCommandsTest, InfoReportsTheServersState) {
  // This connection is one of the two that connected_clients must report below. Its PING is
  // answered before INFO is sent, so the server has surely accepted it by then.
  RawClient& other = Connect();
  ASSERT_TRUE(Replies(other, kPing, kPong));
  RawClient& client = Connect();
  const std::optional<std::string> text = Info(client, {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Headings(*text), kAllHeadings);
  // Client libraries read the command level from the section's first line.
  EXPECT_TRUE(text->starts_with("# Server\r\nredis_version:7.0.0\r\n"))
      << Printable(*text);
  // Not const, because operator[] inserts an empty string for a missing name. A field the server
  // leaves out therefore fails its comparison and does not stop the test.
  std::map<std::string, std::string> fields = Fields(*text);
  EXPECT_EQ(fields["redis_version"], "7.0.0");
  EXPECT_EQ(fields["brindled_version"], "1.0");
  EXPECT_EQ(fields["redis_mode"], "standalone");
  EXPECT_EQ(fields["role"], "master");
  EXPECT_EQ(fields["loading"], "0");
  EXPECT_EQ(fields["tcp_port"], std::to_string(server().port()));
  EXPECT_EQ(fields["process_id"], std::to_string(server().pid()));
  EXPECT_TRUE(IsNumber(fields["uptime_in_seconds"]));
  EXPECT_EQ(fields["connected_clients"], "2");
  EXPECT_TRUE(IsNumber(fields["used_memory_rss"]));
  EXPECT_NE(fields["used_memory_rss"], "0");
  EXPECT_TRUE(IsNumber(fields["used_memory"]));
  EXPECT_TRUE(IsNumber(fields["cmdlog_size"]));
  EXPECT_TRUE(IsNumber(fields["cmdlog_buffered"]));
  EXPECT_EQ(fields["last_snapshot_time"], "0");
  for (const char* lock :
       {"locks_held", "lock_waiters", "lock_wait_memory", "lock_grants",
        "lock_takeovers", "lock_wait_timeouts"}) {
    // This server is new and no client has taken a lock, so each counter must still be at its
    // start.
    EXPECT_EQ(fields[lock], "0") << lock;
  }
  // Nothing stored yet: the keyspace section is its heading alone.
  EXPECT_TRUE(text->ends_with("\r\n\r\n# Keyspace\r\n")) << Printable(*text);
}

// The words are sent after INFO. The headings are those expected in the reply, in the reply's
// order.
struct SectionCase {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> headings;
};

void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

// The sections follow the server's order, not the request's: asking for persistence and then
// Clients gives Clients first. A section named twice appears once, and an unknown name beside a
// known one is ignored.
const SectionCase kSectionCases[] = {
    {"Server", {"server"}, {"Server"}},
    {"ServerInUpperCase", {"SERVER"}, {"Server"}},
    {"Keyspace", {"keyspace"}, {"Keyspace"}},
    {"Locks", {"LOCKS"}, {"Locks"}},
    {"TwoInTheirOwnOrder",
     {"persistence", "Clients"},
     {"Clients", "Persistence"}},
    {"Repeated", {"memory", "memory"}, {"Memory"}},
    {"UnknownBesideKnown", {"nosuch", "memory"}, {"Memory"}},
    {"All", {"all"}, kAllHeadings},
    {"Default", {"default"}, kAllHeadings},
    {"Everything", {"Everything"}, kAllHeadings},
};

class InfoSectionTest : public ClientCommandsTest,
                        public ::testing::WithParamInterface<SectionCase> {};

TEST_P(InfoSectionTest, SelectsItsSections) {
  RawClient& client = Connect();
  // Builds the request by hand because Info takes an initializer list, which cannot be made from a
  // vector known only at run time.
  std::vector<std::string> elements{"INFO"};
  for (const std::string& word : GetParam().words) elements.push_back(word);
  ASSERT_TRUE(client.Send(EncodeRequest(elements)));
  const std::string header = ReadLine(client);
  ASSERT_TRUE(header.starts_with("$")) << Printable(header);
  const std::string body = client.Read(std::stoul(header.substr(1)) + 2);
  // Cuts off the CR LF that closes the bulk string. Left on, it would count as a blank line at the
  // end and fail the check in Headings.
  EXPECT_EQ(Headings(body.substr(0, body.size() - 2)), GetParam().headings);
}

INSTANTIATE_TEST_SUITE_P(ClientCommands, InfoSectionTest,
                         ::testing::ValuesIn(kSectionCases), CaseName());

TEST_F(ClientCommandsTest, KeyspaceLinesFollowTheData) {
  RawClient& client = Connect();
  ASSERT_TRUE(Replies(client, EncodeRequest({"SET", "a", "1"}), kOk));
  // The lifetimes used here, 100 seconds and 100000 milliseconds, are the same length and far
  // longer than the test should take, so both keys still count when INFO is asked.
  ASSERT_TRUE(
      Replies(client, EncodeRequest({"SET", "b", "2", "EX", "100"}), kOk));
  ASSERT_TRUE(Replies(client, EncodeRequest({"SELECT", "3"}), kOk));
  ASSERT_TRUE(
      Replies(client, EncodeRequest({"SET", "c", "3", "PX", "100000"}), kOk));
  // Database 0 holds a and b, of which only b expires, hence keys=2,expires=1. Database 3 holds c
  // alone, which expires, hence 1 and 1. Databases without keys get no line.
  EXPECT_EQ(Info(client, {"keyspace"}),
            "# Keyspace\r\n"
            "db0:keys=2,expires=1\r\n"
            "db3:keys=1,expires=1\r\n");
  // Sent while database 3 is selected, yet the line of database 0 has to go as well.
  ASSERT_TRUE(Replies(client, EncodeRequest({"FLUSHALL"}), kOk));
  EXPECT_EQ(Info(client, {"keyspace"}), "# Keyspace\r\n");
}

// The sweeper writes the log's buffer to the file every second.
class ClientCommandsLogTest : public ServerTest {
 protected:
  void SetUp() override {
    // The option has to be set before the start, since StartServer is what receives it.
    ServerOptions options;
    options.Set("IntervalDelExpire", "1");
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
  }
};

TEST_F(ClientCommandsLogTest, NothingOfThemReachesTheCommandLog) {
  RawClient& client = Connect();
  const std::vector<std::string> requests = {
      EncodeRequest({"ECHO", "e"}),
      EncodeRequest({"INFO"}),
      EncodeRequest({"INFO", "keyspace"}),
      EncodeRequest({"HELLO", "2", "SETNAME", "h"}),
      EncodeRequest({"HELLO", "3"}),
      EncodeRequest({"CLIENT", "SETNAME", "c"}),
      EncodeRequest({"CLIENT", "SETINFO", "LIB-NAME", "l"}),
      EncodeRequest({"CLIENT", "GETNAME"}),
      EncodeRequest({"CLIENT", "ID"}),
  };
  // The requests go out without waiting for replies, which stay unread until the loop below drains
  // them.
  for (const std::string& request : requests) {
    ASSERT_TRUE(client.Send(request));
  }
  // Every reply has come once the PING's has: each ends in CR LF and none
  // is "+PONG\r\n".
  ASSERT_TRUE(client.Send(kPing));
  std::string replies;
  while (!replies.ends_with("+PONG\r\n")) {
    const std::string got = client.Read(1);
    ASSERT_FALSE(got.empty()) << "replies so far: " << Printable(replies);
    replies += got;
  }
  // The one command here that belongs in the log. Anything the earlier requests had logged would
  // stand before it or change the expected bytes, so waiting for the marker also proves their
  // absence.
  ASSERT_TRUE(Replies(client, EncodeRequest({"SET", "marker", "v"}), kOk));

  const std::filesystem::path log = server().dir() / "backlog" / "respback.log";
  const std::string expected =
      "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"
      "*3\r\n$3\r\nSET\r\n$6\r\nmarker\r\n$1\r\nv\r\n";
  std::string content;
  // Waits up to about 10 seconds for the 55 expected bytes. The loop goes by size alone, so wrong
  // or additional content also ends it and is then caught by the comparison.
  for (int i = 0; i < 100 && content.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    content = ReadFile(log);
  }
  // Both sides go through Printable so that a mismatch shows its control bytes in readable form.
  EXPECT_EQ(Printable(content), Printable(expected));

  // The sweep notes the file's size just after writing it: ask until the
  // note has caught up with what the file shows.
  std::map<std::string, std::string> fields;
  for (int i = 0; i < 50; ++i) {
    const std::optional<std::string> text = Info(client, {"persistence"});
    ASSERT_TRUE(text.has_value());
    fields = Fields(*text);
    if (fields["cmdlog_size"] == std::to_string(content.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Checked again after the loop, because the loop may also have ended by running out of its 50
  // tries, about 5 seconds.
  EXPECT_EQ(fields["cmdlog_size"], std::to_string(content.size()));
  EXPECT_EQ(fields["cmdlog_buffered"], "0");
}

TEST_F(ClientCommandsTest, LastSnapshotTimeIsTheConsoleBackups) {
  RawClient& client = Connect();
  std::optional<std::string> text = Info(client, {"persistence"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Fields(*text)["last_snapshot_time"], "0");

  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  // Taken before the command is sent, so that the wait below looks only at output that follows it.
  const size_t from = server().StdoutSize();
  ASSERT_TRUE(server().Console("backup"));
  ASSERT_TRUE(server().WaitForStdout("Backup ok", from));
  // Must come after the wait: the backup is then finished, and its time lies between the two
  // readings. Both bounds are inclusive because the clock counts whole seconds and the backup may
  // fit within one.
  const int64_t after = static_cast<int64_t>(std::time(nullptr));

  text = Info(client, {"persistence"});
  ASSERT_TRUE(text.has_value());
  const std::string snapshotTime = Fields(*text)["last_snapshot_time"];
  // Checked before the conversions below, since stoll would throw on an empty or malformed field.
  ASSERT_TRUE(IsNumber(snapshotTime)) << snapshotTime;
  EXPECT_GE(std::stoll(snapshotTime), before);
  EXPECT_LE(std::stoll(snapshotTime), after);
}

// The password rule with TryAuthCount 2: two refusals are answered, the
// third closes the connection.
ServerOptions WithPassword() {
  ServerOptions options;
  options.Set("password", kPassword);
  options.Set("TryAuthCount", "2");
  return options;
}

class ClientCommandsAuthTest : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer(WithPassword()));
  }
};

// Not only missing credentials count as a refusal: a syntax error, an unsupported version or a bad
// name before login does too. In the last two cases the password is right, yet the connection
// stays unauthenticated, as the closing third request shows. One row differs from the password
// only in letter case, so the comparison is exact.
const ReplyCase kRefusedCases[] = {
    {"Info", EncodeRequest({"INFO"}), kAuthRequired},
    {"InfoKeyspace", EncodeRequest({"INFO", "keyspace"}), kAuthRequired},
    {"Echo", EncodeRequest({"ECHO", "x"}), kAuthRequired},
    {"EchoAlone", EncodeRequest({"ECHO"}), kAuthRequired},
    {"Hello", EncodeRequest({"HELLO"}), kAuthRequired},
    {"Hello2", EncodeRequest({"HELLO", "2"}), kAuthRequired},
    {"Hello3", EncodeRequest({"HELLO", "3"}), kAuthRequired},
    {"HelloSetName", EncodeRequest({"HELLO", "2", "SETNAME", "n"}),
     kAuthRequired},
    // AUTH as the name, not as an option.
    {"HelloSetNameAuth", EncodeRequest({"HELLO", "2", "SETNAME", "AUTH"}),
     kAuthRequired},
    {"HelloAuthWrongPassword",
     EncodeRequest({"HELLO", "2", "AUTH", "default", "S3CRET"}),
     kPasswordWrong},
    {"HelloAuthOtherUser",
     EncodeRequest({"HELLO", "2", "AUTH", "admin", kPassword}), kPasswordWrong},
    {"HelloAuthNilPassword",
     "*5\r\n$5\r\nHELLO\r\n$1\r\n2\r\n$4\r\nAUTH\r\n$7\r\ndefault\r\n$-1\r\n",
     kPasswordWrong},
    {"HelloAuthWithoutPassword", EncodeRequest({"HELLO", "2", "AUTH", "x"}),
     kSyntaxError},
    {"HelloAuthVersion4",
     EncodeRequest({"HELLO", "4", "AUTH", "default", kPassword}), kNoProto},
    {"HelloAuthBadName",
     EncodeRequest(
         {"HELLO", "2", "AUTH", "default", kPassword, "SETNAME", "a b"}),
     kBadName},
    {"ClientId", EncodeRequest({"CLIENT", "ID"}), kAuthRequired},
    {"ClientSetName", EncodeRequest({"CLIENT", "SETNAME", "n"}), kAuthRequired},
    {"ClientSetInfo", EncodeRequest({"CLIENT", "SETINFO", "LIB-NAME", "l"}),
     kAuthRequired},
};

class RefusedBeforeAuthTest : public ClientCommandsAuthTest,
                              public ::testing::WithParamInterface<ReplyCase> {
};

TEST_P(RefusedBeforeAuthTest, IsAnsweredAndCounted) {
  RawClient& client = Connect();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Replies(client, GetParam().request, GetParam().reply))
        << "refusal " << i + 1;
  }
  // The third refusal passes the limit of 2, so this request is expected to get no reply, only the
  // close.
  EXPECT_TRUE(client.Send(GetParam().request));
  EXPECT_TRUE(ClosesSilently(client));
}

INSTANTIATE_TEST_SUITE_P(ClientCommands, RefusedBeforeAuthTest,
                         ::testing::ValuesIn(kRefusedCases), CaseName());

TEST_F(ClientCommandsAuthTest, HelloWithAuthAuthenticates) {
  RawClient& client = Connect();
  // Uses up one of the two answered refusals and shows that the connection starts out
  // unauthenticated.
  ASSERT_TRUE(Replies(client, kPing, kAuthRequired));
  // Uses Hello and not a fixed reply, because CLIENT ID is refused before login and the number
  // cannot be known yet. It is checked against CLIENT ID right after.
  const std::optional<int64_t> id =
      Hello(client, EncodeRequest({"hello", "2", "auth", "default", kPassword,
                                   "setname", "app"}));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(ClientId(client), id);
  EXPECT_TRUE(
      Replies(client, EncodeRequest({"CLIENT", "GETNAME"}), Bulk("app")));
  EXPECT_TRUE(Replies(client, kPing, kPong));
  EXPECT_TRUE(Replies(client, EncodeRequest({"ECHO", "x"}), "$1\r\nx\r\n"));
}

TEST_F(ClientCommandsAuthTest, UnknownVersionWithAuthFallsBackToAuth) {
  // What clients that start with a version the server lacks do with a
  // password.
  RawClient& client = Connect();
  // This refusal counts as the first of the two allowed, so the connection is still open for the
  // AUTH that follows.
  ASSERT_TRUE(Replies(
      client, EncodeRequest({"HELLO", "4", "AUTH", "default", kPassword}),
      kNoProto));
  ASSERT_TRUE(Replies(client, EncodeRequest({"AUTH", kPassword}), kOk));
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

TEST_F(ClientCommandsAuthTest, HelloAfterAuthChecksItsCredentials) {
  RawClient& client = Connect();
  ASSERT_TRUE(Replies(client, EncodeRequest({"AUTH", kPassword}), kOk));
  const std::optional<int64_t> id = ClientId(client);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(Replies(client, EncodeRequest({"HELLO"}), HelloReply(*id)));
  EXPECT_TRUE(Replies(client,
                      EncodeRequest({"HELLO", "2", "AUTH", "default", "wrong"}),
                      kPasswordWrong));
  // Still authenticated, and not counted against the limit.
  for (int i = 0; i < 3; ++i) {
    // With the attempt above this makes four wrong passwords, twice the limit of 2. A connection
    // not yet authenticated would have been closed at the third.
    EXPECT_TRUE(Replies(
        client, EncodeRequest({"HELLO", "2", "AUTH", "default", "wrong"}),
        kPasswordWrong));
  }
  EXPECT_TRUE(Replies(client, kPing, kPong));
  // The right password is still accepted after the wrong ones, and the reply carries the same
  // connection number as before.
  EXPECT_TRUE(Replies(
      client, EncodeRequest({"HELLO", "2", "AUTH", "default", kPassword}),
      HelloReply(*id)));
}

}  // namespace
}  // namespace brindled::testing
