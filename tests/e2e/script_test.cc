// Scripts against the real server: a script past its time limit answers
// the clients of its shards "-BUSY" while every other shard serves, and
// SCRIPT KILL stops it unless it wrote; 32 clients racing for one lock
// through the lock helpers' release script never see two holders, and
// never release another's lock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef BRINDLED_E2E_SANITIZED
constexpr auto kLoadTime = std::chrono::milliseconds(1000);
#else
constexpr auto kLoadTime = std::chrono::milliseconds(2000);
#endif

// The release script of the common lock helpers: delete the key only when
// it still holds the caller's token.
const char kRelease[] =
    "if redis.call('get', KEYS[1]) == ARGV[1] then "
    "return redis.call('del', KEYS[1]) else return 0 end";

constexpr char kBusyStart[] = "-BUSY ";

class ScriptTest : public ServerTest {};

// Reads until a reply starts with start or the wait ends; the last reply.
std::string AskUntil(RawClient& client, const std::string& request,
                     const std::string& start) {
  std::string reply;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    if (!client.Send(request)) return {};
    reply = ReadReply(client);
    if (reply.rfind(start, 0) == 0) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return reply;
}

TEST_F(ScriptTest, ScriptPastItsTimeAnswersBusyUntilKilled) {
  ServerOptions options;
  options.Set("Shards", "16")
      .Set("ScriptTimeLimit", "100")
      .Set("IoThreads", "4");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& looper = Connect();
  RawClient& other = Connect();
  ASSERT_TRUE(Replies(other, EncodeRequest({"SET", "held", "1"}), "+OK\r\n"));
  ASSERT_TRUE(Replies(other, EncodeRequest({"SCRIPT", "KILL"}),
                      "-NOTBUSY No scripts in execution right now.\r\n"));
  ASSERT_TRUE(looper.Send(EncodeRequest(
      {"EVAL", "local i = 0 while true do i = i + 1 end", "1", "held"})));
  // Its shard answers BUSY once the limit passed; other shards serve.
  EXPECT_EQ(AskUntil(other, EncodeRequest({"GET", "held"}), kBusyStart)
                .rfind(kBusyStart, 0),
            0u);
  // Whatever reaches its shard is refused whole, and nothing changes.
  const std::vector<std::vector<std::string>> refused = {
      {"SET", "held", "2"},
      {"MGET", "free0", "held"},
      {"FLUSHALL"},
      {"KEYS", "*"},
      {"DBSIZE"},
      {"SCAN", "0"},
      {"EVAL", "return redis.call('get', KEYS[1])", "1", "held"},
  };
  for (const auto& request : refused) {
    ASSERT_TRUE(other.Send(EncodeRequest(request)));
    EXPECT_EQ(ReadReply(other).rfind(kBusyStart, 0), 0u) << request[0];
  }
  ASSERT_TRUE(other.Send(EncodeRequest({"MULTI"}) +
                         EncodeRequest({"SET", "held", "3"}) +
                         EncodeRequest({"EXEC"})));
  EXPECT_EQ(ReadReply(other), "+OK\r\n");
  EXPECT_EQ(ReadReply(other), "+QUEUED\r\n");
  EXPECT_EQ(ReadReply(other).rfind(kBusyStart, 0), 0u);
  int served = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string key = "free" + std::to_string(i);
    if (!other.Send(EncodeRequest({"SET", key, "x"}))) break;
    const std::string reply = ReadReply(other);
    if (reply == "+OK\r\n") ++served;
  }
  EXPECT_GT(served, 0);
  // Connections made now are served by the I/O threads but the script's,
  // once that one counts as held (half a second without a turn): one per
  // thread, so that round-robin alone would have handed one to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  RawClient* late = nullptr;
  for (int i = 0; i < 4; ++i) {
    late = &Connect();
    EXPECT_TRUE(Replies(*late, EncodeRequest({"PING"}), "+PONG\r\n"));
  }
  EXPECT_TRUE(Replies(*late, EncodeRequest({"SCRIPT", "KILL"}), "+OK\r\n"));
  EXPECT_EQ(ReadReply(looper),
            "-ERR Script killed by user with SCRIPT KILL... script: "
            "3fcf51a9b854b8f66cb8685600b0d7df968f4398, on @user_script:1.\r\n");
  EXPECT_TRUE(Replies(other, EncodeRequest({"GET", "held"}), "$1\r\n1\r\n"));
  EXPECT_TRUE(Replies(looper, EncodeRequest({"PING"}), "+PONG\r\n"));

  // One that wrote cannot be killed; it ends by itself.
  ASSERT_TRUE(
      looper.Send(EncodeRequest({"EVAL",
                                 "redis.call('set', KEYS[1], 'w') local i = 0 "
                                 "while i < 30000000 do i = i + 1 end return i",
                                 "1", "held"})));
  const std::string unkillable =
      AskUntil(other, EncodeRequest({"SCRIPT", "KILL"}), "-UNKILLABLE ");
  if (unkillable.rfind("-UNKILLABLE ", 0) == 0) {
    EXPECT_EQ(unkillable,
              "-UNKILLABLE Sorry the script already executed write commands "
              "against the dataset. You can either wait the script "
              "termination or kill the server in a hard way using the "
              "SHUTDOWN NOSAVE command.\r\n");
  }
  EXPECT_EQ(ReadReply(looper, Duration(120000)), ":30000000\r\n");
  EXPECT_TRUE(Replies(other, EncodeRequest({"GET", "held"}), "$1\r\nw\r\n"));
}

// 32 clients take one lock by SET NX PX and give it back by the release
// script; each also tries to release with its token while not holding.
TEST_F(ScriptTest, ReleaseScriptKeepsOneHolderAtATime) {
  ServerOptions options;
  options.Set("Shards", "16");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& setup = Connect();
  ASSERT_TRUE(setup.Send(EncodeRequest({"SCRIPT", "LOAD", kRelease})));
  const std::string loaded = ReadReply(setup);
  ASSERT_EQ(loaded.substr(0, 5), "$40\r\n");
  const std::string sha = loaded.substr(5, 40);
  constexpr int kClients = 32;
  std::vector<RawClient*> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(&Connect());
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wrongReleases{0};
  std::atomic<long long> grants{0};
  const Clock::time_point deadline = Clock::now() + kLoadTime;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      RawClient& client = *clients[static_cast<size_t>(i)];
      const std::string token = "owner-" + std::to_string(i);
      const std::string release =
          EncodeRequest({"EVALSHA", sha, "1", "race", token});
      while (Clock::now() < deadline) {
        if (!client.Send(
                EncodeRequest({"SET", "race", token, "NX", "PX", "10000"}))) {
          return;
        }
        const std::string taken = ReadReply(client);
        if (taken != "+OK\r\n") {
          // Not ours: the release script must leave it.
          if (!client.Send(release)) return;
          if (ReadReply(client) != ":0\r\n") ++wrongReleases;
          continue;
        }
        if (holders.fetch_add(1) != 0) ++overlaps;
        ++grants;
        holders.fetch_sub(1);
        if (!client.Send(release)) return;
        if (ReadReply(client) != ":1\r\n") ++wrongReleases;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf("[ LOAD     ] %lld grants of one lock\n", grants.load());
  EXPECT_GT(grants.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrongReleases.load(), 0);
  EXPECT_TRUE(Replies(setup, EncodeRequest({"EXISTS", "race"}), ":0\r\n"));
}

}  // namespace
}  // namespace brindled::testing
