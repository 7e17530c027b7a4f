// Connections waiting in line for a lock (LOCK ... WAIT) on the real server:
// the order they are served in, the wake at a lock's expiry, a waiter that
// goes, many clients contending, and fencing tokens against a holder that
// was paused past its lock's expiry.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/resp_reply.h"
#include "tests/support/resp_request.h"

namespace brindled::testing {
namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Send(RawClient& client,
                 std::initializer_list<std::string_view> words) {
  EXPECT_TRUE(client.Send(EncodeRequest(words)));
  return ReadReply(client);
}

// The waiters LOCKINFO reports for key (its fourth element), polled until it
// is want or the bound passes.
bool WaitersReach(RawClient& client, const std::string& key, int want) {
  std::string tail = ":";
  tail.append(std::to_string(want)).append("\r\n");
  for (int i = 0; i < 2000; ++i) {
    const std::string info = Send(client, {"LOCKINFO", key});
    if (info.size() >= tail.size() &&
        info.compare(info.size() - tail.size(), tail.size(), tail) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The value of one "name:value" line of INFO's text.
int64_t InfoField(RawClient& client, const std::string& name) {
  const std::string info = Send(client, {"INFO", "locks"});
  std::string line = "\r\n";
  line.append(name).append(":");
  const size_t at = info.find(line);
  if (at == std::string::npos) return -1;
  return std::stoll(info.substr(at + name.size() + 3));
}

// The owner of waiter i.
std::string Owner(int i) {
  std::string owner = "w";
  return owner.append(std::to_string(i));
}

class LockWaitTest : public ServerTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartServer()); }
};

// Twenty waiters are granted one by one, in the order they asked, one per
// release; nobody who asked later takes the lock before them.
TEST_F(LockWaitTest, LineIsServedInTheOrderOfAsking) {
  RawClient& holder = Connect();
  ASSERT_EQ(Send(holder, {"LOCK", "k", "holder"}), "+OK\r\n");
  std::vector<RawClient*> waiters;
  for (int i = 0; i < 20; ++i) {
    RawClient& waiter = Connect();
    ASSERT_TRUE(waiter.Send(
        EncodeRequest({"LOCK", "k", Owner(i), "WAIT", "0", "FENCE"})));
    // In line before the next one asks.
    ASSERT_TRUE(WaitersReach(holder, "k", i + 1)) << i;
    waiters.push_back(&waiter);
  }
  RawClient& barger = Connect();
  ASSERT_EQ(Send(holder, {"UNLOCK", "k", "holder"}), ":1\r\n");
  int64_t lastToken = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string granted = ReadReply(*waiters[i]);
    ASSERT_EQ(granted[0], ':') << i << ": " << granted;
    const int64_t token = std::stoll(granted.substr(1));
    EXPECT_GT(token, lastToken);
    lastToken = token;
    // The next in line is still waiting, and a LOCK from outside the line
    // does not take the lock before it.
    if (i + 1 < 20) {
      EXPECT_EQ(waiters[i + 1]->ReadFor(Duration(5)), "") << i;
    }
    EXPECT_EQ(Send(*waiters[i], {"UNLOCK", "k", Owner(i)}), ":1\r\n");
    if (i + 1 < 20) {
      EXPECT_EQ(Send(barger, {"LOCK", "k", "barger"}), "$-1\r\n");
    }
  }
  EXPECT_EQ(Send(barger, {"LOCK", "k", "barger"}), "+OK\r\n");
  EXPECT_EQ(InfoField(holder, "lock_waiters"), 0);
}

// The first waiter is granted when the lock expires, by a timer of its own
// rather than the next sweep; never before the expiry.
TEST_F(LockWaitTest, ExpiryWakesTheFirstWaiter) {
  RawClient& holder = Connect();
  RawClient& waiter = Connect();
  ASSERT_EQ(Send(holder, {"LOCK", "k", "h", "PX", "300"}), "+OK\r\n");
  const int64_t before = WallMs();
  ASSERT_TRUE(waiter.Send(EncodeRequest({"LOCK", "k", "w", "WAIT", "5000"})));
  EXPECT_EQ(ReadReply(waiter), "+OK\r\n");
  const int64_t woken = WallMs();
  // The lock had about 300 ms left when the waiter asked.
  EXPECT_GE(woken - before, 250);
  // Well inside the sweeper's period: the waiter's own timer woke it. The
  // lateness itself is the benchmark's to measure.
  EXPECT_LT(woken - before, 300 + 700);
  EXPECT_EQ(InfoField(holder, "lock_takeovers"), 1);
}

// A waiter whose connection closes leaves the line; the next one is served.
TEST_F(LockWaitTest, ClosedWaiterLeavesTheLine) {
  RawClient& holder = Connect();
  ASSERT_EQ(Send(holder, {"LOCK", "k", "h"}), "+OK\r\n");
  RawClient& gone = Connect();
  ASSERT_TRUE(gone.Send(EncodeRequest({"LOCK", "k", "g", "WAIT", "0"})));
  ASSERT_TRUE(WaitersReach(holder, "k", 1));
  RawClient& next = Connect();
  ASSERT_TRUE(next.Send(EncodeRequest({"LOCK", "k", "n", "WAIT", "0"})));
  ASSERT_TRUE(WaitersReach(holder, "k", 2));
  gone.Close();
  ASSERT_TRUE(WaitersReach(holder, "k", 1));
  ASSERT_EQ(Send(holder, {"UNLOCK", "k", "h"}), ":1\r\n");
  EXPECT_EQ(ReadReply(next), "+OK\r\n");
  EXPECT_EQ(Send(holder, {"GET", "k"}), "$1\r\nn\r\n");
  EXPECT_EQ(InfoField(holder, "lock_waiters"), 0);
  EXPECT_EQ(InfoField(holder, "lock_wait_memory"), 0);
}

// A wait that ends answers nil and is counted; requests sent behind a
// waiting LOCK answer after it, in order, and other connections go on.
TEST_F(LockWaitTest, TimeOutAndRequestsBehindTheWait) {
  RawClient& holder = Connect();
  RawClient& waiter = Connect();
  ASSERT_EQ(Send(holder, {"LOCK", "k", "h"}), "+OK\r\n");
  ASSERT_EQ(Send(holder, {"SET", "x", "1"}), "+OK\r\n");
  ASSERT_TRUE(waiter.Send(EncodeRequest({"LOCK", "k", "w", "WAIT", "0"}) +
                          EncodeRequest({"GET", "x"}) + kPing));
  ASSERT_TRUE(WaitersReach(holder, "k", 1));
  EXPECT_EQ(waiter.ReadFor(Duration(20)), "");
  // The waiter's loop thread is not held: everything else is served.
  EXPECT_EQ(Send(holder, {"SET", "x", "2"}), "+OK\r\n");
  ASSERT_EQ(Send(holder, {"UNLOCK", "k", "h"}), ":1\r\n");
  EXPECT_EQ(waiter.Read(5 + 7 + 7), "+OK\r\n$1\r\n2\r\n+PONG\r\n");

  const int64_t timeouts = InfoField(holder, "lock_wait_timeouts");
  EXPECT_EQ(Send(waiter, {"LOCK", "k", "again", "WAIT", "30"}), "$-1\r\n");
  EXPECT_EQ(InfoField(holder, "lock_wait_timeouts"), timeouts + 1);
  EXPECT_EQ(InfoField(holder, "locks_held"), 1);
}

// 500 clients take turns on 10 keys, each LOCK waiting in line: every
// grant has exactly one holder, every waiter is granted within its wait,
// and each grant costs the client one LOCK and one UNLOCK, no polling.
TEST_F(LockWaitTest, ManyClientsContendWithoutPolling) {
  constexpr int kClients = 500;
  constexpr int kKeys = 10;
  constexpr int kRounds = 3;
  struct Contender {
    RawClient* client;
    std::string key;
    std::string owner;
    int rounds = 0;
    bool holding = false;
    std::string input;
    int sent = 0;
  };
  std::vector<Contender> contenders;
  for (int i = 0; i < kClients; ++i) {
    Contender c;
    c.client = &Connect();
    c.key = "key";
    c.key.append(std::to_string(i % kKeys));
    c.owner = "c";
    c.owner.append(std::to_string(i));
    contenders.push_back(std::move(c));
  }
  std::map<std::string, int> holders;
  std::map<std::string, int64_t> lastToken;
  const auto ask = [](Contender& c) {
    ++c.sent;
    return c.client->Send(EncodeRequest(
        {"LOCK", c.key, c.owner, "PX", "30000", "WAIT", "60000", "FENCE"}));
  };
  for (Contender& c : contenders) ASSERT_TRUE(ask(c));
  int finished = 0;
  int grants = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait * 6;
  while (finished < kClients && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (const Contender& c : contenders) {
      fds.push_back({c.client->fd(), POLLIN, 0});
    }
    ASSERT_GT(::poll(fds.data(), fds.size(), 1000), -1);
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Contender& c = contenders[i];
      char buffer[256];
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << c.owner << " was closed";
      c.input.append(buffer, static_cast<size_t>(n));
      const size_t end = c.input.find("\r\n");
      if (end == std::string::npos) continue;
      const std::string reply = c.input.substr(0, end);
      c.input.erase(0, end + 2);
      if (!c.holding) {
        ASSERT_EQ(reply[0], ':') << c.owner << " was not granted: " << reply;
        const int64_t token = std::stoll(reply.substr(1));
        EXPECT_GT(token, lastToken[c.key]) << c.key;
        lastToken[c.key] = token;
        EXPECT_EQ(holders[c.key], 0) << c.key << " has two holders";
        holders[c.key] = 1;
        c.holding = true;
        ++grants;
        // Marked free before the release is sent: the next grant can only
        // follow it.
        holders[c.key] = 0;
        ++c.sent;
        ASSERT_TRUE(c.client->Send(EncodeRequest({"UNLOCK", c.key, c.owner})));
      } else {
        ASSERT_EQ(reply, ":1") << c.owner;
        c.holding = false;
        if (++c.rounds == kRounds) {
          ++finished;
        } else {
          ASSERT_TRUE(ask(c));
        }
      }
    }
  }
  EXPECT_EQ(finished, kClients);
  EXPECT_EQ(grants, kClients * kRounds);
  int sent = 0;
  for (const Contender& c : contenders) sent += c.sent;
  EXPECT_EQ(sent, 2 * grants) << "a grant takes one LOCK and one UNLOCK";
  RawClient& observer = Connect();
  EXPECT_EQ(InfoField(observer, "lock_wait_timeouts"), 0);
  EXPECT_EQ(InfoField(observer, "lock_waiters"), 0);
  EXPECT_EQ(InfoField(observer, "lock_grants"), kClients * kRounds);
}

// Fencing: holder A is paused (SIGSTOP of its process) past its lock's
// expiry; B takes the lock with a larger token; A's late write is refused
// by a resource that keeps the largest token it has seen.
TEST_F(LockWaitTest, FencingTokenRefusesAPausedHolder) {
  // The guarded resource: a write names its token and is taken only when
  // no larger one has been seen.
  const std::string guardedWrite =
      "local seen = tonumber(redis.call('GET', KEYS[1]) or '0') "
      "local token = tonumber(ARGV[1]) "
      "if token < seen then return 0 end "
      "redis.call('SET', KEYS[1], ARGV[1]) "
      "redis.call('SET', KEYS[2], ARGV[2]) return 1";
  const uint16_t port = server().port();
  int toParent[2];
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t holderA = ::fork();
  ASSERT_GE(holderA, 0);
  if (holderA == 0) {
    // Holder A: takes the lock, says so, and writes once it runs again.
    ::close(toParent[0]);
    RawClient a;
    if (!a.Connect(port)) ::_exit(10);
    a.Send(EncodeRequest({"LOCK", "lock", "A", "PX", "200", "FENCE"}));
    const std::string granted = ReadReply(a);
    if (granted.empty() || granted[0] != ':') ::_exit(11);
    const std::string token = granted.substr(1, granted.size() - 3);
    if (::write(toParent[1], token.data(), token.size()) < 0) ::_exit(12);
    ::close(toParent[1]);
    // Paused here by the parent, past the lock's expiry.
    ::usleep(200 * 1000);
    a.Send(EncodeRequest(
        {"EVAL", guardedWrite, "2", "resource:token", "resource", token, "A"}));
    const std::string written = ReadReply(a);
    ::_exit(written == ":0\r\n" ? 0 : written == ":1\r\n" ? 1 : 13);
  }
  ::close(toParent[1]);
  char tokenText[32] = {};
  const ssize_t got = ::read(toParent[0], tokenText, sizeof tokenText - 1);
  ::close(toParent[0]);
  ASSERT_GT(got, 0);
  ASSERT_EQ(::kill(holderA, SIGSTOP), 0);
  const int64_t tokenA = std::stoll(tokenText);

  RawClient& b = Connect();
  const std::string granted =
      Send(b, {"LOCK", "lock", "B", "PX", "10000", "WAIT", "5000", "FENCE"});
  ASSERT_EQ(granted[0], ':') << granted;
  const std::string tokenB = granted.substr(1, granted.size() - 3);
  EXPECT_GT(std::stoll(tokenB), tokenA);
  EXPECT_EQ(Send(b, {"EVAL", guardedWrite, "2", "resource:token", "resource",
                     tokenB, "B"}),
            ":1\r\n");
  ASSERT_EQ(::kill(holderA, SIGCONT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holderA, &status, 0), holderA);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "A's late write was not refused";
  EXPECT_EQ(Send(b, {"GET", "resource"}), "$1\r\nB\r\n");
}

}  // namespace
}  // namespace brindled::testing
