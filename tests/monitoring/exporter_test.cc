// Debian's prometheus-redis-exporter, run as an operator runs it, against
// the real server: one scrape of its /metrics reports the server up, the
// keys (and keys with an expiry) of every database, the connections and the
// memory, each as INFO shows them at that moment, and the version INFO
// claims, and the settings CONFIG GET gives; with the password given as a
// flag or in the address, or with the default user, and refused with a
// wrong password or another user.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/resp_reply.h"
#include "tests/support/resp_request.h"
#include "tests/support/server_process.h"
#include "tests/support/subprocess.h"

namespace brindled::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExporter = "/usr/bin/prometheus-redis-exporter";

// How far a memory figure may move between two INFO requests a moment
// apart (the exporter's own connection and scrape allocate too).
constexpr double kMemorySlack = 4.0 * 1024 * 1024;

// Metric samples of one scrape by "name{labels}", as the text format writes
// them.
using Samples = std::map<std::string, double>;

Samples ParseSamples(std::string_view text) {
  Samples samples;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    const std::string value(line.substr(space + 1));
    samples[std::string(line.substr(0, space))] =
        std::strtod(value.c_str(), nullptr);
  }
  return samples;
}

// The body of a 200 reply to GET path, or nullopt. HTTP/1.0, so the
// exporter closes the connection at the end of its reply.
std::optional<std::string> HttpGet(uint16_t port, std::string_view path,
                                   std::string* failure) {
  RawClient client;
  if (!client.Connect(port)) {
    *failure = "no connection to port " + std::to_string(port);
    return std::nullopt;
  }
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string reply;
  if (!client.Send(request) || !client.WaitClosed(&reply)) {
    *failure = "no whole reply: " + Printable(reply, 400);
    return std::nullopt;
  }
  const size_t bodyStart = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.") || reply.find(" 200 ") != 8 ||
      bodyStart == std::string::npos) {
    *failure = "not a 200 reply: " + Printable(reply, 400);
    return std::nullopt;
  }
  return reply.substr(bodyStart + 4);
}

// INFO's "name:value" lines on an open (authenticated) connection.
std::map<std::string, std::string> InfoFields(RawClient& client) {
  std::map<std::string, std::string> fields;
  if (!client.Send(EncodeRequest({"INFO"}))) return fields;
  const std::string reply = ReadReply(client);
  size_t start = reply.find("\r\n");
  if (!reply.starts_with("$") || start == std::string::npos) return fields;
  start += 2;
  while (start < reply.size()) {
    size_t end = reply.find("\r\n", start);
    if (end == std::string::npos) end = reply.size();
    const std::string line = reply.substr(start, end - start);
    start = end + 2;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
  }
  return fields;
}

double Number(const std::map<std::string, std::string>& fields,
              const std::string& name) {
  auto found = fields.find(name);
  return found == fields.end() ? -1
                               : std::strtod(found->second.c_str(), nullptr);
}

// A keyspace line's count: "keys" or "expires" of "dbN:keys=K,expires=E"; 0
// for a database without a line.
double KeyspaceCount(const std::map<std::string, std::string>& fields, int db,
                     std::string_view what) {
  auto found = fields.find("db" + std::to_string(db));
  if (found == fields.end()) return 0;
  const std::string& value = found->second;
  const size_t at = value.find(std::string(what) + "=");
  if (at == std::string::npos) return -1;
  return std::strtod(value.c_str() + at + what.size() + 1, nullptr);
}

// The exporter on a free loopback port, its log collected. Caller
// serializes; owns the process, which is killed at destruction.
class Exporter {
 public:
  // Starts it with these flags and waits until its port takes connections;
  // picks another port when the one picked was taken meanwhile.
  bool Start(const std::vector<std::string>& flags) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = PickFreePort();
      if (port_ == 0) continue;
      std::vector<std::string> argv = {kExporter, "--web.listen-address",
                                       "127.0.0.1:" + std::to_string(port_)};
      argv.insert(argv.end(), flags.begin(), flags.end());
      Subprocess::Options options;
      options.argv = std::move(argv);
      process_.Reset();
      if (!process_.Spawn(options)) return false;
      if (WaitListening()) return true;
    }
    return false;
  }

  std::optional<Samples> Scrape(std::string* failure) {
    std::optional<std::string> body = HttpGet(port_, "/metrics", failure);
    if (!body.has_value()) return std::nullopt;
    return ParseSamples(*body);
  }

  std::string Log() const {
    return "\n--- exporter log:\n" + Printable(process_.Stderr(), 4000);
  }

 private:
  // True once a connection is accepted; false when the exporter ended (its
  // port was taken) or the wait ran out.
  bool WaitListening() {
    for (int tries = 0; tries < 100; ++tries) {
      if (process_.WaitExit(Duration(0)).has_value()) return false;
      RawClient probe;
      if (probe.Connect(port_, Duration(100))) return true;
    }
    return false;
  }

  uint16_t port_ = 0;
  Subprocess process_;
};

struct ScrapeCase {
  const char* name;
  // brindled.ini's password=; empty: none.
  const char* serverPassword;
  // --redis.password, or the password in the address; empty: not given.
  const char* flagPassword;
  const char* addressPassword;
  bool up;
  // --redis.user; empty: not given.
  const char* user = "";
};

void PrintTo(const ScrapeCase& c, std::ostream* os) { *os << c.name; }

const ScrapeCase kScrapeCases[] = {
    {"Defaults", "", "", "", true},
    {"PasswordFlag", "s3cret", "s3cret", "", true},
    {"PasswordInAddress", "s3cret", "", "s3cret", true},
    {"WrongPassword", "s3cret", "wrong", "", false},
    // The exporter then sends AUTH user password.
    {"DefaultUser", "s3cret", "s3cret", "", true, "default"},
    {"OtherUser", "s3cret", "s3cret", "", false, "admin"},
};

class ExporterTest : public ::testing::TestWithParam<ScrapeCase> {
 protected:
  void SetUp() override {
    if (!fs::exists(kExporter)) {
      GTEST_SKIP() << kExporter
                   << " is not installed (Debian package "
                      "prometheus-redis-exporter; scripts/setup.sh installs "
                      "it)";
    }
  }

  // A connection to the server, authenticated when it has a password.
  RawClient& Connect(uint16_t port, std::string_view password) {
    clients_.push_back(std::make_unique<RawClient>());
    RawClient& client = *clients_.back();
    EXPECT_TRUE(client.Connect(port));
    const std::string request = password.empty()
                                    ? EncodeRequest({"PING"})
                                    : EncodeRequest({"AUTH", password});
    const std::string reply = password.empty() ? "+PONG\r\n" : "+OK\r\n";
    EXPECT_EQ(client.Exchange(request, reply), reply);
    return client;
  }

  std::vector<std::unique_ptr<RawClient>> clients_;
};

TEST_P(ExporterTest, ScrapeMatchesInfo) {
  const ScrapeCase& c = GetParam();
  ServerOptions options;
  if (*c.serverPassword != '\0') options.Set("password", c.serverPassword);
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.error();

  // Keys in two databases, some with an expiry far enough away to hold
  // through the test.
  RawClient& control = Connect(server.port(), c.serverPassword);
  const std::vector<std::vector<std::string>> writes = {
      {"SET", "a", "1"},
      {"SET", "b", "2"},
      {"SET", "c", "3"},
      {"SET", "d", "4", "EX", "1000"},
      {"SET", "e", "5", "PX", "1000000"},
      {"SELECT", "3"},
      {"SET", "x", "1"},
      {"SET", "y", "2"},
      {"SET", "z", "3", "EX", "1000"},
  };
  for (const std::vector<std::string>& write : writes) {
    ASSERT_EQ(control.Exchange(EncodeRequest(write), "+OK\r\n"), "+OK\r\n");
  }
  // Connections that stay open beside it.
  for (int i = 0; i < 3; ++i) Connect(server.port(), c.serverPassword);
  ASSERT_FALSE(HasFailure());

  const std::map<std::string, std::string> before = InfoFields(control);
  ASSERT_EQ(Number(before, "connected_clients"), 4);
  ASSERT_EQ(KeyspaceCount(before, 0, "keys"), 5);
  ASSERT_EQ(KeyspaceCount(before, 0, "expires"), 2);
  ASSERT_EQ(KeyspaceCount(before, 3, "keys"), 3);
  ASSERT_EQ(KeyspaceCount(before, 3, "expires"), 1);

  std::string address = "redis://";
  if (*c.addressPassword != '\0') {
    address += std::string(":") + c.addressPassword + "@";
  }
  address += "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::string> flags = {"--redis.addr", address};
  if (*c.flagPassword != '\0') {
    flags.insert(flags.end(), {"--redis.password", c.flagPassword});
  }
  if (*c.user != '\0') flags.insert(flags.end(), {"--redis.user", c.user});
  Exporter exporter;
  ASSERT_TRUE(exporter.Start(flags)) << exporter.Log();
  std::string failure;
  const std::optional<Samples> scraped = exporter.Scrape(&failure);
  ASSERT_TRUE(scraped.has_value()) << failure << exporter.Log();
  const std::map<std::string, std::string> after = InfoFields(control);
  const Samples& samples = *scraped;

  auto sample = [&](const std::string& name) -> double {
    auto found = samples.find(name);
    return found == samples.end() ? -1 : found->second;
  };
  if (!c.up) {
    EXPECT_EQ(sample("redis_up"), 0) << exporter.Log();
    EXPECT_EQ(samples.count("redis_db_keys{db=\"db0\"}"), 0u);
    EXPECT_FALSE(server.SanitizerReported()) << server.Stderr();
    return;
  }
  ASSERT_EQ(sample("redis_up"), 1) << exporter.Log();

  for (int db = 0; db < 16; ++db) {
    const std::string label = "{db=\"db" + std::to_string(db) + "\"}";
    EXPECT_EQ(sample("redis_db_keys" + label), KeyspaceCount(after, db, "keys"))
        << "database " << db;
    EXPECT_EQ(sample("redis_db_keys_expiring" + label),
              KeyspaceCount(after, db, "expires"))
        << "database " << db;
  }
  // The exporter's INFO counts its own connection too.
  EXPECT_EQ(sample("redis_connected_clients"),
            Number(before, "connected_clients") + 1);
  EXPECT_EQ(sample("redis_process_id"), server.pid());
  // The exporter labels its instance with INFO's redis_version.
  bool versionReported = false;
  for (const auto& [name, value] : samples) {
    if (name.starts_with("redis_instance_info{") &&
        name.find("redis_version=\"7.0.0\"") != std::string::npos) {
      versionReported = true;
    }
  }
  EXPECT_TRUE(versionReported) << exporter.Log();
  // From CONFIG GET *: the connection limit (MaxConn) and no memory limit.
  EXPECT_EQ(sample("redis_config_maxclients"), 1024) << exporter.Log();
  EXPECT_EQ(sample("redis_config_maxmemory"), 0) << exporter.Log();

  const struct {
    const char* metric;
    const char* field;
  } kMemory[] = {
      {"redis_memory_used_bytes", "used_memory"},
      {"redis_memory_used_rss_bytes", "used_memory_rss"},
  };
  for (const auto& m : kMemory) {
    const double first = Number(before, m.field);
    const double last = Number(after, m.field);
    ASSERT_GE(first, 0) << m.field;
    ASSERT_GE(last, 0) << m.field;
    const double exported = sample(m.metric);
    EXPECT_GE(exported, std::min(first, last) - kMemorySlack) << m.metric;
    EXPECT_LE(exported, std::max(first, last) + kMemorySlack) << m.metric;
  }
  EXPECT_FALSE(server.SanitizerReported()) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Monitoring, ExporterTest,
                         ::testing::ValuesIn(kScrapeCases),
                         [](const ::testing::TestParamInfo<ScrapeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brindled::testing
