// CONFIG GET: the settings it answers and their values, in both protocols,
// names matched as redis-server 7 matches them; the password never shown;
// CONFIG SET, RESETSTAT and REWRITE refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/replies.h"
#include "tests/commands/executor_fixture.h"

namespace commands_test {
namespace {

// text followed by the digits of n.
std::string WithNumber(std::string_view text, int64_t n) {
  return std::string(text).append(std::to_string(n));
}

// A flat array (protocol 2) or a map (3) of names and values.
std::string Pairs(
    int protocol,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out =
      (protocol == 3 ? "%" : "*") +
      std::to_string(protocol == 3 ? pairs.size() : pairs.size() * 2) + "\r\n";
  for (const auto& [name, value] : pairs) {
    out += WithNumber("$", name.size()) + "\r\n" + name + "\r\n";
    out += WithNumber("$", value.size()) + "\r\n" + value + "\r\n";
  }
  return out;
}

class ConfigCommandsTest : public ExecutorTest {
 protected:
  void SetUp() override {
    ExecutorTest::SetUp();
    brindled::ServerSettings& settings = Services().settings;
    settings.port = 6379;
    settings.maxConnections = 1024;
    settings.ioThreads = 4;
    settings.protectedMode = 1;
  }
};

struct GetCase {
  Words request;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// redis-server 7.0 answers each of these names with the same value but for
// port, io-threads, maxclients and tcp-keepalive (300 there: Brindled sets
// no keep-alive), and lists several matches in its own hash order.
const GetCase kGetCases[] = {
    {{"CONFIG", "GET", "maxmemory"}, {{"maxmemory", "0"}}},
    {{"CONFIG", "GET", "maxmemory-policy"},
     {{"maxmemory-policy", "noeviction"}}},
    {{"CONFIG", "GET", "save"}, {{"save", ""}}},
    {{"CONFIG", "GET", "appendonly"}, {{"appendonly", "no"}}},
    {{"CONFIG", "GET", "databases"}, {{"databases", "16"}}},
    {{"CONFIG", "GET", "port"}, {{"port", "6379"}}},
    {{"CONFIG", "GET", "timeout"}, {{"timeout", "0"}}},
    {{"CONFIG", "GET", "maxclients"}, {{"maxclients", "1024"}}},
    {{"CONFIG", "GET", "bind"}, {{"bind", "* -::*"}}},
    {{"CONFIG", "GET", "io-threads"}, {{"io-threads", "4"}}},
    {{"CONFIG", "GET", "cluster-enabled"}, {{"cluster-enabled", "no"}}},
    {{"CONFIG", "GET", "tcp-keepalive"}, {{"tcp-keepalive", "0"}}},
    {{"CONFIG", "GET", "protected-mode"}, {{"protected-mode", "yes"}}},
    // A name is matched apart from letter case and shown as asked.
    {{"config", "get", "PORT"}, {{"PORT", "6379"}}},
    {{"CONFIG", "GET", "Port"}, {{"Port", "6379"}}},
    // A pattern shows the settings' own names, each once.
    {{"CONFIG", "GET", "maxmemory*"},
     {{"maxmemory", "0"}, {"maxmemory-policy", "noeviction"}}},
    {{"CONFIG", "GET", "MAXMEMORY-P*"}, {{"maxmemory-policy", "noeviction"}}},
    {{"CONFIG", "GET", "p?rt"}, {{"port", "6379"}}},
    {{"CONFIG", "GET", "[pt]o*"}, {{"port", "6379"}}},
    {{"CONFIG", "GET", "port", "port"}, {{"port", "6379"}}},
    {{"CONFIG", "GET", "port", "PORT"}, {{"port", "6379"}}},
    {{"CONFIG", "GET", "timeout", "nosuch", "port"},
     {{"timeout", "0"}, {"port", "6379"}}},
    {{"CONFIG", "GET", "*"},
     {{"appendonly", "no"},
      {"bind", "* -::*"},
      {"cluster-enabled", "no"},
      {"databases", "16"},
      {"io-threads", "4"},
      {"maxclients", "1024"},
      {"maxmemory", "0"},
      {"maxmemory-policy", "noeviction"},
      {"port", "6379"},
      {"protected-mode", "yes"},
      {"save", ""},
      {"tcp-keepalive", "0"},
      {"timeout", "0"}}},
    // Unknown names match nothing.
    {{"CONFIG", "GET", "nosuch"}, {}},
    {{"CONFIG", "GET", ""}, {}},
    {{"CONFIG", "GET", std::nullopt}, {}},
    {{"CONFIG", "GET", "port*x"}, {}},
    // Never shown, though redis-server shows it.
    {{"CONFIG", "GET", "requirepass"}, {}},
    {{"CONFIG", "GET", "*pass*"}, {}},
};

TEST_F(ConfigCommandsTest, GetAnswersNamesAndValuesInBothProtocols) {
  for (const GetCase& c : kGetCases) {
    const std::string label = c.request[2] ? *c.request[2] : "(nil)";
    EXPECT_EQ(Run(c.request), Pairs(2, c.pairs)) << label;
  }
  ASSERT_EQ(Run({"HELLO", "3"}).substr(0, 4), "%7\r\n");
  for (const GetCase& c : kGetCases) {
    const std::string label = c.request[2] ? *c.request[2] : "(nil)";
    EXPECT_EQ(Run(c.request), Pairs(3, c.pairs)) << label;
  }
}

TEST_F(ConfigCommandsTest, ThePasswordIsNeverShown) {
  Services().settings.password = "s3cret-pw";
  Services().settings.protectedMode = 0;
  for (const Words& request :
       std::vector<Words>{{"CONFIG", "GET", "*"},
                          {"CONFIG", "GET", "requirepass"},
                          {"CONFIG", "GET", "masterauth"},
                          {"CONFIG", "GET", "*pass*"},
                          {"CONFIG", "GET", "password"}}) {
    EXPECT_EQ(Run(request).find("s3cret"), std::string::npos) << *request[2];
  }
  EXPECT_EQ(Run({"CONFIG", "GET", "protected-mode"}),
            Pairs(2, {{"protected-mode", "no"}}));
}

TEST_F(ConfigCommandsTest, OtherSubcommandsAreRefused) {
  const std::pair<Words, std::string_view> cases[] = {
      {{"CONFIG", "SET", "maxmemory", "1mb"},
       "-ERR CONFIG SET is not supported\r\n"},
      {{"CONFIG", "set", "timeout"}, "-ERR CONFIG SET is not supported\r\n"},
      {{"CONFIG", "RESETSTAT"}, "-ERR CONFIG RESETSTAT is not supported\r\n"},
      {{"CONFIG", "REWRITE"}, "-ERR CONFIG REWRITE is not supported\r\n"},
      {{"CONFIG", "HELP"}, brindled::reply::kNotSupported},
      {{"CONFIG", "BOGUS"}, brindled::reply::kNotSupported},
      {{"CONFIG", std::nullopt}, brindled::reply::kNotSupported},
      {{"CONFIG", "GET"}, brindled::reply::kWrongArgs},
      {{"CONFIG"}, brindled::reply::kWrongArgs},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(Run(request), expected)
        << (request.size() > 1 && request[1] ? *request[1] : "(none)");
  }
  // Nothing is written to the command log.
  EXPECT_TRUE(TakeLog().empty());
}

}  // namespace
}  // namespace commands_test
