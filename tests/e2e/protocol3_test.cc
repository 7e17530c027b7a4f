// Protocol 3, chosen by HELLO 3: every reply keeps its form except a
// missing value ("_") and HELLO's own description (a map); HELLO 2 goes
// back, HELLO alone keeps the connection's choice. Byte for byte, on one
// connection, with and without a password.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

constexpr char kNull[] = "_\r\n";
constexpr char kNil[] = "$-1\r\n";
constexpr char kNoProto[] = "-NOPROTO unsupported protocol version\r\n";
constexpr char kPasswordWrong[] = "-ERR password wrong.\r\n";
constexpr char kAuthRequired[] = "-ERR Authentication required.\r\n";

// HELLO's description in either protocol; {id} stands for the
// connection's number.
const std::string kHelloBody =
    "$6\r\nserver\r\n$8\r\nbrindled\r\n$7\r\nversion\r\n$3\r\n1.0\r\n"
    "$5\r\nproto\r\n:{proto}\r\n$2\r\nid\r\n:{id}\r\n$4\r\nmode\r\n$10\r\n"
    "standalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n$7\r\nmodules\r\n*0\r\n";

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const std::string kMap3 = "%7\r\n" + Replace(kHelloBody, "{proto}", "3");
const std::string kArray2 = "*14\r\n" + Replace(kHelloBody, "{proto}", "2");

struct Step {
  std::vector<std::string> request;
  std::string reply;  // {id} is the connection's number
};

struct ProtocolCase {
  const char* name;
  const char* password;  // empty: none set
  std::vector<Step> steps;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

const ProtocolCase kProtocolCases[] = {
    {"EveryReplyForm",
     "",
     {
         {{"HELLO", "3"}, kMap3},
         {{"GET", "k"}, kNull},
         {{"SET", "k", "v"}, "+OK\r\n"},
         {{"GET", "k"}, "$1\r\nv\r\n"},
         {{"SET", "k", "w", "NX"}, kNull},
         {{"SET", "none", "w", "XX"}, kNull},
         {{"SETNX", "k", "w"}, kNull},
         {{"LOCK", "lk", "a", "EX", "10"}, "+OK\r\n"},
         {{"LOCK", "lk", "b"}, kNull},
         {{"UNLOCK", "lk", "b"}, ":0\r\n"},
         {{"CLIENT", "GETNAME"}, kNull},
         {{"TTL", "k"}, ":-1\r\n"},
         {{"TTL", "none"}, ":-2\r\n"},
         {{"DBSIZE"}, ":2\r\n"},
         {{"KEYS", "0"}, "*2\r\n$1\r\nk\r\n$2\r\nlk\r\n"},
         {{"KEYS", "3"}, "*0\r\n"},
         {{"ECHO", ""}, "$0\r\n\r\n"},
         {{"PING"}, "+PONG\r\n"},
         {{"SELECT", "16"}, "-ERR DB index is out of range.\r\n"},
         {{"FROB", "k"}, "-ERR command not support.\r\n"},
         {{"CLIENT", "ID"}, ":{id}\r\n"},
     }},
    // EXEC's nil after a watched key changed, and a nil inside its array,
    // as redis-server 7 answers them in protocol 3.
    {"TransactionNils",
     "",
     {
         {{"HELLO", "3"}, kMap3},
         {{"WATCH", "k"}, "+OK\r\n"},
         {{"SET", "k", "v"}, "+OK\r\n"},
         {{"MULTI"}, "+OK\r\n"},
         {{"GET", "k"}, "+QUEUED\r\n"},
         {{"EXEC"}, kNull},
         {{"MULTI"}, "+OK\r\n"},
         {{"GET", "none"}, "+QUEUED\r\n"},
         {{"EXEC"}, "*1\r\n_\r\n"},
     }},
    {"HelloSwitchesBackAndForth",
     "",
     {
         {{"HELLO", "3"}, kMap3},
         {{"HELLO"}, kMap3},
         {{"GET", "k"}, kNull},
         {{"HELLO", "2"}, kArray2},
         {{"HELLO"}, kArray2},
         {{"GET", "k"}, kNil},
         {{"HELLO", "3", "SETNAME", "n3"}, kMap3},
         {{"CLIENT", "GETNAME"}, "$2\r\nn3\r\n"},
         {{"GET", "k"}, kNull},
         // A refused HELLO leaves the protocol as it was.
         {{"HELLO", "4"}, kNoProto},
         {{"HELLO", "2", "FOO"}, "-ERR syntax error.\r\n"},
         {{"GET", "k"}, kNull},
         {{"hello", "2"}, kArray2},
         {{"HELLO", "3", "AUTH", "default", "any"}, kMap3},
         {{"GET", "k"}, kNull},
     }},
    {"UnderAPassword",
     "pw",
     {
         {{"HELLO", "3"}, kAuthRequired},
         {{"HELLO", "3", "AUTH", "default", "bad"}, kPasswordWrong},
         {{"HELLO", "3", "AUTH", "root", "pw"}, kPasswordWrong},
         // Refusals chose nothing: still protocol 2.
         {{"AUTH", "pw"}, "+OK\r\n"},
         {{"GET", "k"}, kNil},
         {{"HELLO", "3", "AUTH", "default", "pw"}, kMap3},
         {{"GET", "k"}, kNull},
         // Once in, a wrong password is refused and changes nothing.
         {{"HELLO", "2", "AUTH", "default", "bad"}, kPasswordWrong},
         {{"GET", "k"}, kNull},
     }},
    // The strings and counters commands: a missing value is "_" there
    // too; GETRANGE of one stays "" and no counter answers nil.
    {"StringsAndCounters",
     "",
     {
         {{"HELLO", "3"}, kMap3},
         {{"GETSET", "k", "v"}, kNull},
         {{"GETDEL", "missing"}, kNull},
         {{"GETEX", "missing", "PERSIST"}, kNull},
         {{"SET", "n", "v", "GET"}, kNull},
         {{"SET", "m", "v", "XX", "GET"}, kNull},
         {{"SET", "n", "w", "NX", "GET"}, "$1\r\nv\r\n"},
         {{"GETRANGE", "missing", "0", "-1"}, "$0\r\n\r\n"},
         {{"STRLEN", "missing"}, ":0\r\n"},
         {{"GETDEL", "k"}, "$1\r\nv\r\n"},
         {{"INCR", "c"}, ":1\r\n"},
         {{"INCRBYFLOAT", "c", "1.5"}, "$3\r\n2.5\r\n"},
         {{"EXPIRE", "missing", "10", "NX"}, ":0\r\n"},
         {{"HELLO", "2"}, kArray2},
         {{"GETDEL", "missing"}, kNil},
         {{"SET", "m", "v", "XX", "GET"}, kNil},
     }},
};

class Protocol3Test : public ServerTest,
                      public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(Protocol3Test, RepliesExactly) {
  const ProtocolCase& c = GetParam();
  ServerOptions options;
  if (*c.password != '\0') options.Set("password", c.password);
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& client = Connect();
  // The connection's number, from a second look at the same connection
  // once it may ask (CLIENT ID is refused before AUTH).
  std::string id;
  auto learnId = [&]() -> bool {
    const std::string request = EncodeRequest({"CLIENT", "ID"});
    if (!client.Send(request)) return false;
    std::string line;
    while (!line.ends_with("\r\n") && line.size() < 64) {
      const std::string got = client.Read(1);
      if (got.empty()) return false;
      line += got;
    }
    if (line.size() < 4 || line[0] != ':') return false;
    id = line.substr(1, line.size() - 3);
    return true;
  };
  if (*c.password == '\0') {
    ASSERT_TRUE(learnId());
  }
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (id.empty() && step.reply.find("{id}") != std::string::npos) {
      ASSERT_TRUE(learnId()) << "step " << i;
    }
    EXPECT_TRUE(Replies(client, EncodeRequest(step.request),
                        Replace(step.reply, "{id}", id)))
        << "step " << i << " (" << step.request[0] << ")";
    // After an AUTH the number can be asked for.
    if (id.empty() && step.request[0] == "AUTH") {
      ASSERT_TRUE(learnId());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocol3, Protocol3Test,
                         ::testing::ValuesIn(kProtocolCases), CaseName());

}  // namespace
}  // namespace brindled::testing
