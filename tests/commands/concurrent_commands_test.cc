// Handlers on several threads at once, each with its own executor, as the
// networking threads run them: no conflict between connections may change a
// reply.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/commands/executor_fixture.h"

using brindled::CommandExecutor;
using brindled::RespArray;

namespace commands_test {
namespace {

constexpr int kThreads = 8;

// One connection's executor on a thread of its own.
class Connection {
 public:
  std::string Run(const Words& words) {
    std::unique_ptr<RespArray> request = MakeRequest(words);
    return brindled::testing::ExecuteAuthenticated(executor_, *request);
  }

 private:
  CommandExecutor executor_{Services().services()};
};

class ConcurrentCommandsTest : public ShardedExecutorTest {};

INSTANTIATE_SHARDED_SUITE(ConcurrentCommandsTest);

// A key a connection has just set, and nobody else touches, reads back,
// while the other connections write, expire and delete their own keys.
TEST_P(ConcurrentCommandsTest, OwnKeysReadBack) {
  std::atomic<int> falseResults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &falseResults] {
      Connection connection;
      for (int i = 0; i < 300; ++i) {
        const std::string key =
            std::to_string(t).append(":").append(std::to_string(i % 20));
        const std::string value = std::to_string(i * 7919);
        std::string bulk = std::to_string(value.size());
        bulk.insert(0, 1, '$').append("\r\n").append(value).append("\r\n");
        if (connection.Run({"SET", key, value}) != "+OK\r\n" ||
            connection.Run({"GET", key}) != bulk ||
            connection.Run({"EXISTS", key}) != ":1\r\n" ||
            connection.Run({"EXPIRE", key, "100"}) != ":1\r\n" ||
            connection.Run({"DEL", key}) != ":1\r\n" ||
            connection.Run({"TTL", key}) != ":-2\r\n") {
          ++falseResults;
        }
        connection.Run({"DBSIZE"});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(falseResults.load(), 0);
}

// Connections racing for one lock: at most one holds it at any time, and
// every LOCK is answered "+OK" or "$-1", never a failure.
TEST_P(ConcurrentCommandsTest, OneLockHolderAtATime) {
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Connection connection;
      const std::string owner = std::to_string(t).append("-owner");
      for (int i = 0; i < 300; ++i) {
        const std::string reply =
            connection.Run({"LOCK", "shared", owner, "EX", "30"});
        if (reply == "+OK\r\n") {
          ++taken;
          if (holders.fetch_add(1) != 0) ++overlaps;
          if (connection.Run({"RENEWPX", "shared", "30000", owner}) !=
              ":1\r\n") {
            ++failures;
          }
          holders.fetch_sub(1);
          if (connection.Run({"UNLOCK", "shared", owner}) != ":1\r\n") {
            ++failures;
          }
        } else if (reply != "$-1\r\n") {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(taken.load(), 0);
}

}  // namespace
}  // namespace commands_test
