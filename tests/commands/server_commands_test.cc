// INFO's text and section choice, the client-name rule, which of the
// connect-time commands need the store, and HELLO under the password rule.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/client_commands.h"
#include "commands/command_executor.h"
#include "commands/server_info.h"
#include "tests/commands/executor_fixture.h"

namespace {

using brindled::CommandExecutor;
using brindled::IsValidClientName;
using brindled::RespArray;
using brindled::server_info::FormatInfo;
using brindled::server_info::SelectSections;
using brindled::server_info::ServerInfo;
using commands_test::MakeRequest;
using commands_test::Words;

// A request as INFO receives it and the section bits SelectSections must return for it.
struct SectionCase {
  Words request;
  unsigned sections;
};

// Names are matched whole and in any case: MEMORY selects its section, serve selects nothing.
// Several names are joined, so server and keyspace give both bits, and an unknown name adds none
// without spoiling the others. INFO alone means all sections, but INFO with a nil argument means
// none.
TEST(ServerInfoTest, SelectsSectionsByName) {
  using namespace brindled::server_info;
  const SectionCase cases[] = {
      {{"INFO"}, kAllSections},
      {{"INFO", "server"}, kServer},
      {{"INFO", "Clients"}, kClients},
      {{"INFO", "MEMORY"}, kMemory},
      {{"INFO", "persistence"}, kPersistence},
      {{"INFO", "keyspace"}, kKeyspace},
      {{"INFO", "Locks"}, kLocks},
      {{"INFO", "all"}, kAllSections},
      {{"INFO", "default"}, kAllSections},
      {{"INFO", "everything"}, kAllSections},
      {{"INFO", "server", "keyspace"}, kServer | kKeyspace},
      {{"INFO", "nosuch"}, 0},
      {{"INFO", "nosuch", "memory"}, kMemory},
      {{"INFO", "serve"}, 0},
      {{"INFO", std::nullopt}, 0},
  };
  for (const SectionCase& c : cases) {
    // The name is printed only if there is one: the first case has no second word and the last has
    // a nil there, which must not be dereferenced.
    EXPECT_EQ(SelectSections(*MakeRequest(c.request)), c.sections)
        << (c.request.size() > 1 && c.request[1] ? *c.request[1] : "(none)");
  }
}

// Fixed numbers for the expected texts below. A change here has to be made in those texts as well.
ServerInfo SampleInfo() {
  ServerInfo info;
  info.processId = 4242;
  info.tcpPort = 6379;
  // 172805 seconds: two whole days and 5 seconds, so the text must say 2 days, with the rest
  // dropped.
  info.uptimeSeconds = 2 * 86400 + 5;
  info.connectedClients = 3;
  info.maxClients = 1024;
  info.usedMemory = 5242880;
  info.usedMemoryRss = 8388608;
  info.commandLogSize = 77;
  info.commandLogBuffered = 12;
  info.lastSnapshotTime = 1800000000;
  info.locksHeld = 7;
  info.lockWaiters = 3;
  info.lockWaitMemory = 600;
  info.lockGrants = 100;
  info.lockTakeOvers = 4;
  info.lockWaitTimeouts = 2;
  // Sixteen databases, of which only the first and the last get keys, so the text must skip the
  // fourteen empty ones and still number the last as db15.
  info.keyspace.resize(16);
  // The number of keys, then how many of them have an expiry.
  info.keyspace[0] = {5, 2};
  info.keyspace[15] = {1, 0};
  return info;
}

// The whole text is compared, so the order of sections and fields counts too. A blank line stands
// between sections, and none follows the last.
TEST(ServerInfoTest, EverySectionInOrder) {
  EXPECT_EQ(FormatInfo(SampleInfo(), brindled::server_info::kAllSections),
            "# Server\r\n"
            "redis_version:7.0.0\r\n"
            "brindled_version:1.0\r\n"
            "redis_mode:standalone\r\n"
            "role:master\r\n"
            "process_id:4242\r\n"
            "tcp_port:6379\r\n"
            "uptime_in_seconds:172805\r\n"
            "uptime_in_days:2\r\n"
            "\r\n"
            "# Clients\r\n"
            "connected_clients:3\r\n"
            "maxclients:1024\r\n"
            "\r\n"
            "# Memory\r\n"
            "used_memory:5242880\r\n"
            "used_memory_rss:8388608\r\n"
            "\r\n"
            "# Persistence\r\n"
            "loading:0\r\n"
            "cmdlog_size:77\r\n"
            "cmdlog_buffered:12\r\n"
            "last_snapshot_time:1800000000\r\n"
            "\r\n"
            "# Locks\r\n"
            "locks_held:7\r\n"
            "lock_waiters:3\r\n"
            "lock_wait_memory:600\r\n"
            "lock_grants:100\r\n"
            "lock_takeovers:4\r\n"
            "lock_wait_timeouts:2\r\n"
            "\r\n"
            "# Keyspace\r\n"
            "db0:keys=5,expires=2\r\n"
            "db15:keys=1,expires=0\r\n");
}

// The blank line belongs between two sections, so a section alone has none before or after it.
TEST(ServerInfoTest, OneSectionHasNoBlankLine) {
  EXPECT_EQ(FormatInfo(SampleInfo(), brindled::server_info::kMemory),
            "# Memory\r\nused_memory:5242880\r\nused_memory_rss:8388608\r\n");
  // With no database to list, the heading is still written.
  EXPECT_EQ(FormatInfo(ServerInfo{}, brindled::server_info::kKeyspace),
            "# Keyspace\r\n");
}

TEST(ServerInfoTest, NoSectionIsNoText) {
  // The mask that SelectSections gives for INFO nosuch, so an unknown section ends as an empty
  // text and not as an error.
  EXPECT_EQ(FormatInfo(SampleInfo(), 0), "");
}

TEST(ClientNameTest, PrintableWithoutSpaces) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Accepted are the bytes from ! to ~, and the empty name. Space, control bytes, 0x7f and bytes
  // above ASCII are refused. The name with the zero byte needs its length of 3, or the string
  // would end after the a and be valid.
  const Case cases[] = {
      {"", true},         {"worker-1", true},
      {"!~{}[]:@", true}, {"a b", false},
      {"a\nb", false},    {"a\rb", false},
      {"tab\t", false},   {std::string("a\0b", 3), false},
      {"\x7f", false},    {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        IsValidClientName(c.name.data(), static_cast<int64_t>(c.name.size())),
        c.valid)
        << c.name;
  }
}

// HELLO on one executor under the password rule: each step's reply and the
// connection's state after it.
struct HelloStep {
  Words request;
  std::string reply;
  // 1 or 0.
  int authenticated;
  // The running count after the step, not what the step added.
  int failedAuthCount;
};

constexpr char kPassword[] = "pw";
constexpr char kAuthRequired[] = "-ERR Authentication required.\r\n";
constexpr char kPasswordWrong[] = "-ERR password wrong.\r\n";

class HelloAuthTest : public ::testing::Test {
 protected:
  // The test stands in for the server's connection handling: it gives the executor its number and
  // marks the connection as needing a password. The 7 comes back in HelloReply and in CLIENT ID.
  void SetUp() override {
    services_.settings.password = kPassword;
    executor_.connectionId = 7;
    connection_.passwordRequired = true;
  }

  // The steps share one connection, so each starts from the state the one before it left.
  void RunSteps(const std::vector<HelloStep>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const HelloStep& step = steps[i];
      std::unique_ptr<RespArray> request = MakeRequest(step.request);
      executor_.Execute(*request, connection_);
      EXPECT_EQ(executor_.reply(), step.reply) << "step " << i;
      EXPECT_EQ(connection_.authenticated ? 1 : 0, step.authenticated)
          << "step " << i;
      EXPECT_EQ(connection_.failedAuthCount, step.failedAuthCount)
          << "step " << i;
    }
  }

  // The protocol 2 form: seven names and their values, fourteen elements in all, with the
  // connection's number as id.
  static std::string HelloReply() {
    return "*14\r\n$6\r\nserver\r\n$8\r\nbrindled\r\n$7\r\nversion\r\n$3\r\n"
           "1.0\r\n$5\r\nproto\r\n:2\r\n$2\r\nid\r\n:7\r\n$4\r\nmode\r\n$10\r\n"
           "standalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n$7\r\nmodules\r\n"
           "*0\r\n";
  }

  // Declared before the executor, which is built from it and must be destroyed first.
  brindled::testing::TestServices services_;
  CommandExecutor executor_{services_.services()};
  brindled::ConnectionState connection_;
};

TEST_F(HelloAuthTest, RefusalsCountUntilAGoodPassword) {
  // Each refused HELLO adds one, whatever the cause: no password, wrong case, wrong user, or a
  // protocol that is not spoken even though the password is right. In the second step AUTH is the
  // name given to SETNAME, so that request holds no password at all. The good password sets the
  // count back to 0.
  RunSteps({
      {{"HELLO", "2"}, kAuthRequired, 0, 1},
      {{"HELLO", "2", "SETNAME", "AUTH"}, kAuthRequired, 0, 2},
      {{"HELLO", "2", "AUTH", "default", "PW"}, kPasswordWrong, 0, 3},
      {{"HELLO", "2", "AUTH", "root", kPassword}, kPasswordWrong, 0, 4},
      {{"HELLO", "4", "AUTH", "default", kPassword},
       "-NOPROTO unsupported protocol version\r\n",
       0,
       5},
      // A zero byte after the password is one byte more, not its end.
      {{"HELLO", "2", "AUTH", "default", std::string("pw\0x", 4)},
       kPasswordWrong,
       0,
       6},
      {{"HELLO", "2", "AUTH", "default", kPassword}, HelloReply(), 1, 0},
      {{"CLIENT", "ID"}, ":7\r\n", 1, 0},
      // Once authenticated a wrong password is refused but not counted.
      {{"HELLO", "2", "AUTH", "default", "nope"}, kPasswordWrong, 1, 0},
      {{"PING"}, "+PONG\r\n", 1, 0},
  });
}

TEST_F(HelloAuthTest, SetNameTakesEffectOnlyWithTheAuthentication) {
  // The name early comes with a bad password and must leave no trace: after the later login
  // GETNAME is still nil. Once authenticated, HELLO needs no AUTH to set a name.
  RunSteps({
      {{"HELLO", "2", "SETNAME", "early", "AUTH", "default", "bad"},
       kPasswordWrong,
       0,
       1},
      {{"HELLO", "2", "AUTH", "default", kPassword}, HelloReply(), 1, 0},
      {{"CLIENT", "GETNAME"}, "$-1\r\n", 1, 0},
      {{"HELLO", "2", "SETNAME", "late"}, HelloReply(), 1, 0},
      {{"CLIENT", "GETNAME"}, "$4\r\nlate\r\n", 1, 0},
  });
}

TEST(ConnectionIdTest, ReplayExecutorHasNoNumber) {
  brindled::testing::TestServices services;
  CommandExecutor executor(services.services());
  // Stands for the executor of a log replay, which serves no client. Its connectionId is left
  // alone, and CLIENT ID then answers 0, a number no connection gets, as they start at 1.
  executor.logWrites = 0;
  std::unique_ptr<RespArray> request = MakeRequest({"CLIENT", "ID"});
  brindled::ConnectionState connection;
  executor.Execute(*request, connection);
  EXPECT_EQ(executor.reply(), ":0\r\n");
}

// The first number is only bounded from below, since earlier code in the same process may have
// taken some; the step of one is what is fixed.
TEST(ConnectionIdTest, NumbersRiseByOne) {
  const int64_t first = CommandExecutor::NextConnectionId();
  const int64_t second = CommandExecutor::NextConnectionId();
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
}

}  // namespace
