// The cache layers of the common web frameworks, and the async and Go
// clients they sit on, against the real server through each one's own API:
// Django's cache over django-redis, Rails' RedisCacheStore and redis-store,
// Laravel's cache and Redis connections, Predis, php-redis and its session
// handler, aioredis, redis-py's asyncio client, and redigo.
//
// Every framework is a script or small program (python/, ruby/, php/, go/)
// taking HOST PORT and printing one "ok:" line per check and "done", or a
// "FAIL:" line for each check that failed and exiting 1. A framework that
// is not installed fails here (scripts/setup.sh installs them all from
// Debian's packages): the point is to show that each one works.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/group_processes.h"
#include "tests/support/raw_client.h"
#include "tests/support/resp_request.h"
#include "tests/support/server_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#ifndef BRINDLED_FRAMEWORKS_DIR
#error "BRINDLED_FRAMEWORKS_DIR must name tests/frameworks"
#endif

namespace brindled::testing {
namespace {

namespace fs = std::filesystem;

// Bound for one framework's whole run; the sanitizer builds' server is many
// times slower than the release one.
constexpr Duration kScriptWait{120000};
// Bound for building the Go program (the first build compiles redigo).
constexpr Duration kGoBuildWait{180000};

// Debian's interpreters: one of a version manager first in PATH does not
// see Debian's packages.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kRuby = "/usr/bin/ruby";
constexpr const char* kPhp = "/usr/bin/php";
constexpr const char* kGo = "/usr/bin/go";
// Where Debian's golang-*-dev packages put their sources.
constexpr const char* kGoPath = "/usr/share/gocode";

std::string FrameworkPath(const char* relative) {
  return (fs::path(BRINDLED_FRAMEWORKS_DIR) / relative).string();
}

// Empty when the program ran and exited 0, else why not, naming the
// Debian package that brings what it needs.
std::string Missing(const char* interpreter, std::vector<std::string> argv,
                    const char* packages) {
  if (!fs::exists(interpreter)) {
    return std::string(interpreter) + " is not installed";
  }
  argv.insert(argv.begin(), interpreter);
  ProgramResult result = RunProgram(argv);
  if (result.exited && result.exit_code == 0) return {};
  return std::string(packages) +
         " not installed (scripts/setup.sh installs every framework): " +
         Printable(result.out + result.err, 400);
}

struct Framework {
  const char* name;
  const char* interpreter;         // empty: the Go program built by the test
  const char* script;              // under tests/frameworks
  std::vector<std::string> probe;  // arguments that load the framework
  const char* packages;
};

std::vector<Framework> Frameworks() {
  return {
      {"DjangoRedis",
       kPython,
       "python/django_cache.py",
       {"-c", "import django, django_redis"},
       "python3-django and python3-django-redis are"},
      {"Aioredis",
       kPython,
       "python/aioredis_client.py",
       {"-c", "import aioredis"},
       "python3-aioredis is"},
      {"RedisAsyncio",
       kPython,
       "python/redis_asyncio_client.py",
       {"-c", "import redis.asyncio"},
       "python3-redis is"},
      {"RedisPyLock",
       kPython,
       "python/redis_py_lock.py",
       {"-c", "import redis.lock"},
       "python3-redis is"},
      {"RailsRedisCacheStore",
       kRuby,
       "ruby/rails_cache_store.rb",
       {"-e",
        "require 'logger'; require 'active_support'; "
        "require 'active_support/cache/redis_cache_store'"},
       "ruby-activesupport and ruby-redis are"},
      {"RedisStore",
       kRuby,
       "ruby/redis_store.rb",
       {"-e",
        "require 'logger'; require 'active_support'; "
        "require 'redis-activesupport'"},
       "ruby-redis-activesupport is"},
      {"Predis",
       kPhp,
       "php/predis_client.php",
       {"-r", "require 'Predis/autoload.php'; new Predis\\Client();"},
       "php-predis is"},
      {"PhpRedis",
       kPhp,
       "php/phpredis_client.php",
       {"-r", "exit(extension_loaded('redis') ? 0 : 1);"},
       "php-redis is"},
      {"PhpRedisSession",
       kPhp,
       "php/phpredis_session.php",
       {"-r", "exit(extension_loaded('redis') ? 0 : 1);"},
       "php-redis is"},
      {"Laravel",
       kPhp,
       "php/laravel_cache.php",
       {"-r",
        "require 'Illuminate/Cache/autoload.php'; "
        "require 'Illuminate/Redis/autoload.php'; "
        "require 'Predis/autoload.php'; "
        "exit(class_exists('Illuminate\\Cache\\RedisStore') && "
        "class_exists('Illuminate\\Redis\\RedisManager') && "
        "extension_loaded('redis') ? 0 : 1);"},
       "php-illuminate-cache, php-illuminate-redis, php-predis and "
       "php-redis are"},
      {"Redigo", "", "go/redigo_client.go", {}, ""},
  };
}

void PrintTo(const Framework& framework, std::ostream* out) {
  *out << framework.name;
}

// Builds the redigo program offline, in GOPATH mode over Debian's sources,
// into dir; returns its path, or empty with why in *error.
std::string BuildGoProgram(const Framework& framework, const fs::path& dir,
                           std::string* error) {
  if (!fs::exists(kGo)) {
    *error = std::string(kGo) +
             " is not installed (Debian package golang-go;"
             " scripts/setup.sh installs it)";
    return {};
  }
  if (!fs::exists(fs::path(kGoPath) / "src/github.com/gomodule/redigo/redis")) {
    *error =
        "redigo is not installed (Debian package "
        "golang-github-gomodule-redigo-dev; scripts/setup.sh installs it)";
    return {};
  }
  const std::string program = (dir / "redigo_client").string();
  ProgramResult result = RunProgram(
      {"/usr/bin/env", "GO111MODULE=off", std::string("GOPATH=") + kGoPath,
       "GOCACHE=" + (dir / "cache").string(), "GOPROXY=off",
       "GOFLAGS=", "GOTOOLCHAIN=local", kGo, "build", "-o", program,
       FrameworkPath(framework.script)},
      {}, kGoBuildWait, dir);
  if (!result.exited || result.exit_code != 0) {
    *error = "go build failed: " + Printable(result.out + result.err, 2000);
    return {};
  }
  return program;
}

std::string FailLines(const std::string& out) {
  std::istringstream lines(out);
  std::string line, fails;
  while (std::getline(lines, line)) {
    if (line.rfind("FAIL:", 0) == 0) fails += line + "\n";
  }
  return fails;
}

// The framework's program and its arguments but HOST PORT; empty with why
// in *error when it cannot run.
std::vector<std::string> ProgramOf(const Framework& framework,
                                   const fs::path& scratch,
                                   std::string* error) {
  if (*framework.interpreter == '\0') {
    const std::string program = BuildGoProgram(framework, scratch, error);
    if (program.empty()) return {};
    return {program};
  }
  *error = Missing(framework.interpreter, framework.probe, framework.packages);
  if (!error->empty()) return {};
  return {framework.interpreter, FrameworkPath(framework.script)};
}

// Runs the framework's checks against the server at port; fails the test
// with its report when they do not all pass.
void RunChecks(const Framework& framework, std::vector<std::string> argv,
               const fs::path& scratch, uint16_t port) {
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
  Subprocess script;
  ASSERT_TRUE(script.Spawn({argv, scratch, true})) << script.error();
  std::optional<int> status = script.WaitExit(kScriptWait);
  script.WaitForEndOfOutput(Duration(5000));
  const std::string out = script.Stdout();
  const std::string report =
      "\n--- failed checks:\n" + FailLines(out) + "--- script stdout:\n" + out +
      "\n--- script stderr:\n" + Printable(script.Stderr(), 4000);
  ASSERT_TRUE(status.has_value()) << "the script still ran" << report;
  const bool passed = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                      out.find("\ndone\n") != std::string::npos;
  EXPECT_TRUE(passed) << framework.name << ": wait status " << *status
                      << report;
}

class FrameworkTest : public ::testing::TestWithParam<Framework> {};

TEST_P(FrameworkTest, WorksThroughItsOwnApi) {
  const Framework& framework = GetParam();
  TempDir scratch("brindled-framework");
  ASSERT_FALSE(scratch.path().empty());
  std::string error;
  const std::vector<std::string> argv =
      ProgramOf(framework, scratch.path(), &error);
  ASSERT_FALSE(argv.empty()) << framework.name << ": " << error;

  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.error();
  RunChecks(framework, argv, scratch.path(), server.port());

  // Each framework deletes what it wrote (Django's clear() is FLUSHDB).
  if (!HasFailure()) {
    RawClient check;
    ASSERT_TRUE(check.Connect(server.port()));
    EXPECT_EQ(check.Exchange(EncodeRequest({"DBSIZE"}), ":0\r\n"), ":0\r\n");
    check.Close();
  }
  EXPECT_TRUE(server.Stop());
  EXPECT_FALSE(server.SanitizerReported()) << server.Stderr();
}

// The lock helpers and caches against a replicated group of three, at the
// leader and through a follower, which hands them to the leader.
struct GroupCase {
  const char* framework;
  bool throughFollower;
};

class FrameworkGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(FrameworkGroupTest, WorksAgainstAGroup) {
  const GroupCase& test = GetParam();
  const Framework* framework = nullptr;
  const std::vector<Framework> all = Frameworks();
  for (const Framework& candidate : all) {
    if (std::string(candidate.name) == test.framework) framework = &candidate;
  }
  ASSERT_NE(framework, nullptr) << test.framework;
  TempDir scratch("brindled-framework");
  ASSERT_FALSE(scratch.path().empty());
  std::string error;
  const std::vector<std::string> argv =
      ProgramOf(*framework, scratch.path(), &error);
  ASSERT_FALSE(argv.empty()) << framework->name << ": " << error;

  GroupProcesses group;
  ASSERT_TRUE(group.StartAll());
  const int leader = group.WaitForLeader();
  ASSERT_GE(leader, 0);
  const int target =
      test.throughFollower ? (leader + 1) % group.count() : leader;
  RunChecks(*framework, argv, scratch.path(), group.ports()[target]);
  if (!HasFailure()) {
    RawClient check;
    ASSERT_TRUE(check.Connect(group.ports()[leader]));
    EXPECT_EQ(check.Exchange(EncodeRequest({"DBSIZE"}), ":0\r\n"), ":0\r\n");
  }
  for (int i = 0; i < group.count(); ++i) {
    EXPECT_TRUE(group.Stop(i)) << i;
    EXPECT_FALSE(group.node(i).SanitizerReported()) << group.node(i).Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Group, FrameworkGroupTest,
    ::testing::Values(GroupCase{"RedisPyLock", false},
                      GroupCase{"RedisPyLock", true},
                      GroupCase{"Laravel", false}, GroupCase{"Laravel", true},
                      GroupCase{"DjangoRedis", true},
                      GroupCase{"RailsRedisCacheStore", true}),
    [](const ::testing::TestParamInfo<GroupCase>& info) {
      return std::string(info.param.framework) +
             (info.param.throughFollower ? "ThroughAFollower" : "AtTheLeader");
    });

std::string ParamName(const ::testing::TestParamInfo<Framework>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Frameworks, FrameworkTest,
                         ::testing::ValuesIn(Frameworks()), ParamName);

}  // namespace
}  // namespace brindled::testing
