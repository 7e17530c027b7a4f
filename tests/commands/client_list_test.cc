// The registry of live connections and what CLIENT LIST and CLIENT INFO
// show of it: one line per connection in redis-server 7's order of fields,
// with the database, name, protocol and last command each connection's
// requests left, on a clock the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/client_registry.h"
#include "commands/command_context.h"
#include "commands/command_executor.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "tests/commands/executor_fixture.h"

namespace commands_test {
namespace {

// text followed by the digits of n.
std::string WithNumber(std::string_view text, int64_t n) {
  return std::string(text).append(std::to_string(n));
}

using brindled::ClientEndpoints;
using brindled::ClientEntry;
using brindled::ClientRegistry;
using brindled::CommandExecutor;

// The registry takes a plain function as its clock, so the time it answers lives outside the
// fixtures. It is atomic because connections register on several threads at once.
std::atomic<int64_t> testNowMs{0};
int64_t TestClock() { return testNowMs.load(); }

ClientEndpoints Endpoints(std::string peer, uint16_t peerPort, int fd) {
  ClientEndpoints endpoints;
  endpoints.peerAddress = std::move(peer);
  endpoints.peerPort = peerPort;
  endpoints.localAddress = "127.0.0.1";
  endpoints.localPort = 6378;
  endpoints.descriptor = fd;
  return endpoints;
}

// The line of a connection, between its changing fields.
std::string Line(const std::string& head, const std::string& ageAndIdle,
                 const std::string& db, const std::string& cmd,
                 const std::string& tail) {
  // The fields spelled out here are the same for every connection in these tests, so a change in
  // their order or values fails each comparison built on this line.
  return head + " " + ageAndIdle + " flags=N db=" + db +
         " sub=0 psub=0 ssub=0 multi=-1 qbuf=0 qbuf-free=0 argv-mem=0 "
         "multi-mem=0 rbs=0 rbp=0 obl=0 oll=0 omem=0 tot-mem=0 events=r cmd=" +
         cmd + " user=default redir=-1 " + tail + "\n";
}

class ClientRegistryTest : public ::testing::Test {
 protected:
  // The clock outlives a test, so each one sets it back before registering anything.
  void SetUp() override { testNowMs = 1000000; }

  // Null ids ask for all connections; otherwise the vector names the ones to list.
  std::string List(const std::vector<int64_t>* ids = nullptr) {
    std::string out;
    registry_.AppendList(ids, &out);
    return out;
  }

  ClientRegistry registry_{&TestClock};
};

TEST_F(ClientRegistryTest, ListsEveryConnectionByIdInRedisOrder) {
  // Id 7 registers before id 3, which shows that the list is sorted by id and not by time of
  // registration. Its age at the first listing is 2500 ms, shown as 2 because seconds are rounded
  // down.
  ClientEntry* second = registry_.Register(7, Endpoints("10.0.0.5", 4711, 12));
  testNowMs += 2500;
  ClientEntry* first = registry_.Register(3, Endpoints("::1", 50000, 9));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A fresh connection has run no command yet.
  EXPECT_EQ(List(),
            Line("id=3 addr=[::1]:50000 laddr=127.0.0.1:6378 fd=9 name=",
                 "age=0 idle=0", "0", "NULL", "resp=2 lib-name= lib-ver=") +
                Line("id=7 addr=10.0.0.5:4711 laddr=127.0.0.1:6378 fd=12 name=",
                     "age=2 idle=2", "0", "NULL", "resp=2 lib-name= lib-ver="));

  // Id 7 notes "get" at 1006500 and its subcommand at 1007500, the time of the listing. The line
  // shows client|list but idle=1: a subcommand replaces the name shown without counting as new
  // activity. Id 3 registered at 1002500, so its age is 5.
  testNowMs += 4000;
  second->NoteCommand("get");
  testNowMs += 1000;
  second->NoteSubcommand("client|list");
  // An unknown name keeps the command before it, and counts as activity.
  first->NoteCommand("set");
  first->NoteCommand(nullptr);
  brindled::PublishedDetails details;
  details.db = 15;
  details.protocol = 3;
  details.name = "worker-1";
  details.libraryName = "redis-py";
  details.libraryVersion = "5.0.1";
  // The details reach the list through this call; filling in the struct alone changes nothing
  // there.
  first->Publish(details);
  EXPECT_EQ(List(),
            Line("id=3 addr=[::1]:50000 laddr=127.0.0.1:6378 fd=9 "
                 "name=worker-1",
                 "age=5 idle=0", "15", "set",
                 "resp=3 lib-name=redis-py lib-ver=5.0.1") +
                Line("id=7 addr=10.0.0.5:4711 laddr=127.0.0.1:6378 fd=12 "
                     "name=",
                     "age=7 idle=1", "0", "client|list",
                     "resp=2 lib-name= lib-ver="));
}

TEST_F(ClientRegistryTest, ListsTheIdsAskedForAndForgetsClosedConnections) {
  ClientEntry* a = registry_.Register(1, Endpoints("127.0.0.1", 1, 5));
  ClientEntry* b = registry_.Register(2, Endpoints("127.0.0.1", 2, 6));
  ASSERT_NE(b, nullptr);
  // An id is registered once.
  EXPECT_EQ(registry_.Register(2, Endpoints("127.0.0.1", 3, 7)), nullptr);
  EXPECT_EQ(registry_.size(), 2u);

  // Ids that no connection has, such as 99 and -1, are passed over without an error.
  const std::vector<int64_t> onlyTwo = {2, 99, -1};
  // Port 2 and descriptor 6 are those of the first registration, so the refused second one, with
  // port 3 and descriptor 7, must not have changed the entry.
  const std::string lineOfTwo = Line(
      "id=2 addr=127.0.0.1:2 laddr=127.0.0.1:6378 fd=6 name=", "age=0 idle=0",
      "0", "NULL", "resp=2 lib-name= lib-ver=");
  EXPECT_EQ(List(&onlyTwo), lineOfTwo);
  const std::vector<int64_t> none = {42};
  EXPECT_EQ(List(&none), "");

  registry_.Unregister(a);
  // A refused Register returns null, so null must be accepted here and remove nothing: the size
  // falls from 2 to 1 for connection 1 alone.
  registry_.Unregister(nullptr);
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(List(), lineOfTwo);
  {
    // The registration lasts as long as the object: the size is 2 inside the block and 1 again
    // after it.
    brindled::ClientRegistration scoped(&registry_, 5,
                                        Endpoints("127.0.0.1", 9, 8));
    ASSERT_NE(scoped.entry(), nullptr);
    EXPECT_EQ(scoped.id(), 5);
    EXPECT_EQ(registry_.size(), 2u);
  }
  EXPECT_EQ(registry_.size(), 1u);
  // Without a registry nothing is registered.
  brindled::ClientRegistration unlisted(nullptr, 6, Endpoints("x", 1, 1));
  EXPECT_EQ(unlisted.entry(), nullptr);
  // The id is kept even though there is no entry, so code that needs the id alone works without a
  // registry.
  EXPECT_EQ(unlisted.id(), 6);
}

// Connections come and go, note commands and change their names on many
// threads while others list them (run under TSan).
TEST_F(ClientRegistryTest, ListsWhileConnectionsChangeOnOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread has its own range of ids, 1 to 300 for the first and 301 to 600 for the
        // second, so no registration is refused as a duplicate. The object leaves the registry at
        // the end of each round.
        brindled::ClientRegistration connection(
            &registry_, int64_t{t} * kRounds + round + 1,
            Endpoints("127.0.0.1", 1000, 5));
        ClientEntry* entry = connection.entry();
        ASSERT_NE(entry, nullptr);
        entry->NoteCommand("set");
        brindled::PublishedDetails details;
        details.db = round % 16;
        details.name.assign("n").append(std::to_string(round));
        entry->Publish(details);
        entry->NoteSubcommand("client|setname");
      }
    });
  }
  std::thread lister([this, &done] {
    while (!done.load()) {
      const std::string list = List();
      // An empty list is allowed, as there may be no connection at that moment. Any other list
      // must end with a whole line.
      if (!list.empty()) {
        ASSERT_EQ(list.back(), '\n');
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Set after the writers have finished, so that listing goes on for as long as connections
  // change, and before the join below, which would otherwise wait forever.
  done = true;
  lister.join();
  EXPECT_EQ(registry_.size(), 0u);
}

// CLIENT LIST and CLIENT INFO through their handler, on contexts whose
// services list the connections of a registry of the test's.
class ClientListCommandTest : public ExecutorTest {
 protected:
  // The executors were built from services_ before this runs, so the registry set here has to
  // reach them through it. Entry and id are set together: they tie each executor to its
  // registration, and a command run on mine_ then shows on the line of id 41.
  void SetUp() override {
    ExecutorTest::SetUp();
    services_.clients = &registry_;
    mine_.clientEntry = registration_.entry();
    mine_.connectionId = registration_.id();
    other_.clientEntry = otherRegistration_.entry();
    other_.connectionId = otherRegistration_.id();
  }

  std::string RunOn(CommandExecutor& executor, const Words& words) {
    return brindled::testing::ExecuteAuthenticated(executor,
                                                   *MakeRequest(words));
  }

  // The tail of every line: the protocol and the library details.
  static std::string Resp2() { return "resp=2 lib-name= lib-ver="; }

  // Before the registrations: both connect at this time.
  int64_t startMs_ = (testNowMs = 5000);
  // The order of these members matters, as they are built from top to bottom and destroyed in
  // reverse. The registry must exist before the registrations and outlive them, since they leave
  // it when destroyed, and the executors that point to the entries go first.
  ClientRegistry registry_{&TestClock};
  // An object of the fixture's own, so that setting its registry leaves the services shared with
  // other tests as they are.
  brindled::ServerServices services_ = Services().services();
  brindled::ClientRegistration registration_{&registry_, 41,
                                             Endpoints("127.0.0.1", 5001, 11)};
  brindled::ClientRegistration otherRegistration_{
      &registry_, 42, Endpoints("127.0.0.1", 5002, 12)};
  CommandExecutor mine_{services_};
  CommandExecutor other_{services_};
};

// The heads stop before the name field, so that each test can add the name it expects.
const char kHead41[] = "id=41 addr=127.0.0.1:5001 laddr=127.0.0.1:6378 fd=11";
const char kHead42[] = "id=42 addr=127.0.0.1:5002 laddr=127.0.0.1:6378 fd=12";

TEST_F(ClientListCommandTest, ShowsWhatEachConnectionsRequestsLeft) {
  EXPECT_EQ(RunOn(other_, {"SELECT", "4"}), "+OK\r\n");
  EXPECT_EQ(RunOn(other_, {"CLIENT", "SETNAME", "app"}), "+OK\r\n");
  EXPECT_EQ(RunOn(other_, {"CLIENT", "SETINFO", "LIB-NAME", "jedis"}),
            "+OK\r\n");
  EXPECT_EQ(RunOn(other_, {"GET", "k"}), "$-1\r\n");
  // An unknown command leaves the last one shown.
  EXPECT_EQ(RunOn(other_, {"NOSUCH"}), brindled::reply::kNotSupported);
  // Both connections are now 3 seconds old. Connection 42 has been quiet since, so its idle time
  // is 3 too, while the listing request itself brings connection 41 back to 0.
  testNowMs += 3000;
  const std::string list =
      Line(std::string(kHead41) + " name=", "age=3 idle=0", "0", "client|list",
           Resp2()) +
      Line(std::string(kHead42) + " name=app", "age=3 idle=3", "4", "get",
           "resp=2 lib-name=jedis lib-ver=");
  // The request's own name is noted before the list is built, so the asking connection shows
  // client|list. The list ends with a line feed of its own, which the bulk length counts, and the
  // closing CRLF follows it.
  EXPECT_EQ(RunOn(mine_, {"client", "list"}),
            WithNumber("$", list.size()) + "\r\n" + list + "\r\n");
  const std::string own = Line(std::string(kHead41) + " name=", "age=3 idle=0",
                               "0", "client|info", Resp2());
  EXPECT_EQ(RunOn(mine_, {"CLIENT", "INFO"}),
            WithNumber("$", own.size()) + "\r\n" + own + "\r\n");
}

TEST_F(ClientListCommandTest, ProtocolThreeGetsVerbatimText) {
  ASSERT_EQ(RunOn(mine_, {"HELLO", "3"}).substr(0, 4), "%7\r\n");
  const std::string own = Line(std::string(kHead41) + " name=", "age=0 idle=0",
                               "0", "client|info", "resp=3 lib-name= lib-ver=");
  // The length of a verbatim string includes the four bytes of its "txt:" prefix, hence size + 4.
  EXPECT_EQ(RunOn(mine_, {"CLIENT", "INFO"}),
            WithNumber("=", own.size() + 4) + "\r\ntxt:" + own + "\r\n");
  // redis-server 7: "=4\r\ntxt:\r\n" for no connection.
  EXPECT_EQ(RunOn(mine_, {"CLIENT", "LIST", "ID", "7"}), "=4\r\ntxt:\r\n");
}

// An empty error means that the ids decide what is expected, so empty ids together with an empty
// error stand for an empty list and not for a failure.
struct FilterCase {
  Words request;
  // The ids whose lines the reply holds, or the error reply.
  std::vector<int64_t> ids;
  std::string_view error = {};
};

TEST_F(ClientListCommandTest, FiltersByTypeAndId) {
  const FilterCase cases[] = {
      {{"CLIENT", "LIST"}, {41, 42}},
      {{"CLIENT", "LIST", "TYPE", "normal"}, {41, 42}},
      {{"CLIENT", "LIST", "type", "NORMAL"}, {41, 42}},
      {{"CLIENT", "LIST", "TYPE", "master"}, {}},
      {{"CLIENT", "LIST", "TYPE", "replica"}, {}},
      {{"CLIENT", "LIST", "TYPE", "slave"}, {}},
      {{"CLIENT", "LIST", "TYPE", "pubsub"}, {}},
      {{"CLIENT", "LIST", "ID", "42"}, {42}},
      {{"CLIENT", "LIST", "id", "42", "41", "42"}, {41, 42}},
      {{"CLIENT", "LIST", "ID", "0", "-1", "99"}, {}},
      // redis-server 7's texts, but for Brindled's syntax error.
      {{"CLIENT", "LIST", "ID", "1x"}, {}, "-ERR Invalid client ID\r\n"},
      {{"CLIENT", "LIST", "ID", "42", std::nullopt},
       {},
       "-ERR Invalid client ID\r\n"},
      {{"CLIENT", "LIST", "TYPE", "bogus"},
       {},
       "-ERR Unknown client type 'bogus'\r\n"},
      {{"CLIENT", "LIST", "TYPE", ""}, {}, "-ERR Unknown client type ''\r\n"},
      {{"CLIENT", "LIST", "TYPE"}, {}, brindled::reply::kSyntaxError},
      {{"CLIENT", "LIST", "ID"}, {}, brindled::reply::kSyntaxError},
      {{"CLIENT", "LIST", "TYPE", "normal", "x"},
       {},
       brindled::reply::kSyntaxError},
      {{"CLIENT", "LIST", "x"}, {}, brindled::reply::kSyntaxError},
      {{"CLIENT", "INFO", "x"}, {}, brindled::reply::kWrongArgs},
  };
  for (const FilterCase& c : cases) {
    const std::string got = RunOn(mine_, c.request);
    // Takes the third word as the label, or the first for a request of two words, since 2 % 2 is
    // 0. The nil word in the table is the fourth, so a missing value is not dereferenced.
    const std::string label = *c.request[2 % c.request.size()];
    if (!c.error.empty()) {
      EXPECT_EQ(got, c.error) << label;
      continue;
    }
    std::string lines;
    // The lines are built in the order of the ids whatever the request said: "42 41 42" expects 41
    // and then 42, each once. Connection 42 has run no command in this test and shows NULL.
    if (std::find(c.ids.begin(), c.ids.end(), 41) != c.ids.end()) {
      lines += Line(std::string(kHead41) + " name=", "age=0 idle=0", "0",
                    "client|list", Resp2());
    }
    if (std::find(c.ids.begin(), c.ids.end(), 42) != c.ids.end()) {
      lines += Line(std::string(kHead42) + " name=", "age=0 idle=0", "0",
                    "NULL", Resp2());
    }
    EXPECT_EQ(got, WithNumber("$", lines.size()) + "\r\n" + lines + "\r\n")
        << label;
  }
}

// Without a registry (the replay, tests), the lists are empty.
TEST_F(ExecutorTest, ClientListWithoutRegistryIsEmpty) {
  // An empty list is an empty bulk, not the nil reply "$-1".
  EXPECT_EQ(Run({"CLIENT", "LIST"}), "$0\r\n\r\n");
  EXPECT_EQ(Run({"CLIENT", "INFO"}), "$0\r\n\r\n");
}

}  // namespace
}  // namespace commands_test
