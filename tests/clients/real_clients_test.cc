// The common client libraries and tools, installed as a user would install
// them, against the real server: each connects on its defaults (protocol 3
// for the node clients and redis-cli -3), with a password and in another
// database, runs the data and lock commands and a pipeline of 1000, and
// carries on through a restart of the server.
//
// Every client is a script or small program (python/, node/, php/, ruby/,
// hiredis_client.cc) that prints one "ok:" line per check and exits 0, or
// prints "FAIL:" and exits 1. Halfway it prints READY-FOR-RESTART and waits
// for a line on standard input; meanwhile the test stops the server with
// SIGTERM and starts it again on the same port.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/raw_client.h"
#include "tests/support/resp_request.h"
#include "tests/support/server_process.h"
#include "tests/support/subprocess.h"

#ifndef BRINDLED_CLIENTS_DIR
#error "BRINDLED_CLIENTS_DIR must name tests/clients"
#endif

namespace brindled::testing {
namespace {

namespace fs = std::filesystem;

// Bound for each half of a client's run; the sanitizer builds' server is
// many times slower than the release one.
constexpr Duration kClientWait{90000};

// Debian's interpreter: a python3 first in PATH (pyenv, a venv) does not see
// Debian's dist-packages, where python3-redis lives.
constexpr const char* kPython = "/usr/bin/python3";

// The Node.js that the build installed the node clients for (install.sh
// writes its path): the machine's when it is 20 or later, else the one it
// installed from the npm registry. Empty when neither could be had.
std::string NodeProgram() {
  std::string path = ReadFile(fs::path(BRINDLED_NODE_CLIENTS_DIR) / "node");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) {
    path.pop_back();
  }
  return path;
}

// Empty when the client can run here, else why it cannot.
using MissingFn = std::string (*)();

std::string MissingPython() {
  if (!fs::exists(kPython)) return std::string(kPython) + " is not installed";
  return {};
}

std::string MissingRedisPy() {
  if (std::string why = MissingPython(); !why.empty()) return why;
  ProgramResult result = RunProgram({kPython, "-c", "import redis"});
  if (result.exited && result.exit_code == 0) return {};
  return "python3-redis is not installed (Debian package python3-redis; "
         "scripts/setup.sh installs it): " +
         Printable(result.err, 300);
}

std::string MissingRedisCli() {
  if (std::string why = MissingPython(); !why.empty()) return why;
  if (!ProgramInPath("redis-cli")) {
    return "redis-cli is not installed (Debian package redis-tools)";
  }
  return {};
}

// npm ci into BRINDLED_NODE_CLIENTS_DIR runs at build time and leaves a
// stamp and the node to use when it worked, or its log when it did not:
// only a machine without npm or without the registry gets there.
std::string MissingNodePackage(const char* package) {
  const fs::path dir = BRINDLED_NODE_CLIENTS_DIR;
  const std::string node = NodeProgram();
  if (node.empty() || !fs::exists(dir / "installed") ||
      !fs::exists(dir / "node_modules" / package / "package.json")) {
    return std::string("the npm package ") + package + " is not installed in " +
           dir.string() +
           " (its install at build time failed or did not run): " +
           Printable(ReadFile(dir / "install.log"), 600);
  }
  // Both pinned clients declare Node.js 20 or later.
  ProgramResult version = RunProgram({node, "--version"});
  if (!version.exited || version.out.rfind('v', 0) != 0 ||
      std::atoi(version.out.c_str() + 1) < 20) {
    return std::string(package) + " needs Node.js 20 or later; " + node +
           " --version says " + Printable(version.out, 40);
  }
  return {};
}

std::string MissingIoredis() { return MissingNodePackage("ioredis"); }
std::string MissingNodeRedis() { return MissingNodePackage("redis"); }
std::string MissingNothing() { return {}; }

// Debian's interpreters, as for python: a php or ruby of a version manager
// first in PATH does not see Debian's extensions and gems.
constexpr const char* kPhp = "/usr/bin/php";
constexpr const char* kRuby = "/usr/bin/ruby";

std::string MissingPhpRedis() {
  if (!fs::exists(kPhp)) {
    return std::string(kPhp) + " is not installed (Debian package php-cli)";
  }
  ProgramResult result =
      RunProgram({kPhp, "-r", "exit(extension_loaded('redis') ? 0 : 1);"});
  if (result.exited && result.exit_code == 0) return {};
  return "php-redis is not installed (Debian package php-redis; "
         "scripts/setup.sh installs it): " +
         Printable(result.out + result.err, 300);
}

std::string MissingRubyRedis() {
  if (!fs::exists(kRuby)) {
    return std::string(kRuby) + " is not installed (Debian package ruby)";
  }
  ProgramResult result = RunProgram({kRuby, "-e", "require 'redis'"});
  if (result.exited && result.exit_code == 0) return {};
  return "ruby-redis is not installed (Debian package ruby-redis; "
         "scripts/setup.sh installs it): " +
         Printable(result.err, 300);
}

struct ClientCase {
  const char* name;
  // What the client stores under "restarted" once it is back.
  const char* marker;
  std::vector<std::string> argv;  // before --port etc.
  MissingFn missing;
};

std::string ScriptPath(const char* relative) {
  return (fs::path(BRINDLED_CLIENTS_DIR) / relative).string();
}

std::vector<ClientCase> Clients() {
  const std::string modules =
      (fs::path(BRINDLED_NODE_CLIENTS_DIR) / "node_modules").string();
  return {
      {"RedisPy",
       "redis-py",
       {kPython, ScriptPath("python/redis_py_client.py")},
       MissingRedisPy},
      {"Ioredis",
       "ioredis",
       {NodeProgram(), ScriptPath("node/ioredis_client.js"), "--modules",
        modules},
       MissingIoredis},
      {"NodeRedis",
       "node-redis",
       {NodeProgram(), ScriptPath("node/node_redis_client.js"), "--modules",
        modules},
       MissingNodeRedis},
      {"Hiredis", "hiredis", {BRINDLED_HIREDIS_CLIENT}, MissingNothing},
      {"PhpRedis",
       "php-redis",
       {kPhp, ScriptPath("php/phpredis_client.php")},
       MissingPhpRedis},
      {"RubyRedis",
       "ruby-redis",
       {kRuby, ScriptPath("ruby/ruby_redis_client.rb")},
       MissingRubyRedis},
      {"RedisCliAtPrompt",
       "redis-cli",
       {kPython, ScriptPath("python/redis_cli_tty.py")},
       MissingRedisCli},
      // redis-cli -3 opens with HELLO 3 and shows protocol 3's replies.
      {"RedisCliAtPromptResp3",
       "redis-cli",
       {kPython, ScriptPath("python/redis_cli_tty.py"), "--resp", "3"},
       MissingRedisCli},
      {"RedisCliPiped",
       "redis-cli",
       {kPython, ScriptPath("python/redis_cli_piped.py")},
       MissingRedisCli},
  };
}

struct Connection {
  const char* name;
  const char* password;  // brindled.ini's password=, empty: none
  int db;
  const char* client_name;  // CLIENT SETNAME, empty: unnamed
};

constexpr Connection kConnections[] = {
    {"Defaults", "", 0, ""},
    {"Password", "s3cret", 0, ""},
    {"Database", "", 5, ""},
    // A connection name that the libraries send at every connect (CLIENT
    // SETNAME after AUTH and SELECT); redis-cli's user types it.
    {"NamedWithPasswordInDatabase", "s3cret", 7, "reporter"},
};

using Param = std::tuple<ClientCase, Connection>;

void PrintTo(const ClientCase& client, std::ostream* out) {
  *out << client.name;
}
void PrintTo(const Connection& connection, std::ostream* out) {
  *out << connection.name;
}

std::string Output(const Subprocess& client) {
  return "\n--- client stdout:\n" + client.Stdout() + "\n--- client stderr:\n" +
         Printable(client.Stderr(), 4000);
}

class RealClientTest : public ::testing::TestWithParam<Param> {};

TEST_P(RealClientTest, RunsAndSurvivesRestart) {
  const auto& [client, connection] = GetParam();
  if (std::string why = client.missing(); !why.empty()) {
    GTEST_SKIP() << client.marker << " skipped: " << why;
  }

  ServerOptions options;
  if (*connection.password != '\0') {
    options.Set("password", connection.password);
  }
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.error();

  std::vector<std::string> argv = client.argv;
  argv.insert(argv.end(), {"--port", std::to_string(server.port())});
  if (*connection.password != '\0') {
    argv.insert(argv.end(), {"--password", connection.password});
  }
  if (connection.db != 0) {
    argv.insert(argv.end(), {"--db", std::to_string(connection.db)});
  }
  if (*connection.client_name != '\0') {
    argv.insert(argv.end(), {"--name", connection.client_name});
  }
  Subprocess script;
  ASSERT_TRUE(script.Spawn({argv, BRINDLED_CLIENTS_DIR})) << script.error();

  const bool ready = script.WaitForStdoutWhere(
      [](const std::string& out) {
        return out.find("READY-FOR-RESTART\n") != std::string::npos;
      },
      kClientWait);
  ASSERT_TRUE(ready) << "the client did not reach the restart"
                     << Output(script);

  ASSERT_TRUE(server.Stop()) << "no orderly stop" << Output(script);
  ASSERT_FALSE(server.SanitizerReported()) << server.Stderr();
  server.process().Reset();
  ASSERT_TRUE(server.Start()) << "no restart: " << server.error();
  ASSERT_TRUE(script.WriteStdin("restarted\n")) << Output(script);

  std::optional<int> status = script.WaitExit(kClientWait);
  script.WaitForEndOfOutput(Duration(5000));
  ASSERT_TRUE(status.has_value()) << "the client still ran" << Output(script);
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << Output(script);
  EXPECT_NE(script.Stdout().find("\ndone\n"), std::string::npos)
      << Output(script);

  // What the client wrote after its reconnect went to its database, so it
  // authenticated and selected again.
  RawClient check;
  ASSERT_TRUE(check.Connect(server.port()));
  if (*connection.password != '\0') {
    EXPECT_EQ(
        check.Exchange(EncodeRequest({"AUTH", connection.password}), "+OK\r\n"),
        "+OK\r\n");
  }
  const std::string select =
      EncodeRequest({"SELECT", std::to_string(connection.db)});
  EXPECT_EQ(check.Exchange(select, "+OK\r\n"), "+OK\r\n");
  const std::string marker = EncodeBulk(client.marker);
  EXPECT_EQ(check.Exchange(EncodeRequest({"GET", "restarted"}), marker),
            marker);
  if (connection.db != 0) {
    EXPECT_EQ(check.Exchange(EncodeRequest({"SELECT", "0"}), "+OK\r\n"),
              "+OK\r\n");
    EXPECT_EQ(check.Exchange(EncodeRequest({"EXISTS", "restarted"}), ":0\r\n"),
              ":0\r\n");
  }
  check.Close();
  EXPECT_TRUE(server.Stop());
  EXPECT_FALSE(server.SanitizerReported()) << server.Stderr();
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Clients, RealClientTest,
                         ::testing::Combine(::testing::ValuesIn(Clients()),
                                            ::testing::ValuesIn(kConnections)),
                         ParamName);

}  // namespace
}  // namespace brindled::testing
