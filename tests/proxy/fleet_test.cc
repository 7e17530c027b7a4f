// Three brindled servers behind nutcracker (Debian's twemproxy 0.5.0), as a
// fleet is run: the cache commands cross the proxy byte for byte, every key
// lives on exactly one server and the keys spread, the survivors keep
// serving once the proxy has ejected a killed server, and what the proxy
// does with the commands it does not forward is written down as the cases'
// expectations (the README says the same).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/resp_reply.h"
#include "tests/support/resp_request.h"
#include "tests/support/server_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace brindled::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kServers = 3;

// Debian installs the proxy in /usr/sbin, which not every PATH holds.
std::string NutcrackerProgram() {
  if (ProgramInPath("nutcracker")) return "nutcracker";
  if (fs::exists("/usr/sbin/nutcracker")) return "/usr/sbin/nutcracker";
  return {};
}

// What the client sees for one request.
struct Expect {
  std::string exact;  // the reply's bytes; empty: an integer in [low, high]
  int64_t low = 0;
  int64_t high = 0;

  static Expect Integer(int64_t low, int64_t high) {
    return Expect{"", low, high};
  }
};

bool Matches(const Expect& expect, const std::string& reply) {
  if (!expect.exact.empty()) return reply == expect.exact;
  if (reply.size() < 4 || reply[0] != ':' || !reply.ends_with("\r\n")) {
    return false;
  }
  std::string digits = reply.substr(1, reply.size() - 3);
  char* end = nullptr;
  long long value = std::strtoll(digits.c_str(), &end, 10);
  return end != digits.c_str() && *end == '\0' && value >= expect.low &&
         value <= expect.high;
}

struct Step {
  std::vector<std::string> request;
  Expect expect;
};

std::string Bulk(std::string_view bytes) { return EncodeBulk(bytes); }

const std::string kOk = "+OK\r\n";
const std::string kNil = "$-1\r\n";
const std::string kZero = ":0\r\n";
const std::string kOne = ":1\r\n";
// What the proxy answers for a server it cannot reach.
const std::string kRefused = "-ERR Connection refused\r\n";

// Keys of the placement cases: the varying part stands in the middle, as in
// most applications' keys. With fnv1a_64, keys that differ only in their
// last bytes tend to land together: with ketama "key:0" to "key:59" went
// 50, 10 and 0 over the three servers here ("user:N:name": 25, 21, 14).
std::string FleetKey(int i) { return "user:" + std::to_string(i) + ":name"; }
std::string FleetValue(int i) { return "value-" + std::to_string(i); }
constexpr int kFleetKeys = 60;

// Three servers (each in its own directory on a free port) and nutcracker
// in front of them on a free loopback port, with a configuration written
// for the case.
//
// Threading: the test's thread only. Ownership: owns the servers, the
// proxy, its directory and the clients; TearDown kills the proxy and stops
// the servers still running.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = NutcrackerProgram();
    if (program_.empty()) {
      GTEST_SKIP() << "nutcracker is not installed (apt-get install "
                      "nutcracker)";
    }
  }

  void TearDown() override {
    clients_.clear();
    proxy_.Kill();
    if (HasFailure()) {
      std::cerr << "--- nutcracker configuration:\n"
                << config_ << "--- nutcracker log:\n"
                << Printable(dir_.Read("nutcracker.log"), 6000) << "\n"
                << Printable(proxy_.Stderr()) << "\n";
    }
    // The orderly stops run at once; each must end with status 0.
    for (auto& server : servers_) {
      if (server && server->process().running()) {
        server->process().Signal(SIGTERM);
      }
    }
    for (auto& server : servers_) {
      if (!server || server->pid() <= 0) continue;
      if (server->process().running()) {
        EXPECT_EQ(server->WaitExitCode(), std::optional<int>(0))
            << "no clean exit on SIGTERM";
      }
      EXPECT_FALSE(server->SanitizerReported());
    }
  }

  // Starts the servers (unless `with_servers` is false: then the proxy
  // points at ports nobody listens on) and the proxy, and waits until the
  // proxy accepts. Fatal failure when any of it does not come up.
  void StartFleet(std::string_view distribution, bool with_servers = true) {
    std::array<uint16_t, kServers> ports{};
    if (with_servers) {
      // The servers start side by side: a sanitizer build takes a second
      // or more for each.
      std::array<bool, kServers> started{};
      std::vector<std::thread> starters;
      for (size_t i = 0; i < kServers; ++i) {
        servers_[i] = std::make_unique<ServerProcess>();
        starters.emplace_back(
            [this, i, &started] { started[i] = servers_[i]->Start(); });
      }
      for (std::thread& starter : starters) starter.join();
      for (size_t i = 0; i < kServers; ++i) {
        ASSERT_TRUE(started[i]) << servers_[i]->error();
        ports[i] = servers_[i]->port();
      }
    } else {
      for (uint16_t& port : ports) port = PickFreePort();
    }
    // A port picked free may be taken before the proxy binds it; then the
    // proxy exits and another pair is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      proxy_port_ = PickFreePort();
      uint16_t stats_port = PickFreePort();
      ASSERT_NE(proxy_port_, 0);
      ASSERT_NE(stats_port, 0);
      WriteConfig(distribution, ports);
      ProgramResult check = RunProgram({program_, "-t", "-c", ConfigPath()});
      ASSERT_TRUE(check.exited && check.exit_code == 0)
          << "nutcracker -t refused the configuration:\n"
          << config_ << check.err;
      proxy_.Reset();
      ASSERT_TRUE(
          proxy_.Spawn({.argv = {program_, "-c", ConfigPath(), "-o",
                                 dir_.File("nutcracker.log"), "-s",
                                 std::to_string(stats_port), "-a", "127.0.0.1",
                                 "-p", dir_.File("nutcracker.pid")},
                        .cwd = dir_.path(),
                        .stdin_from_dev_null = true}))
          << proxy_.error();
      if (WaitForProxy()) return;
    }
    FAIL() << "nutcracker did not accept connections on port " << proxy_port_;
  }

  // A new connection to the proxy (fatal failure when it cannot connect),
  // or to server i directly.
  RawClient& Proxy() { return NewClient(proxy_port_); }
  RawClient& Direct(size_t i) { return NewClient(servers_[i]->port()); }

  // Sends the request and reads one whole reply.
  static std::string Ask(RawClient& client,
                         const std::vector<std::string>& request) {
    if (!client.Send(EncodeRequest(request))) return "<send failed>";
    return ReadReply(client);
  }

  // Runs the steps in order on one connection, each reply checked.
  static void RunSteps(RawClient& client, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      std::string reply = Ask(client, step.request);
      std::string shown;
      for (const std::string& word : step.request) shown += word + " ";
      EXPECT_TRUE(Matches(step.expect, reply))
          << shown << "-> \"" << Printable(reply) << "\", expected "
          << (step.expect.exact.empty()
                  ? "an integer from " + std::to_string(step.expect.low) +
                        " to " + std::to_string(step.expect.high)
                  : "\"" + Printable(step.expect.exact) + "\"");
    }
  }

  // Sets every key through one proxy connection, pipelined, and checks
  // each +OK.
  void WriteThroughProxy(int first, int count) {
    RawClient& client = Proxy();
    std::string requests;
    for (int i = first; i < first + count; ++i) {
      requests += EncodeRequest(
          std::vector<std::string>{"SET", FleetKey(i), FleetValue(i)});
    }
    ASSERT_TRUE(client.Send(requests));
    for (int i = first; i < first + count; ++i) {
      ASSERT_EQ(ReadReply(client), kOk) << "SET " << FleetKey(i);
    }
  }

  // Which server holds each key, from every live server's own KEYS of
  // database 0; a key found on two servers fails the case.
  std::map<std::string, size_t> Placement() {
    std::map<std::string, size_t> owner;
    for (size_t i = 0; i < kServers; ++i) {
      if (!servers_[i]->process().running()) continue;
      std::vector<std::string> keys;
      std::string reply = Ask(Direct(i), {"KEYS", "0"});
      EXPECT_TRUE(SplitBulkArray(reply, &keys)) << Printable(reply);
      for (const std::string& key : keys) {
        auto [it, fresh] = owner.emplace(key, i);
        EXPECT_TRUE(fresh) << key << " is on servers " << it->second << " and "
                           << i;
      }
    }
    return owner;
  }

  // Kills server i with SIGKILL and waits for it to be gone.
  void KillServer(size_t i) {
    ASSERT_TRUE(servers_[i]->process().Signal(SIGKILL));
    ASSERT_TRUE(servers_[i]->process().WaitExit().has_value());
  }

  ServerProcess& server(size_t i) { return *servers_[i]; }
  const std::string& config() const { return config_; }

 private:
  std::string ConfigPath() const { return dir_.File("nutcracker.yml"); }

  void WriteConfig(std::string_view distribution,
                   const std::array<uint16_t, kServers>& ports) {
    // Each server has a name (the word after its weight): ketama places
    // keys by the names, so the placement does not change with the ports
    // picked for the run. One failure ejects a server; it stays out for
    // the rest of the case (the retry time is longer than any case), so no
    // request goes back to a dead one halfway through a check. The time-out
    // leaves a sanitizer build's slow server room.
    config_ = "fleet:\n";
    config_ += "  listen: 127.0.0.1:" + std::to_string(proxy_port_) + "\n";
    config_ += "  redis: true\n";
    config_ += "  hash: fnv1a_64\n";
    config_ += "  distribution: " + std::string(distribution) + "\n";
    config_ += "  auto_eject_hosts: true\n";
    config_ += "  server_failure_limit: 1\n";
    config_ += "  server_retry_timeout: 300000\n";
    config_ += "  timeout: 5000\n";
    config_ += "  servers:\n";
    for (size_t i = 0; i < kServers; ++i) {
      config_ += "   - 127.0.0.1:" + std::to_string(ports[i]) + ":1 s" +
                 std::to_string(i) + "\n";
    }
    ASSERT_TRUE(dir_.Write("nutcracker.yml", config_));
  }

  // True once the proxy accepts and answers PING (which it answers
  // itself); false when it exited or did not within the bound.
  bool WaitForProxy() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (proxy_.WaitExit(Duration(0)).has_value()) return false;
      RawClient client;
      if (client.Connect(proxy_port_, Duration(200)) &&
          client.Exchange(EncodeRequest({"PING"}), "+PONG\r\n") ==
              "+PONG\r\n") {
        return true;
      }
      std::this_thread::sleep_for(Duration(20));
    }
    return false;
  }

  RawClient& NewClient(uint16_t port) {
    clients_.push_back(std::make_unique<RawClient>());
    RawClient& client = *clients_.back();
    EXPECT_TRUE(client.Connect(port)) << "cannot connect to port " << port;
    return client;
  }

  std::string program_;
  TempDir dir_{"brindled-fleet"};
  std::string config_;
  std::array<std::unique_ptr<ServerProcess>, kServers> servers_;
  uint16_t proxy_port_ = 0;
  Subprocess proxy_;
  std::vector<std::unique_ptr<RawClient>> clients_;
};

TEST_F(FleetTest, CacheCommandsCrossTheProxy) {
  ASSERT_NO_FATAL_FAILURE(StartFleet("ketama"));
  const std::string binary("v\r\n\0x", 5);
  RunSteps(Proxy(),
           {
               // The proxy answers PING itself (it does so with every server
               // down too: see ServersDown).
               {{"PING"}, {"+PONG\r\n"}},
               {{"SET", "k", "v"}, {kOk}},
               {{"GET", "k"}, {Bulk("v")}},
               {{"SET", "k", "v2", "EX", "100"}, {kOk}},
               {{"TTL", "k"}, Expect::Integer(98, 100)},
               {{"SET", "k", "v3", "PX", "100000"}, {kOk}},
               {{"PTTL", "k"}, Expect::Integer(90000, 100000)},
               {{"SET", "k", "x", "NX"}, {kNil}},
               {{"SET", "n", "x", "XX"}, {kNil}},
               {{"SET", "n", "x", "NX"}, {kOk}},
               {{"SET", "n", "y", "XX"}, {kOk}},
               {{"GET", "n"}, {Bulk("y")}},
               {{"GET", "k"}, {Bulk("v3")}},
               {{"SETNX", "k", "z"}, {kNil}},
               {{"SETNX", "s", "z"}, {kOk}},
               {{"GET", "s"}, {Bulk("z")}},
               {{"SET", "b", binary}, {kOk}},
               {{"GET", "b"}, {Bulk(binary)}},
               {{"EXISTS", "k"}, {kOne}},
               {{"EXISTS", "missing"}, {kZero}},
               {{"EXPIRE", "n", "100"}, {kOne}},
               {{"TTL", "n"}, Expect::Integer(98, 100)},
               {{"PEXPIRE", "n", "100000"}, {kOne}},
               {{"PTTL", "n"}, Expect::Integer(90000, 100000)},
               {{"PERSIST", "n"}, {kOne}},
               {{"TTL", "n"}, {":-1\r\n"}},
               {{"EXPIREAT", "n", "4102444800"}, {kOne}},
               {{"TTL", "n"}, Expect::Integer(100000000, 4102444800)},
               {{"PEXPIREAT", "s", "4102444800000"}, {kOne}},
               {{"PTTL", "s"}, Expect::Integer(100000000000, 4102444800000)},
               {{"SET", "e", "v", "EXAT", "4102444800"}, {kOk}},
               {{"TTL", "e"}, Expect::Integer(100000000, 4102444800)},
               {{"EXPIRE", "missing", "100"}, {kZero}},
               // The server's own errors come back as they are.
               {{"SET", "k", "v", "EX", "abc"},
                {"-ERR invalid expire time in set.\r\n"}},
               {{"GET", std::string(129, 'a')},
                {"-ERR key length too long > 128.\r\n"}},
               {{"DEL", "k"}, {kOne}},
               {{"DEL", "k"}, {kZero}},
               {{"GET", "k"}, {kNil}},
               {{"TTL", "k"}, {":-2\r\n"}},
           });
}

// Every key written through the proxy is on exactly one server, holds its
// value there, reads back through the proxy, and the keys spread.
struct SpreadCase {
  std::string name;
  std::string distribution;
  size_t servers_used;  // at least this many servers hold keys
};

class FleetSpreadTest : public FleetTest,
                        public ::testing::WithParamInterface<SpreadCase> {};

TEST_P(FleetSpreadTest, EveryKeyOnExactlyOneServer) {
  ASSERT_NO_FATAL_FAILURE(StartFleet(GetParam().distribution));
  ASSERT_NO_FATAL_FAILURE(WriteThroughProxy(0, kFleetKeys));
  std::map<std::string, size_t> owner = Placement();
  ASSERT_EQ(owner.size(), size_t{kFleetKeys});
  std::array<int, kServers> per_server{};
  RawClient& proxy = Proxy();
  for (int i = 0; i < kFleetKeys; ++i) {
    auto it = owner.find(FleetKey(i));
    ASSERT_NE(it, owner.end()) << FleetKey(i) << " is on no server";
    ++per_server[it->second];
    EXPECT_EQ(Ask(Direct(it->second), {"GET", FleetKey(i)}),
              Bulk(FleetValue(i)));
    EXPECT_EQ(Ask(proxy, {"GET", FleetKey(i)}), Bulk(FleetValue(i)));
  }
  size_t used = static_cast<size_t>(std::count_if(
      per_server.begin(), per_server.end(), [](int keys) { return keys > 0; }));
  EXPECT_GE(used, GetParam().servers_used)
      << "keys per server: " << per_server[0] << ", " << per_server[1] << ", "
      << per_server[2];
}

// modula spreads over all three. With ketama, nutcracker 0.5.0 placed no key
// at all on one of three servers for some key sets here, and did the same
// in front of three redis-servers: that is the proxy's placement, not the
// servers', so the case asks for two.
INSTANTIATE_TEST_SUITE_P(Distributions, FleetSpreadTest,
                         ::testing::Values(SpreadCase{"Modula", "modula", 3},
                                           SpreadCase{"Ketama", "ketama", 2}),
                         [](const auto& info) { return info.param.name; });

// With one server killed, once the proxy has ejected it, the other servers'
// keys keep being served and new writes succeed (on the survivors). ketama
// moves only the dead server's keys; with modula every key would be placed
// anew over the two that are left.
TEST_F(FleetTest, SurvivorsServeOnceTheDeadServerIsEjected) {
  ASSERT_NO_FATAL_FAILURE(StartFleet("ketama"));
  ASSERT_NO_FATAL_FAILURE(WriteThroughProxy(0, kFleetKeys));
  std::map<std::string, size_t> before = Placement();
  ASSERT_EQ(before.size(), size_t{kFleetKeys});
  std::array<int, kServers> per_server{};
  for (const auto& [key, i] : before) ++per_server[i];
  size_t victim = static_cast<size_t>(
      std::max_element(per_server.begin(), per_server.end()) -
      per_server.begin());
  std::string victim_key;
  for (const auto& [key, i] : before) {
    if (i == victim) victim_key = key;
  }
  ASSERT_NO_FATAL_FAILURE(KillServer(victim));

  // Until the proxy ejects it, a request for a key of the dead server is
  // answered with an error; afterwards that key is placed on a survivor,
  // where it is missing.
  RawClient& proxy = Proxy();
  std::string reply;
  std::vector<std::string> errors;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    reply = Ask(proxy, {"GET", victim_key});
    if (!reply.starts_with("-")) break;
    errors.push_back(reply);
    std::this_thread::sleep_for(Duration(20));
  }
  ASSERT_EQ(reply, kNil) << "errors before: " << errors.size();
  for (const std::string& error : errors) {
    EXPECT_TRUE(error.starts_with("-ERR ")) << Printable(error);
  }

  for (int i = 0; i < kFleetKeys; ++i) {
    std::string key = FleetKey(i);
    EXPECT_EQ(Ask(proxy, {"GET", key}),
              before[key] == victim ? kNil : Bulk(FleetValue(i)))
        << key << " was on server " << before[key];
  }
  // New keys, and the dead server's keys written again, go to the two
  // survivors.
  ASSERT_NO_FATAL_FAILURE(WriteThroughProxy(kFleetKeys, kFleetKeys));
  ASSERT_NO_FATAL_FAILURE(WriteThroughProxy(0, kFleetKeys));
  std::map<std::string, size_t> after = Placement();
  EXPECT_EQ(after.size(), size_t{2 * kFleetKeys});
  for (const auto& [key, i] : before) {
    if (i != victim) {
      EXPECT_EQ(after[key], i) << key << " moved";
    }
  }
  for (int i = 0; i < 2 * kFleetKeys; ++i) {
    EXPECT_EQ(Ask(proxy, {"GET", FleetKey(i)}), Bulk(FleetValue(i)));
  }
}

// Commands the proxy does not forward, each on a connection of its own. The
// proxy closes the connection without a reply (its log says "parsed
// unsupported command"), and nothing reaches a server.
struct Unforwarded {
  const char* name;
  std::vector<std::string> request;
};

const Unforwarded kUnforwarded[] = {
    {"LOCK", {"LOCK", "lk", "owner", "PX", "10000"}},
    {"UNLOCK", {"UNLOCK", "lk", "owner"}},
    {"RENEWEX", {"RENEWEX", "lk", "10", "owner"}},
    {"RENEWPX", {"RENEWPX", "lk", "10000", "owner"}},
    {"LOCKINFO", {"LOCKINFO", "lk"}},
    {"LOCK WAIT", {"LOCK", "lk", "owner", "PX", "10000", "WAIT", "100"}},
    {"SELECT", {"SELECT", "1"}},
    {"KEYS", {"KEYS", "0"}},
    {"FLUSHDB", {"FLUSHDB"}},
    {"FLUSHALL", {"FLUSHALL"}},
    {"DBSIZE", {"DBSIZE"}},
    // What client libraries send when they connect does not cross either,
    // and QUIT gets no +OK.
    {"HELLO", {"HELLO", "2"}},
    {"INFO", {"INFO"}},
    {"CLIENT", {"CLIENT", "SETNAME", "app"}},
    {"ECHO", {"ECHO", "x"}},
    {"QUIT", {"QUIT"}},
};

TEST_F(FleetTest, UnforwardedCommandsCloseTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartFleet("ketama"));
  ASSERT_NO_FATAL_FAILURE(WriteThroughProxy(0, 3));
  for (const Unforwarded& command : kUnforwarded) {
    SCOPED_TRACE(command.name);
    RawClient& client = Proxy();
    ASSERT_TRUE(client.Send(EncodeRequest(command.request)));
    std::string got;
    EXPECT_TRUE(client.WaitClosed(&got)) << "still open";
    EXPECT_EQ(got, "") << Printable(got);
  }
  // No lock was taken and nothing was flushed.
  RawClient& proxy = Proxy();
  EXPECT_EQ(Ask(proxy, {"GET", "lk"}), kNil);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Ask(proxy, {"GET", FleetKey(i)}), Bulk(FleetValue(i)));
  }
}

// DEL, EXISTS and MGET of several keys: the proxy sends DEL and MGET to
// each server with that server's keys and adds up the counts or joins the
// values. EXISTS goes whole to the server of its first key, which counts
// only what it holds.
TEST_F(FleetTest, SeveralKeysInOneCommand) {
  ASSERT_NO_FATAL_FAILURE(StartFleet("ketama"));
  ASSERT_NO_FATAL_FAILURE(WriteThroughProxy(0, kFleetKeys));
  std::map<std::string, size_t> owner = Placement();
  ASSERT_EQ(owner.size(), size_t{kFleetKeys});
  // Two keys of one server, and one key of another.
  std::string first = FleetKey(0);
  int same = 0;
  int other = 0;
  for (int i = 1; i < kFleetKeys; ++i) {
    std::string key = FleetKey(i);
    if (owner[key] == owner[first] && same == 0) same = i;
    if (owner[key] != owner[first] && other == 0) other = i;
  }
  ASSERT_NE(same, 0);
  ASSERT_NE(other, 0);
  RunSteps(Proxy(), {
                        {{"EXISTS", first, FleetKey(other)}, {kOne}},
                        {{"EXISTS", FleetKey(other), first}, {kOne}},
                        {{"MGET", first, FleetKey(same), FleetKey(other)},
                         {"*3\r\n" + Bulk(FleetValue(0)) +
                          Bulk(FleetValue(same)) + Bulk(FleetValue(other))}},
                        {{"DEL", first, FleetKey(same)}, {":2\r\n"}},
                        {{"EXISTS", first}, {kZero}},
                        {{"EXISTS", FleetKey(same)}, {kZero}},
                        {{"DEL", FleetKey(other), first}, {kOne}},
                        {{"EXISTS", FleetKey(other)}, {kZero}},
                    });
}

// With no server reachable the proxy still answers PING itself, and every
// request for a key gets its error.
TEST_F(FleetTest, ServersDown) {
  ASSERT_NO_FATAL_FAILURE(StartFleet("ketama", /*with_servers=*/false));
  RunSteps(Proxy(), {
                        {{"PING"}, {"+PONG\r\n"}},
                        {{"GET", "k"}, {kRefused}},
                        {{"SET", "k", "v"}, {kRefused}},
                        {{"PING"}, {"+PONG\r\n"}},
                    });
}

}  // namespace
}  // namespace brindled::testing
