/*
 * Checks what a connection gets back when its requests go through the command executor: the reply
 * chosen by name, number of elements and key, the password rule, and the state that lasts between
 * requests. Run turns words into a request, executes it and returns the reply together with the
 * connection's flags. Executor and connection live for one test, so the selected database and the
 * count of refused requests carry over, and the order of requests within a test matters. Store and
 * settings are shared between tests, which is why the store is emptied before each test and the
 * password after it.
 */
#include "commands/command_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/commands/executor_fixture.h"

using brindled::CommandExecutor;
using brindled::RespArray;

namespace {

using commands_test::MakeRequest;
using commands_test::Services;
using commands_test::Words;

// A snapshot taken after one request, with the flags as 0 or 1. The reply is copied, so an Outcome
// can still be compared after later requests.
struct Outcome {
  std::string reply;
  int authenticated;
  int failedAuthCount;
  int closeRequested;
};

class CommandExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commands_test::PrepareStore();
    commands_test::ClearStore();
  }
  void TearDown() override { Services().settings.password.clear(); }

  // One request on the test's connection; passwordRequired as the session
  // sets it when a password is configured.
  Outcome Run(const Words& words, int passwordRequired = 0) {
    std::unique_ptr<RespArray> request = MakeRequest(words);
    // This flag and the configured password are set separately: a test of the password rule sets
    // Services().settings.password and also passes 1 here.
    connection_.passwordRequired = passwordRequired == 1;
    executor_.Execute(*request, connection_);
    return {std::string(executor_.reply()), connection_.authenticated ? 1 : 0,
            connection_.failedAuthCount, connection_.closeRequested ? 1 : 0};
  }

  // Built before a test sets its password, so the tests rely on the executor seeing settings that
  // change later.
  CommandExecutor executor_{Services().services()};
  brindled::ConnectionState connection_;
};

// The name labels a failing case. A missing word in the request stands for a nil element, which
// differs from an empty one.
struct ReplyCase {
  const char* name;
  Words request;
  const char* reply;
};

// Without a password: routing by element count and name.
TEST_F(CommandExecutorTest, RepliesByShapeAndName) {
  const std::string key128(128, 'k');
  const std::string key129(129, 'k');
  // The cases also fix the order of the checks. An unknown name with a key of 129 bytes is "not
  // support", so the name is looked up before the key's length is checked, yet a nil name gets the
  // key length error. SELECT 4294967297 is 2^32 + 1, which becomes 1 in 32 bits and is in range.
  const ReplyCase cases[] = {
      {"ping", {"PING"}, "+PONG\r\n"},
      {"ping any case", {"pInG"}, "+PONG\r\n"},
      {"ping with argument", {"PING", "x"}, "-ERR command not support.\r\n"},
      {"quit with argument", {"QUIT", "x"}, "-ERR command not support.\r\n"},
      {"unknown alone", {"NOPE"}, "-ERR command not support.\r\n"},
      {"unknown with key", {"GETX", "k"}, "-ERR command not support.\r\n"},
      {"name longer than a command",
       {"PINGG"},
       "-ERR command not support.\r\n"},
      {"unknown with two arguments",
       {"GETX", "k", "v"},
       "-ERR command not support.\r\n"},
      {"unknown with an empty argument",
       {"NOPE", ""},
       "-ERR command not support.\r\n"},
      {"unknown with a nil argument",
       {"NOPE", std::nullopt},
       "-ERR command not support.\r\n"},
      {"empty name", {""}, "-ERR command not support.\r\n"},
      {"nil name", {std::nullopt}, "-ERR key length too long > 128.\r\n"},
      {"nil name with key",
       {std::nullopt, "k"},
       "-ERR key length too long > 128.\r\n"},
      {"key of 129 bytes",
       {"GET", key129},
       "-ERR key length too long > 128.\r\n"},
      {"129 bytes after an unknown name",
       {"NOPE", key129},
       "-ERR command not support.\r\n"},
      {"key of 128 bytes", {"GET", key128}, "$-1\r\n"},
      {"empty key", {"GET", ""}, "-ERR parameter not expect.\r\n"},
      {"nil key", {"GET", std::nullopt}, "-ERR parameter not expect.\r\n"},
      {"get alone", {"GET"}, "-ERR wrong number of arguments.\r\n"},
      {"known key command in any case", {"get", "k"}, "$-1\r\n"},
      {"database command", {"DBSIZE"}, ":0\r\n"},
      {"keys", {"KEYS", "*"}, "*0\r\n"},
      {"keys with more arguments",
       {"KEYS", "*", "x"},
       "-ERR command not support.\r\n"},
      {"auth without password",
       {"AUTH", "pw"},
       "-ERR command not support.\r\n"},
      {"auth alone without password",
       {"AUTH"},
       "-ERR wrong number of arguments.\r\n"},
      {"select 15", {"SELECT", "15"}, "+OK\r\n"},
      {"select 0", {"select", "0"}, "+OK\r\n"},
      {"select 16", {"SELECT", "16"}, "-ERR DB index is out of range.\r\n"},
      {"select -1", {"SELECT", "-1"}, "-ERR DB index is out of range.\r\n"},
      {"select wraps past 32 bits", {"SELECT", "4294967297"}, "+OK\r\n"},
      {"select non-numeric", {"SELECT", "abc"}, "+OK\r\n"},
      {"select nil", {"SELECT", std::nullopt}, "+OK\r\n"},
      {"select with more arguments",
       {"SELECT", "1", "2"},
       "-ERR command not support.\r\n"},
  };
  for (const ReplyCase& c : cases) {
    EXPECT_EQ(Run(c.request).reply, c.reply) << c.name;
  }
}

TEST_F(CommandExecutorTest, QuitRequestsCloseWithoutReply) {
  const Outcome outcome = Run({"quit"});
  EXPECT_EQ(outcome.closeRequested, 1);
  // The close flag belongs to a single request: PING on the same connection reports 0 again.
  EXPECT_EQ(Run({"PING"}).closeRequested, 0);
}

TEST_F(CommandExecutorTest, SelectMovesDatabaseOnlyWhenInRange) {
  Run({"SELECT", "7"});
  EXPECT_EQ(executor_.selectedDb, 7);
  // A refused index leaves the earlier database selected.
  Run({"SELECT", "16"});
  EXPECT_EQ(executor_.selectedDb, 7);
  // The number is read leniently: the leading space and the plus sign are accepted and reading
  // stops at the x, which gives 3.
  Run({"SELECT", " +3x"});
  EXPECT_EQ(executor_.selectedDb, 3);
  // Text without digits reads as 0, which is in range, so this moves to database 0 instead of
  // failing.
  Run({"SELECT", "zz"});
  EXPECT_EQ(executor_.selectedDb, 0);
}

// The password rule, step by step on one connection.
TEST_F(CommandExecutorTest, PasswordRuleCountsRefusals) {
  Services().settings.password = "s3cret";
  struct Step {
    Words request;
    const char* reply;
    int authenticated;
    int failedAuthCount;
  };
  // The steps build on each other. The nil name is refused before the password rule applies and is
  // not counted; each later refusal adds one, whether it was a wrong password, a wrong number of
  // arguments or another command. The right password sets the count back to 0, and from then on
  // AUTH is an unsupported command that counts nothing.
  const Step steps[] = {
      {{std::nullopt}, "-ERR key length too long > 128.\r\n", 0, 0},
      {{"PING"}, "-ERR Authentication required.\r\n", 0, 1},
      {{"QUIT"}, "-ERR Authentication required.\r\n", 0, 2},
      {{"AUTH"}, "-ERR AUTH with wrong number of arguments.\r\n", 0, 3},
      {{"AUTH", "a", "b"},
       "-WRONGPASS invalid username-password pair or user is disabled.\r\n",
       0,
       4},
      {{"AUTH", "S3CRET"}, "-ERR password wrong.\r\n", 0, 5},
      {{"AUTH", "s3cre"}, "-ERR password wrong.\r\n", 0, 6},
      {{"AUTH", "s3crett"}, "-ERR password wrong.\r\n", 0, 7},
      {{"AUTH", std::nullopt}, "-ERR password wrong.\r\n", 0, 8},
      {{"AUTH", "default", "s3cre"}, "-ERR password wrong.\r\n", 0, 9},
      {{"AUTH", "default", "s3cret", "x"},
       "-ERR AUTH with wrong number of arguments.\r\n",
       0,
       10},
      {{"auth", "s3cret"}, "+OK\r\n", 1, 0},
      {{"PING"}, "+PONG\r\n", 1, 0},
      {{"AUTH", "s3cret"}, "-ERR command not support.\r\n", 1, 0},
      {{"AUTH", "default", "s3cret"}, "-ERR command not support.\r\n", 1, 0},
  };
  for (const Step& step : steps) {
    const Outcome outcome = Run(step.request, 1);
    EXPECT_EQ(outcome.reply, step.reply);
    EXPECT_EQ(outcome.authenticated, step.authenticated) << step.reply;
    EXPECT_EQ(outcome.failedAuthCount, step.failedAuthCount) << step.reply;
    // Even ten refusals, and a QUIT before authentication, leave the connection open as far as the
    // executor is concerned.
    EXPECT_EQ(outcome.closeRequested, 0);
  }
}

// Without a password, AUTH user password answers as redis-server 7 does:
// the default user takes any password, any other user is refused.
TEST_F(CommandExecutorTest, AuthWithUserWithoutPassword) {
  // The command's name is matched in any case but the user's name is not: "auth" works like
  // "AUTH", while "DEFAULT" is refused.
  const struct {
    Words request;
    const char* reply;
  } cases[] = {
      {{"AUTH", "default", "anything"}, "+OK\r\n"},
      {{"auth", "default", ""}, "+OK\r\n"},
      {{"AUTH", "bob", "anything"},
       "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
      {{"AUTH", "DEFAULT", "anything"},
       "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
      // Brindled's own reply to AUTH password without a password.
      {{"AUTH", "anything"}, "-ERR command not support.\r\n"},
      {{"AUTH", "default", "a", "b"}, "-ERR command not support.\r\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Run(c.request, 0);
    EXPECT_EQ(outcome.reply, c.reply) << *c.request[1];
    // Refusals count towards the limit on failed attempts only under the password rule, so here
    // even WRONGPASS leaves the count at 0.
    EXPECT_EQ(outcome.failedAuthCount, 0);
  }
}

// The password is compared over the whole given text: a zero byte is one
// more byte, not its end.
TEST_F(CommandExecutorTest, PasswordComparesEveryByte) {
  Services().settings.password = "pw";
  // The lengths are explicit, since a string built from the bare literal would end at its first
  // zero byte. A comparison that stopped there would accept the first two cases. The right
  // password comes last because it authenticates the connection, and AUTH would then get a
  // different reply.
  const struct {
    std::string given;
    const char* reply;
  } cases[] = {
      {std::string("pw\0tail", 7), "-ERR password wrong.\r\n"},
      {std::string("pw\0", 3), "-ERR password wrong.\r\n"},
      {std::string("p\0w", 3), "-ERR password wrong.\r\n"},
      {std::string("\0pw", 3), "-ERR password wrong.\r\n"},
      {"pw", "+OK\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run({"AUTH", c.given}, 1).reply, c.reply) << c.given.size();
  }
}

TEST_F(CommandExecutorTest, BulkReplyCarriesAnyBytes) {
  // Line ends and a zero byte inside the value must not end it early. The reply is 4 bytes of
  // header, 5 of value and 2 of line end, 11 in all.
  const std::string value("a\r\n\0b", 5);
  EXPECT_EQ(Run({"SET", "k", value}).reply, "+OK\r\n");
  EXPECT_EQ(Run({"GET", "k"}).reply, std::string("$5\r\na\r\n\0b\r\n", 11));
  // Asking for the reply a second time gives the same bytes, so reading it does not use it up.
  EXPECT_EQ(std::string(executor_.reply()),
            std::string("$5\r\na\r\n\0b\r\n", 11));
  // The next request starts with the reply text again.
  EXPECT_EQ(Run({"PING"}).reply, "+PONG\r\n");
  EXPECT_EQ(executor_.reply(), "+PONG\r\n");
}

}  // namespace
