// SCAN through the executor, on one shard and on sixteen: the cursor and
// option rules as redis-server 7 answers them, whole iterations with MATCH,
// COUNT and TYPE, and cursors the registry does not hold.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::CommandExecutor;
using brindled::NowMs;

namespace commands_test {
namespace {

using std::nullopt;

constexpr char kEnded[] = "*2\r\n$1\r\n0\r\n*0\r\n";

// The cursor and the keys of a SCAN reply; false for another reply.
bool ParseScan(const std::string& reply, std::string* cursor,
               std::vector<std::string>* keys) {
  size_t at = 0;
  auto line = [&](char kind, std::string* text) {
    if (at >= reply.size() || reply[at] != kind) return false;
    const size_t end = reply.find("\r\n", at);
    if (end == std::string::npos) return false;
    *text = reply.substr(at + 1, end - at - 1);
    at = end + 2;
    return true;
  };
  auto bulk = [&](std::string* text) {
    std::string length;
    if (!line('$', &length)) return false;
    const size_t n = std::stoul(length);
    *text = reply.substr(at, n);
    at += n + 2;
    return at <= reply.size();
  };
  std::string count;
  if (!line('*', &count) || count != "2" || !bulk(cursor) ||
      !line('*', &count)) {
    return false;
  }
  keys->clear();
  for (int i = 0; i < std::stoi(count); ++i) {
    std::string key;
    if (!bulk(&key)) return false;
    keys->push_back(key);
  }
  return at == reply.size();
}

class ScanCommandTest : public ShardedExecutorTest {
 protected:
  // Runs a whole iteration with the options given after the cursor; every
  // key returned, in order, and the calls it took.
  std::vector<std::string> Iterate(const Words& options, int* calls = nullptr) {
    std::vector<std::string> all;
    std::string cursor = "0";
    int n = 0;
    do {
      Words request = {"SCAN", cursor};
      request.insert(request.end(), options.begin(), options.end());
      std::vector<std::string> keys;
      const std::string reply = Run(request);
      if (!ParseScan(reply, &cursor, &keys)) {
        ADD_FAILURE() << reply;
        break;
      }
      all.insert(all.end(), keys.begin(), keys.end());
      ++n;
    } while (cursor != "0" && n < 100000);
    if (calls != nullptr) *calls = n;
    return all;
  }
};

INSTANTIATE_SHARDED_SUITE(ScanCommandTest);

TEST_P(ScanCommandTest, CursorAndOptionRules) {
  RunSteps({
      {{"SCAN", "0"}, kEnded},
      {{"SET", "s", "v"}, "+OK\r\n", {Encoded({"SET", "s", "v"})}},
      {{"SCAN", "0"}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      // 0 as redis-server reads it.
      {{"SCAN", "00"}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", "+0"}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", "-0"}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", ""}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      // Numbers the registry does not hold end the iteration.
      {{"SCAN", "12345"}, kEnded},
      {{"SCAN", "-1"}, kEnded},
      {{"SCAN", "9007199254740993"}, kEnded},
      {{"SCAN", "18446744073709551615"}, kEnded},
      {{"SCAN", "-18446744073709551615"}, kEnded},
      // Not numbers.
      {{"SCAN", "18446744073709551616"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "-18446744073709551616"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "abc"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "+"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "-"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", " 0"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "0 "}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "0x10"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", nullopt}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "abc", "FOO"}, "-ERR invalid cursor\r\n"},
      {{"SCAN"}, "-ERR wrong number of arguments.\r\n"},
      // Options, in order, the first refusal answering.
      {{"SCAN", "0", "MATCH"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "FOO", "bar"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "MATCH", "*", "FOO"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "COUNT", "5", "TYPE"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "COUNT", "0"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "COUNT", "-1"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "COUNT", "5", "COUNT", "0"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "COUNT", "x"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"SCAN", "0", "COUNT", "+5"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"SCAN", "0", "COUNT", "01"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"SCAN", "0", "COUNT", ""},
       "-ERR value is not an integer or out of range\r\n"},
      {{"SCAN", "0", "COUNT", "9223372036854775808"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"SCAN", "0", "COUNT", "9223372036854775807"},
       "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      // TYPE: every value is a string; the last TYPE counts.
      {{"SCAN", "0", "TYPE", "String"}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", "0", "TYPE", "hash"}, kEnded},
      {{"SCAN", "0", "TYPE", "foo"}, kEnded},
      {{"SCAN", "0", "TYPE", "none"}, kEnded},
      {{"SCAN", "0", "TYPE", "string", "TYPE", "foo"}, kEnded},
      {{"SCAN", "0", "TYPE", "foo", "TYPE", "string"},
       "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      // MATCH: the last one counts; the empty pattern matches nothing.
      {{"SCAN", "0", "mAtCh", "x*", "COUNT", "5", "MATCH", "s*"},
       "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", "0", "MATCH", ""}, kEnded},
  });
}

// Every key exactly once, whatever COUNT; MATCH filters what is examined,
// so a call may return nothing and still go on.
TEST_P(ScanCommandTest, WholeIterations) {
  std::set<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    const std::string key = "key:" + std::to_string(i);
    keys.insert(key);
    ASSERT_EQ(Run({"SET", key, "v"}), "+OK\r\n");
  }
  PutRow(0, "expired", "x", NowMs() - 1000);
  ASSERT_EQ(Run({"SELECT", "2"}), "+OK\r\n");
  ASSERT_EQ(Run({"SET", "other-db", "v"}), "+OK\r\n");
  ASSERT_EQ(Run({"SELECT", "0"}), "+OK\r\n");
  for (const int count : {1, 7, 10, 300, 100000}) {
    SCOPED_TRACE(count);
    int calls = 0;
    const std::vector<std::string> all =
        Iterate({"COUNT", std::to_string(count)}, &calls);
    EXPECT_EQ(all.size(), keys.size());
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), keys);
    EXPECT_LE(calls, 300 / count + 2);
  }
  EXPECT_EQ(Iterate({}).size(), keys.size());
  const std::vector<std::string> ones = Iterate({"MATCH", "key:1?"});
  std::set<std::string> expected;
  for (int i = 10; i < 20; ++i) expected.insert("key:" + std::to_string(i));
  EXPECT_EQ(std::set<std::string>(ones.begin(), ones.end()), expected);
  EXPECT_EQ(ones.size(), 10u);
  EXPECT_TRUE(Iterate({"TYPE", "list"}).empty());
}

// A key present throughout is returned however the store changes between
// calls.
TEST_P(ScanCommandTest, KeysPresentThroughoutUnderWrites) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Run({"SET", "stay:" + std::to_string(i), "v"}), "+OK\r\n");
    ASSERT_EQ(Run({"SET", "go:" + std::to_string(i), "v"}), "+OK\r\n");
  }
  std::set<std::string> seen;
  std::string cursor = "0";
  int n = 0;
  do {
    std::vector<std::string> keys;
    ASSERT_TRUE(ParseScan(Run({"SCAN", cursor, "COUNT", "5"}), &cursor, &keys));
    seen.insert(keys.begin(), keys.end());
    ASSERT_EQ(Run({"DEL", "go:" + std::to_string(n % 200)}).substr(0, 1), ":");
    ASSERT_EQ(Run({"SET", "new:" + std::to_string(n), "v"}), "+OK\r\n");
    ++n;
  } while (cursor != "0" && n < 10000);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(seen.count("stay:" + std::to_string(i)), 1u) << i;
  }
}

// A cursor works from another connection of the same database; from
// another database, and once given up, it ends the iteration.
TEST_P(ScanCommandTest, CursorOfAnotherConnection) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Run({"SET", std::string("k").append(std::to_string(i)), "v"}),
              "+OK\r\n");
  }
  std::string cursor;
  std::vector<std::string> first;
  ASSERT_TRUE(ParseScan(Run({"SCAN", "0", "COUNT", "20"}), &cursor, &first));
  ASSERT_NE(cursor, "0");
  CommandExecutor other(Services().services());
  brindled::ConnectionState state;
  const auto run = [&](const Words& words) {
    other.Execute(*MakeRequest(words), state);
    return std::string(other.reply());
  };
  std::vector<std::string> rest;
  std::string next;
  ASSERT_TRUE(ParseScan(run({"SCAN", cursor, "COUNT", "1000"}), &next, &rest));
  EXPECT_EQ(next, "0");
  std::set<std::string> all(first.begin(), first.end());
  all.insert(rest.begin(), rest.end());
  EXPECT_EQ(all.size(), 50u);
  EXPECT_EQ(first.size() + rest.size(), 50u);
  // The same cursor again, here: the same place.
  std::vector<std::string> again;
  ASSERT_TRUE(ParseScan(Run({"SCAN", cursor, "COUNT", "1000"}), &next, &again));
  EXPECT_EQ(again, rest);
  ASSERT_EQ(run({"SELECT", "1"}), "+OK\r\n");
  EXPECT_EQ(run({"SCAN", cursor}), kEnded);
}

}  // namespace
}  // namespace commands_test
