// redis-cli --pipe, the common bulk loader, against the real server: the
// test writes 100,000 SET requests in the protocol form (as a user's
// generator would), redis-cli sends them all on one connection, followed
// by its empty line and closing ECHO, and reports the replies it counted.
// The server must then hold every key, byte for byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/raw_client.h"
#include "tests/support/resp_request.h"
#include "tests/support/server_process.h"
#include "tests/support/subprocess.h"

namespace brindled::testing {
namespace {

constexpr int kCommands = 100000;

// The sanitizer builds' server is many times slower than the release one.
constexpr Duration kPipeWait{120000};

// ":n\r\n", built up in steps: GCC 12 warns falsely on ":" + a temporary.
std::string EncodeInteger(int n) {
  std::string reply(1, ':');
  reply += std::to_string(n);
  reply += "\r\n";
  return reply;
}

std::string Key(int i) { return "mass:" + std::to_string(i); }

// Values of every kind of byte the protocol form carries: CR, LF, a zero
// byte and bytes above 127 among the text.
std::string Value(int i) {
  std::string value = "value " + std::to_string(i);
  if (i % 3 == 0) value += std::string("\r\n\0\xff", 4);
  if (i % 7 == 0) value += std::string(100 + i % 200, 'x');
  return value;
}

struct PipeCase {
  const char* name;
  const char* password;  // brindled.ini's password=, empty: none
};

constexpr PipeCase kPipeCases[] = {
    {"Defaults", ""},
    {"Password", "s3cret"},
};

void PrintTo(const PipeCase& pipe_case, std::ostream* out) {
  *out << pipe_case.name;
}

class RedisCliPipeTest : public ::testing::TestWithParam<PipeCase> {};

TEST_P(RedisCliPipeTest, LoadsAHundredThousandSets) {
  if (!ProgramInPath("redis-cli")) {
    GTEST_SKIP() << "redis-cli is not installed (Debian package redis-tools)";
  }
  const PipeCase& pipe_case = GetParam();
  ServerOptions options;
  if (*pipe_case.password != '\0') {
    options.Set("password", pipe_case.password);
  }
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.error();

  std::string requests;
  for (int i = 0; i < kCommands; ++i) {
    requests += EncodeRequest({"SET", Key(i), Value(i)});
  }
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p",
                                   std::to_string(server.port())};
  if (*pipe_case.password != '\0') {
    argv.insert(argv.end(), {"--no-auth-warning", "-a", pipe_case.password});
  }
  argv.push_back("--pipe");
  ProgramResult loaded = RunProgram(argv, requests, kPipeWait);
  ASSERT_TRUE(loaded.exited) << "redis-cli --pipe did not end: " << loaded.err;
  EXPECT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
  EXPECT_NE(loaded.out.find("errors: 0, replies: " + std::to_string(kCommands)),
            std::string::npos)
      << loaded.out << loaded.err;

  RawClient check;
  ASSERT_TRUE(check.Connect(server.port()));
  if (*pipe_case.password != '\0') {
    ASSERT_EQ(
        check.Exchange(EncodeRequest({"AUTH", pipe_case.password}), "+OK\r\n"),
        "+OK\r\n");
  }
  const std::string count = EncodeInteger(kCommands);
  EXPECT_EQ(check.Exchange(EncodeRequest({"DBSIZE"}), count), count);
  for (int i = 0; i < kCommands; i += 997) {
    for (int key : {i, kCommands - 1 - i}) {
      const std::string value = EncodeBulk(Value(key));
      ASSERT_EQ(check.Exchange(EncodeRequest({"GET", Key(key)}), value), value)
          << Key(key);
    }
  }
  check.Close();
  EXPECT_TRUE(server.Stop());
  EXPECT_FALSE(server.SanitizerReported()) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(RedisCliPipe, RedisCliPipeTest,
                         ::testing::ValuesIn(kPipeCases),
                         [](const ::testing::TestParamInfo<PipeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brindled::testing
