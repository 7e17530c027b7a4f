// What client libraries and monitoring read from the real server: CLIENT
// LIST across connections of different I/O threads, CONFIG GET of the
// settings, COMMAND from the command table, AUTH with the default user, and
// redis-cli 7 starting on a terminal (it reads COMMAND DOCS for its help).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/resp_reply.h"
#include "tests/support/subprocess.h"

namespace brindled::testing {
namespace {

// Drives a running server over sockets and compares its replies byte for byte or field by field.
// Client lists go through a chain of helpers: the request is sent, the bulk reply is unwrapped,
// its text is split into one map per connection, and a line is then picked by connection id. The
// MonitoringCommandsTest tests share a fixture that starts the server before each test. The
// parameterized redis-cli test starts its own server, because its password differs from case to
// case.
constexpr char kPassword[] = "s3cret";
constexpr char kWrongPass[] =
    "-WRONGPASS invalid username-password pair or user is disabled.\r\n";

// One CLIENT LIST line's fields by name.
using ClientLine = std::map<std::string, std::string>;

// The payload of a bulk reply, or nullopt for another reply.
std::optional<std::string> BulkPayload(const std::string& reply) {
  // For "$5\r\nhello\r\n" head is 2 and length 5, so the reply must be 2 + 2 + 5 + 2 = 11 bytes,
  // and the payload starts at byte 4. An empty reply gives nullopt.
  const size_t head = reply.find("\r\n");
  if (reply.empty() || reply[0] != '$' || head == std::string::npos) {
    return std::nullopt;
  }
  const size_t length = std::stoul(reply.substr(1, head - 1));
  // This also turns away the nil reply "$-1\r\n": stoul wraps -1 to the largest value, and with a
  // 64-bit size_t the sum comes round to 6, while the reply has 5 bytes.
  if (reply.size() != head + 2 + length + 2) return std::nullopt;
  return reply.substr(head + 2, length);
}

// The lines of a CLIENT LIST payload: "name=value" fields split by spaces,
// every line ended by "\n"; nullopt when it is not such text.
std::optional<std::vector<ClientLine>> ParseList(const std::string& text) {
  // "id=7 name= db=0\n" becomes one map with id "7", name "" and db "0". Empty text gives an empty
  // list, not nullopt, and a name repeated within a line keeps its last value.
  std::vector<ClientLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    ClientLine line;
    size_t field = at;
    while (field < end) {
      size_t stop = text.find(' ', field);
      // The last field of a line has no space of its own before the newline, so the search finds
      // one in a later line or none at all. Cutting at end keeps the field inside its line.
      if (stop == std::string::npos || stop > end) stop = end;
      const std::string pair = text.substr(field, stop - field);
      // Only the first '=' splits the pair, so a value may itself contain '='. Two spaces in a row
      // make an empty pair, which has no '=' and fails the whole parse.
      const size_t equals = pair.find('=');
      if (equals == std::string::npos) return std::nullopt;
      line[pair.substr(0, equals)] = pair.substr(equals + 1);
      field = stop + 1;
    }
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The asking connection is part of the answer, shown with CLIENT LIST as its current command. A
// failed send, a reply that is not bulk and text that does not parse all come back as nullopt.
std::optional<std::vector<ClientLine>> ClientList(RawClient& client) {
  if (!client.Send(EncodeRequest({"CLIENT", "LIST"}))) return std::nullopt;
  const std::optional<std::string> payload = BulkPayload(ReadReply(client));
  if (!payload) return std::nullopt;
  return ParseList(*payload);
}

std::optional<int64_t> ClientId(RawClient& client) {
  if (!client.Send(EncodeRequest({"CLIENT", "ID"}))) return std::nullopt;
  const std::string reply = ReadReply(client);
  // The shortest integer reply, such as ":7\r\n", has 4 bytes. stoll then stops at the "\r", so
  // the line end need not be cut off.
  if (reply.size() < 4 || reply[0] != ':') return std::nullopt;
  return std::stoll(reply.substr(1));
}

// The result points into lines, so the vector must outlive it. It is null when no line has the id;
// a line without an id field makes at() throw.
const ClientLine* LineOf(const std::vector<ClientLine>& lines, int64_t id) {
  for (const ClientLine& line : lines) {
    if (line.at("id") == std::to_string(id)) return &line;
  }
  return nullptr;
}

// text followed by the digits of n.
std::string WithNumber(std::string_view text, int64_t n) {
  return std::string(text).append(std::to_string(n));
}

// Digits only: an empty value or a signed one such as "-1" is not a number here.
bool IsNumber(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// redis-server 7.0's fields, in its order, then 7.2's library details.
const std::vector<std::string> kFieldOrder = {
    "id",    "addr",  "laddr",     "fd",       "name",      "age",
    "idle",  "flags", "db",        "sub",      "psub",      "ssub",
    "multi", "qbuf",  "qbuf-free", "argv-mem", "multi-mem", "rbs",
    "rbp",   "obl",   "oll",       "omem",     "tot-mem",   "events",
    "cmd",   "user",  "redir",     "resp",     "lib-name",  "lib-ver"};

class MonitoringCommandsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    // Two I/O threads: the connections below are served on both.
    options.Set("IoThreads", "2");
    // ConfigGetAnswersTheSettings reads this back as maxclients and the thread count as
    // io-threads, so a change to either value must be made there too.
    options.Set("MaxConn", "77");
    ASSERT_NO_FATAL_FAILURE(StartServer(options));
  }
};

TEST_F(MonitoringCommandsTest, ClientListShowsEveryConnection) {
  RawClient& first = Connect();
  RawClient& second = Connect();
  RawClient& third = Connect();
  const std::optional<int64_t> firstId = ClientId(first);
  const std::optional<int64_t> secondId = ClientId(second);
  const std::optional<int64_t> thirdId = ClientId(third);
  ASSERT_TRUE(firstId && secondId && thirdId);
  EXPECT_TRUE(Replies(first, EncodeRequest({"SELECT", "2"}), kOk));
  EXPECT_TRUE(
      Replies(first, EncodeRequest({"CLIENT", "SETNAME", "alpha"}), kOk));
  // The cmd field names a connection's latest command, so this GET has to stay the last request on
  // first for the "get" expected below. In the same way SETINFO has to stay the last on third.
  EXPECT_TRUE(Replies(first, EncodeRequest({"GET", "k"}), "$-1\r\n"));
  EXPECT_TRUE(Replies(
      third, EncodeRequest({"CLIENT", "SETINFO", "LIB-NAME", "redis-py"}),
      kOk));
  EXPECT_TRUE(
      Replies(second, EncodeRequest({"CLIENT", "SETNAME", "beta"}), kOk));

  const std::optional<std::vector<ClientLine>> lines = ClientList(second);
  ASSERT_TRUE(lines.has_value());
  // The three connections opened above are the whole list; another Connect() before this point
  // would change the count.
  ASSERT_EQ(lines->size(), 3u);
  const ClientLine* alpha = LineOf(*lines, *firstId);
  const ClientLine* beta = LineOf(*lines, *secondId);
  const ClientLine* gamma = LineOf(*lines, *thirdId);
  ASSERT_TRUE(alpha && beta && gamma);
  EXPECT_EQ(alpha->at("name"), "alpha");
  EXPECT_EQ(alpha->at("db"), "2");
  EXPECT_EQ(alpha->at("cmd"), "get");
  EXPECT_EQ(alpha->at("addr"), WithNumber("127.0.0.1:", first.local_port()));
  EXPECT_EQ(beta->at("name"), "beta");
  EXPECT_EQ(beta->at("db"), "0");
  EXPECT_EQ(beta->at("cmd"), "client|list");
  EXPECT_EQ(gamma->at("name"), "");
  EXPECT_EQ(gamma->at("cmd"), "client|setinfo");
  EXPECT_EQ(gamma->at("lib-name"), "redis-py");
  for (const ClientLine* line : {alpha, beta, gamma}) {
    // The map sorts fields by name, so only their number can be checked here. Their order is
    // checked below on the raw text of CLIENT INFO.
    std::vector<std::string> fields;
    for (const auto& [field, value] : *line) fields.push_back(field);
    EXPECT_EQ(fields.size(), kFieldOrder.size());
    EXPECT_EQ(line->at("laddr"), WithNumber("127.0.0.1:", server().port()));
    EXPECT_TRUE(IsNumber(line->at("fd"))) << line->at("fd");
    EXPECT_TRUE(IsNumber(line->at("age")));
    EXPECT_TRUE(IsNumber(line->at("idle")));
    EXPECT_EQ(line->at("flags"), "N");
    EXPECT_EQ(line->at("user"), "default");
    EXPECT_EQ(line->at("resp"), "2");
  }
  EXPECT_NE(alpha->at("fd"), beta->at("fd"));

  // The fields stand in redis-server 7's order.
  ASSERT_TRUE(second.Send(EncodeRequest({"CLIENT", "INFO"})));
  const std::optional<std::string> own = BulkPayload(ReadReply(second));
  ASSERT_TRUE(own.has_value());
  // Each search starts just behind the name found before it, so a field that stands earlier than
  // its place in kFieldOrder is not found and the test stops with its name.
  size_t at = 0;
  for (const std::string& field : kFieldOrder) {
    const size_t found = own->find(field + "=", at);
    ASSERT_NE(found, std::string::npos) << field << " in " << *own;
    at = found + field.size();
  }
  // For id 12 the first 3 + 2 = 5 characters must be "id=12".
  EXPECT_EQ(own->substr(0, 3 + std::to_string(*secondId).size()),
            WithNumber("id=", *secondId));
  EXPECT_NE(own->find(" cmd=client|info "), std::string::npos) << *own;
}

TEST_F(MonitoringCommandsTest, ClosedConnectionsLeaveTheList) {
  RawClient& stays = Connect();
  RawClient& leaves = Connect();
  const std::optional<int64_t> leavingId = ClientId(leaves);
  ASSERT_TRUE(leavingId.has_value());
  ASSERT_TRUE(leaves.Send(EncodeRequest({"QUIT"})));
  EXPECT_TRUE(leaves.WaitClosed(nullptr));
  // The server forgets the connection once it has closed it.
  std::optional<std::vector<ClientLine>> lines;
  // The client may see the close before the server has dropped the connection from its list, so
  // the list is polled, with up to 1000 pauses of 1 ms. One line is the goal because stays lists
  // itself.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    lines = ClientList(stays);
    ASSERT_TRUE(lines.has_value());
    if (lines->size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(LineOf(*lines, *leavingId), nullptr);
  // Asking for an id that is gone gives an empty bulk string, neither nil nor an error.
  EXPECT_TRUE(Replies(
      stays,
      EncodeRequest({"CLIENT", "LIST", "ID", std::to_string(*leavingId)}),
      "$0\r\n\r\n"));
}

TEST_F(MonitoringCommandsTest, ConfigGetAnswersTheSettings) {
  RawClient& client = Connect();
  const std::string port = std::to_string(server().port());
  // The port differs between runs, so its length header is computed: port 40123 is expected as
  // "$5\r\n40123\r\n".
  EXPECT_TRUE(Replies(client, EncodeRequest({"CONFIG", "GET", "port"}),
                      WithNumber("*2\r\n$4\r\nport\r\n$", port.size()) +
                          "\r\n" + port + "\r\n"));
  // Two settings come back as one flat array of four elements, name then value, in the order they
  // were asked for.
  EXPECT_TRUE(Replies(
      client, EncodeRequest({"CONFIG", "GET", "maxclients", "io-threads"}),
      "*4\r\n$10\r\nmaxclients\r\n$2\r\n77\r\n$10\r\nio-threads\r\n$"
      "1\r\n2\r\n"));
  EXPECT_TRUE(Replies(client, EncodeRequest({"CONFIG", "GET", "databases"}),
                      "*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n"));
  EXPECT_TRUE(
      Replies(client, EncodeRequest({"CONFIG", "GET", "nosuch"}), "*0\r\n"));
  EXPECT_TRUE(Replies(client, EncodeRequest({"CONFIG", "SET", "timeout", "1"}),
                      "-ERR CONFIG SET is not supported\r\n"));
  // Protocol 3: a map.
  ASSERT_TRUE(client.Send(EncodeRequest({"HELLO", "3"})));
  // Only the map header with its seven entries is compared. HELLO switches this connection for
  // good, so checks that expect protocol 2 arrays must come before it.
  ASSERT_EQ(ReadReply(client).substr(0, 4), "%7\r\n");
  EXPECT_TRUE(Replies(client, EncodeRequest({"CONFIG", "GET", "maxmemory"}),
                      "%1\r\n$9\r\nmaxmemory\r\n$1\r\n0\r\n"));
}

TEST_F(MonitoringCommandsTest, CommandDescribesTheTable) {
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(EncodeRequest({"COMMAND", "COUNT"})));
  const std::string count = ReadReply(client);
  ASSERT_EQ(count[0], ':') << count;
  ASSERT_TRUE(client.Send(EncodeRequest({"COMMAND"})));
  const std::string all = ReadReply(client);
  // Dropping the ':' and the final "\r\n" takes 3 characters off the count: ":241\r\n" leaves
  // "241", and the full listing must then begin with "*241".
  EXPECT_EQ(all.substr(0, all.find("\r\n")),
            std::string("*").append(count, 1, count.size() - 3));
  // The ten elements for ttl are its name, arity 2, one flag, first key, last key and key step,
  // then four empty arrays. The unknown command gets a nil in its own place, so the outer array
  // still has two elements.
  EXPECT_TRUE(Replies(
      client, EncodeRequest({"COMMAND", "INFO", "ttl", "nosuch"}),
      "*2\r\n*10\r\n$3\r\nttl\r\n:2\r\n*1\r\n+readonly\r\n:1\r\n:1\r\n:1\r\n"
      "*0\r\n*0\r\n*0\r\n*0\r\n$-1\r\n"));
}

// redis-server 7.0 without a password: AUTH default with any password is
// "+OK", another user "-WRONGPASS ...".
TEST_F(MonitoringCommandsTest, AuthWithTheDefaultUserWithoutPassword) {
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, EncodeRequest({"AUTH", "default", "any"}), kOk));
  EXPECT_TRUE(
      Replies(client, EncodeRequest({"AUTH", "admin", "any"}), kWrongPass));
  // The refused AUTH must leave the connection open and usable.
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

// redis-cli on a terminal reads COMMAND DOCS for its help and hints; its
// help then shows what the table tells ("group: generic").
struct CliCase {
  const char* name;
  const char* password;  // brindled.ini's password=, empty: none
  std::vector<std::string> options;
};

// GoogleTest finds this overload by its name and prints the case's name in its messages instead of
// the struct's raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

const CliCase kCliCases[] = {
    {"NoPassword", "", {}},
    {"PasswordOption", kPassword, {"--no-auth-warning", "-a", kPassword}},
    // redis-cli sends AUTH default s3cret.
    {"UserAndPassword",
     kPassword,
     {"--no-auth-warning", "--user", "default", "--pass", kPassword}},
};

// Derives from ServerTest directly, so no server is running when the test body begins; the body
// starts one with the case's password.
class RedisCliTest : public ServerTest,
                     public ::testing::WithParamInterface<CliCase> {};

TEST_P(RedisCliTest, StartsSilentlyAndRunsCommands) {
  if (!ProgramInPath("redis-cli") || !ProgramInPath("script")) {
    GTEST_SKIP() << "redis-cli (redis-tools) or script (bsdutils) missing";
  }
  ServerOptions options;
  if (*GetParam().password != '\0') {
    options.Set("password", GetParam().password);
  }
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  // script gives redis-cli a terminal; a dumb one keeps its output plain.
  std::string command = WithNumber("redis-cli -p ", server().port());
  // The options are joined into one string that script hands to a shell, so an option containing
  // spaces or shell characters would need quoting.
  for (const std::string& option : GetParam().options) command += " " + option;
  // With -e, script exits with redis-cli's own status, which is what the exit code check below
  // sees. The closing "quit" line ends the session.
  const ProgramResult run = RunProgram(
      {"env", "TERM=dumb", "script", "-q", "-e", "-c", command, "/dev/null"},
      "help get\nset greeting hello\nget greeting\nquit\n");
  ASSERT_TRUE(run.exited) << Printable(run.out) << Printable(run.err);
  EXPECT_EQ(run.exit_code, 0) << Printable(run.out);
  EXPECT_NE(run.out.find("hello"), std::string::npos) << Printable(run.out);
  EXPECT_NE(run.out.find("generic"), std::string::npos) << Printable(run.out);
  // redis-cli's error output goes to the same terminal and so ends up in run.out, which is why
  // errors are looked for there. "rror" matches both "Error" and "error".
  EXPECT_EQ(run.out.find("ERR"), std::string::npos) << Printable(run.out);
  EXPECT_EQ(run.out.find("rror"), std::string::npos) << Printable(run.out);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(MonitoringCommands, RedisCliTest,
                         ::testing::ValuesIn(kCliCases), CaseName());

}  // namespace
}  // namespace brindled::testing
