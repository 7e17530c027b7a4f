// Real clients on the data commands: hiredis and redis-cli for SET, GET,
// EXPIRE and TTL, and a LOCK, RENEWPX, UNLOCK round trip.
#include <hiredis/hiredis.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/hiredis_reply.h"

namespace brindled::testing {
namespace {

// Integer replies inside [lo, hi] read "integer:in-range".
struct Range {
  // Both ends count as inside, so {99, 100} accepts a TTL of 99 or 100. The width allows for the
  // time that passes between setting an expiry and asking for it.
  long long lo;
  long long hi;
};

// Each test has one blocking connection that its Run calls share, so a SELECT in one call still
// holds in the next. Replies are compared as the text that DescribeReply makes of them.
class HiredisDataTest : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    timeval timeout{10, 0};
    // This timeout limits the connect alone. redisSetTimeout below limits later reads and writes,
    // so a server that stops replying cannot hang the test.
    context_.reset(
        redisConnectWithTimeout("127.0.0.1", server().port(), timeout));
    ASSERT_TRUE(context_ && context_->err == 0) << "cannot connect";
    redisSetTimeout(context_.get(), timeout);
  }

  // Passes each argument with its length, so NUL bytes, line ends and empty arguments go out
  // unchanged. The pointers borrow from args, which outlives the call.
  std::string Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(context_.get(), static_cast<int>(argv.size()),
                         argv.data(), lengths.data())));
    return DescribeReply(reply.get());
  }

  // An integer reply within range; the text of any other reply otherwise.
  std::string RunInteger(const std::vector<std::string>& args, Range range) {
    std::string got = Run(args);
    // Position 0 makes rfind a prefix test, and 8 is the length of "integer:", so "integer:99"
    // leaves "99" to parse. A number out of range is returned as it came, so the failure message
    // shows it.
    if (got.rfind("integer:", 0) != 0) return got;
    long long n = std::stoll(got.substr(8));
    return n >= range.lo && n <= range.hi ? "integer:in-range" : got;
  }

  ContextPtr context_;
};

TEST_F(HiredisDataTest, SetGetExpireTtl) {
  EXPECT_EQ(Run({"SET", "k", "v"}), "status:OK");
  EXPECT_EQ(Run({"GET", "k"}), "string:v");
  EXPECT_EQ(Run({"TTL", "k"}), "integer:-1");
  EXPECT_EQ(Run({"EXPIRE", "k", "100"}), "integer:1");
  EXPECT_EQ(RunInteger({"TTL", "k"}, {99, 100}), "integer:in-range");
  EXPECT_EQ(RunInteger({"PTTL", "k"}, {90000, 100000}), "integer:in-range");
  EXPECT_EQ(Run({"PERSIST", "k"}), "integer:1");
  EXPECT_EQ(Run({"TTL", "k"}), "integer:-1");
  EXPECT_EQ(Run({"EXPIRE", "missing", "100"}), "integer:0");
  EXPECT_EQ(Run({"TTL", "missing"}), "integer:-2");
  EXPECT_EQ(Run({"GET", "missing"}), "nil");
  EXPECT_EQ(Run({"SET", "k", "w", "NX"}), "nil");
  EXPECT_EQ(Run({"SET", "k", "w", "XX", "EX", "100"}), "status:OK");
  EXPECT_EQ(RunInteger({"TTL", "k"}, {99, 100}), "integer:in-range");
  EXPECT_EQ(Run({"DEL", "k"}), "integer:1");
  EXPECT_EQ(Run({"EXISTS", "k"}), "integer:0");
  // EXAT takes Unix seconds, so 123 lies in 1970. An error is expected, not a key that has already
  // expired.
  EXPECT_EQ(Run({"SET", "k", "v", "EXAT", "123"}),
            "error:ERR invalid expire time in set.");
}

TEST_F(HiredisDataTest, BinaryValueRoundTrip) {
  // The explicit length keeps the string from ending at its first NUL; 10 counts the nine written
  // bytes and the literal's closing NUL. The line ends and "$-1" inside look like protocol text,
  // so the value survives only if both sides go by length.
  const std::string value("\0\r\n$-1\r\n\xff", 10);
  EXPECT_EQ(Run({"SET", "bin", value}), "status:OK");
  EXPECT_EQ(Run({"GET", "bin"}), "string:" + value);
  EXPECT_EQ(Run({"SET", "empty", ""}), "status:OK");
  EXPECT_EQ(Run({"GET", "empty"}), "string:");
}

// The owner's name is the key's value, as GET shows, and renewing or unlocking needs that same
// name: "you" gets 0 where "me" gets 1.
TEST_F(HiredisDataTest, LockRenewUnlockRoundTrip) {
  EXPECT_EQ(Run({"LOCK", "job", "me", "PX", "10000"}), "status:OK");
  EXPECT_EQ(Run({"LOCK", "job", "you"}), "nil");
  EXPECT_EQ(Run({"GET", "job"}), "string:me");
  EXPECT_EQ(Run({"RENEWPX", "job", "60000", "you"}), "integer:0");
  EXPECT_EQ(Run({"RENEWPX", "job", "60000", "me"}), "integer:1");
  // The lock began with 10000 ms, so 50000 or more proves that the renewal replaced the expiry.
  EXPECT_EQ(RunInteger({"PTTL", "job"}, {50000, 60000}), "integer:in-range");
  EXPECT_EQ(Run({"RENEWEX", "job", "100", "me"}), "integer:1");
  EXPECT_EQ(RunInteger({"TTL", "job"}, {99, 100}), "integer:in-range");
  EXPECT_EQ(Run({"UNLOCK", "job", "you"}), "integer:0");
  EXPECT_EQ(Run({"UNLOCK", "job", "me"}), "integer:1");
  EXPECT_EQ(Run({"GET", "job"}), "nil");
  EXPECT_EQ(Run({"LOCK", "job", "you", "EX", "100"}), "status:OK");
}

TEST_F(HiredisDataTest, DatabasesAndKeys) {
  EXPECT_EQ(Run({"SET", "a", "1"}), "status:OK");
  EXPECT_EQ(Run({"SELECT", "3"}), "status:OK");
  EXPECT_EQ(Run({"SET", "c", "3"}), "status:OK");
  EXPECT_EQ(Run({"DBSIZE"}), "integer:1");
  // KEYS takes a database number here, not a pattern, and reads database 0 although 3 is selected.
  // DBSIZE counts the selected database only, hence 1 with two keys stored.
  EXPECT_EQ(Run({"KEYS", "0"}), "array:[string:a]");
  EXPECT_EQ(Run({"KEYS", "3"}), "array:[string:c]");
  EXPECT_EQ(Run({"FLUSHDB"}), "status:OK");
  EXPECT_EQ(Run({"KEYS", "3"}), "array:");
  EXPECT_EQ(Run({"FLUSHALL"}), "status:OK");
  EXPECT_EQ(Run({"KEYS", "0"}), "array:");
}

TEST_F(HiredisDataTest, PipelinedDataCommands) {
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    std::string key = "p";
    key += std::to_string(i);
    // Appending only fills the output buffer; the first redisGetReply below sends it, and the 900
    // replies come back in command order. LOCK gets nil because SET has just created the key.
    redisAppendCommand(context_.get(), "SET %s %d", key.c_str(), i);
    redisAppendCommand(context_.get(), "GET %s", key.c_str());
    redisAppendCommand(context_.get(), "LOCK %s x", key.c_str());
  }
  for (int i = 0; i < kCount; ++i) {
    for (const std::string& expected :
         {std::string("status:OK"), "string:" + std::to_string(i),
          std::string("nil")}) {
      void* raw = nullptr;
      ASSERT_EQ(redisGetReply(context_.get(), &raw), REDIS_OK) << "key " << i;
      // Owned at once, so a failing ASSERT, which returns from the test, still frees the reply.
      ReplyPtr reply(static_cast<redisReply*>(raw));
      ASSERT_EQ(DescribeReply(reply.get()), expected) << "key " << i;
    }
  }
  EXPECT_EQ(Run({"DBSIZE"}), "integer:" + std::to_string(kCount));
}

// redis-cli with its output on a pipe prints replies bare, one per line:
// OK, the value, the number, and an empty line for nil.
class RedisCliDataTest : public ServerTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without redis-cli no server is started and the test body
    // does not run.
    if (!ProgramInPath("redis-cli")) GTEST_SKIP() << "redis-cli not installed";
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // The lines that redis-cli printed for the commands fed on its input.
  std::vector<std::string> Piped(const std::string& commands) {
    ProgramResult result = RunProgram(
        {"redis-cli", "-p", std::to_string(server().port())}, commands);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    // getline drops the line end and adds nothing after the last one, so a nil stays in the list
    // as "" and the indexes keep matching the commands.
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // One command as arguments; its one line of output.
  std::string Once(const std::vector<std::string>& args) {
    // Each call is a new process with a new connection, so only what the server stores carries
    // over.
    std::vector<std::string> argv = {"redis-cli", "-p",
                                     std::to_string(server().port())};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult result = RunProgram(argv);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
};

TEST_F(RedisCliDataTest, SetGetExpireTtl) {
  EXPECT_EQ(Once({"SET", "k", "hello world"}), "OK\n");
  EXPECT_EQ(Once({"GET", "k"}), "hello world\n");
  EXPECT_EQ(Once({"EXPIRE", "k", "100"}), "1\n");
  std::string ttl = Once({"TTL", "k"});
  EXPECT_TRUE(ttl == "99\n" || ttl == "100\n") << Printable(ttl);
  EXPECT_EQ(Once({"PERSIST", "k"}), "1\n");
  EXPECT_EQ(Once({"TTL", "k"}), "-1\n");
  EXPECT_EQ(Once({"TTL", "missing"}), "-2\n");
  EXPECT_EQ(Once({"GET", "missing"}), "\n");
}

TEST_F(RedisCliDataTest, PipedSetGetExpireTtl) {
  // EXPIRE with 0 removes the key, so GET and SET XX get nil and SET NX succeeds. The PX without a
  // number comes last, so an extra line after its error cannot shift the lines before it.
  std::vector<std::string> lines = Piped(
      "SET k v EX 100\nGET k\nTTL k\nEXPIRE k 0\nGET k\nSET k v XX\n"
      "SET k v NX\nGET k\nSET k v PX\n");
  // redis-cli may follow an error with an empty line.
  ASSERT_GE(lines.size(), 9u) << Printable(::testing::PrintToString(lines));
  EXPECT_EQ(lines[0], "OK");
  EXPECT_EQ(lines[1], "v");
  EXPECT_TRUE(lines[2] == "99" || lines[2] == "100") << lines[2];
  EXPECT_EQ(lines[3], "1");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "OK");
  EXPECT_EQ(lines[7], "v");
  EXPECT_EQ(lines[8], "ERR parameter not expect.");
}

TEST_F(RedisCliDataTest, LockRenewUnlockRoundTrip) {
  std::vector<std::string> lines = Piped(
      "LOCK job me PX 10000\nLOCK job you\nRENEWPX job 60000 me\nPTTL job\n"
      "UNLOCK job you\nUNLOCK job me\nLOCK job you\nGET job\n");
  ASSERT_EQ(lines.size(), 8u) << Printable(::testing::PrintToString(lines));
  EXPECT_EQ(lines[0], "OK");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "1");
  long long pttl = std::atoll(lines[3].c_str());
  EXPECT_TRUE(pttl > 50000 && pttl <= 60000) << lines[3];
  EXPECT_EQ(lines[4], "0");
  EXPECT_EQ(lines[5], "1");
  EXPECT_EQ(lines[6], "OK");
  EXPECT_EQ(lines[7], "you");
}

}  // namespace
}  // namespace brindled::testing
