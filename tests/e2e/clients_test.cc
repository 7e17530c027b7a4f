// Real clients against the server: hiredis and redis-cli.
#include <hiredis/hiredis.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/hiredis_reply.h"

namespace brindled::testing {
namespace {

// Each test starts its own server through the fixture and speaks to it with a client library or
// program rather than hand-written bytes. The hiredis tests open a blocking connection here, check
// it for null or an error, and compare each reply as text such as "status:PONG". The redis-cli
// tests run the program to its end and compare what it printed.
ContextPtr ConnectHiredis(uint16_t port) {
  timeval timeout{10, 0};
  ContextPtr context(redisConnectWithTimeout("127.0.0.1", port, timeout));
  // The connect timeout covers only the connecting; this one bounds later reads and writes, so a
  // missing reply fails the test instead of hanging it.
  if (context && context->err == 0) redisSetTimeout(context.get(), timeout);
  return context;
}

// hiredis parses the format printf-style, so a literal percent sign must be doubled. A failed
// connection yields a null reply, which goes to DescribeReply as it is.
std::string Command(redisContext* context, const char* format) {
  ReplyPtr reply(static_cast<redisReply*>(redisCommand(context, format)));
  return DescribeReply(reply.get());
}

// Lines of a program's output without the empty ones.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The CR goes before the emptiness check, so a line holding only "\r" is dropped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST_F(ServerTest, HiredisGetsTheReplies) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ContextPtr context = ConnectHiredis(server().port());
  ASSERT_TRUE(context && context->err == 0);
  EXPECT_EQ(Command(context.get(), "PING"), "status:PONG");
  EXPECT_EQ(Command(context.get(), "SELECT 15"), "status:OK");
  // 15 and 16 straddle the limit: the valid indexes are 0 to 15.
  EXPECT_EQ(Command(context.get(), "SELECT 16"),
            "error:ERR DB index is out of range.");
  EXPECT_EQ(Command(context.get(), "AUTH secret"),
            "error:ERR command not support.");
  EXPECT_EQ(Command(context.get(), "FROB"), "error:ERR command not support.");
}

TEST_F(ServerTest, HiredisPipeline) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ContextPtr context = ConnectHiredis(server().port());
  ASSERT_TRUE(context && context->err == 0);
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) {
    // Appending only buffers the command; the first redisGetReply sends the batch. "PING" has no
    // conversion, so its extra argument is ignored.
    ASSERT_EQ(
        redisAppendCommand(context.get(), i % 2 ? "PING" : "SELECT %d", i % 20),
        REDIS_OK);
  }
  for (int i = 0; i < kCount; ++i) {
    void* raw = nullptr;
    ASSERT_EQ(redisGetReply(context.get(), &raw), REDIS_OK) << "reply " << i;
    ReplyPtr reply(static_cast<redisReply*>(raw));
    // Replies come in request order, so i alone tells the expected one: 17 is a PING, 18 selects
    // database 18 and fails, 20 selects database 0 and succeeds.
    std::string expected = i % 2 ? "status:PONG"
                           : i % 20 < 16
                               ? "status:OK"
                               : "error:ERR DB index is out of range.";
    ASSERT_EQ(DescribeReply(reply.get()), expected) << "reply " << i;
  }
}

TEST_F(ServerTest, HiredisWithPassword) {
  ServerOptions options;
  options.Set("password", "s3cret");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  ContextPtr context = ConnectHiredis(server().port());
  ASSERT_TRUE(context && context->err == 0);
  EXPECT_EQ(Command(context.get(), "PING"),
            "error:ERR Authentication required.");
  // The wrong password must leave the connection usable, since the next AUTH runs on it.
  EXPECT_EQ(Command(context.get(), "AUTH wrong"), "error:ERR password wrong.");
  EXPECT_EQ(Command(context.get(), "AUTH s3cret"), "status:OK");
  EXPECT_EQ(Command(context.get(), "PING"), "status:PONG");
}

class RedisCliTest : public ServerTest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running.
    if (!ProgramInPath("redis-cli")) GTEST_SKIP() << "redis-cli not installed";
  }
};

TEST_F(RedisCliTest, Ping) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ProgramResult result =
      RunProgram({"redis-cli", "-p", std::to_string(server().port()), "ping"});
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Printable(result.out), "PONG\\n") << result.err;
}

TEST_F(RedisCliTest, PipedCommands) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ProgramResult result =
      RunProgram({"redis-cli", "-p", std::to_string(server().port())},
                 "PING\nSELECT 16\nSELECT 2\nping\n");
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Lines(result.out),
            (std::vector<std::string>{"PONG", "ERR DB index is out of range.",
                                      "OK", "PONG"}))
      << Printable(result.out) << Printable(result.err);
}

TEST_F(RedisCliTest, PasswordOption) {
  ServerOptions options;
  options.Set("password", "s3cret");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  ProgramResult result =
      RunProgram({"redis-cli", "--no-auth-warning", "-a", "s3cret", "-p",
                  std::to_string(server().port()), "ping"});
  EXPECT_TRUE(result.exited);
  // This server refuses PING before AUTH, so PONG shows that the -a password was accepted.
  EXPECT_EQ(Printable(result.out), "PONG\\n") << result.err;
}

}  // namespace
}  // namespace brindled::testing
