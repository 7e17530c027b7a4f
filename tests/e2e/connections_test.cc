// Many connections at once: each keeps its own order and state, and clients
// that vanish mid-request do not disturb the others.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

TEST_F(ServerTest, ManyClientsPipelineAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr int kClients = 32;
  constexpr int kRounds = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      RawClient client;
      if (!client.Connect(server().port())) return;
      // Each client has its own sequence, so a reply that went to the wrong
      // connection or out of order shows.
      std::string batch, expected;
      for (int r = 0; r < kRounds; ++r) {
        int db = (c + r) % 20;
        batch += EncodeRequest({"SELECT", std::to_string(db)}) + kPing;
        expected += db < 16 ? "+OK\r\n" : "-ERR DB index is out of range.\r\n";
        expected += kPong;
      }
      for (int round = 0; round < 4; ++round) {
        if (client.Exchange(batch, expected) != expected) return;
      }
      ++good;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kClients);
}

TEST_F(ServerTest, VanishingClientsDoNotDisturbOthers) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& steady = Connect();
  ASSERT_TRUE(Replies(steady, kPing, kPong));
  for (int i = 0; i < 20; ++i) {
    RawClient& gone = Connect();
    // Half a request, then a reset (linger 0) or an ordinary close.
    ASSERT_TRUE(gone.Send("*2\r\n$6\r\nSELECT\r\n$2\r\n1"));
    if (i % 2 == 0) {
      linger reset{1, 0};
      setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    gone.Close();
    EXPECT_TRUE(Replies(steady, kPing, kPong)) << "after client " << i;
  }
  EXPECT_TRUE(server().WaitForStdoutWhere([](const std::string& out) {
    size_t count = 0;
    for (size_t at = out.find("disconnected.\r\n"); at != std::string::npos;
         at = out.find("disconnected.\r\n", at + 1)) {
      ++count;
    }
    return count == 20;
  })) << "one disconnect line per vanished client";
}

TEST_F(ServerTest, ConnectionsPastMaxConnAreRefused) {
  ServerOptions options;
  options.Set("MaxConn", "2");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& first = Connect();
  RawClient& second = Connect();
  ASSERT_TRUE(Replies(first, kPing, kPong));
  ASSERT_TRUE(Replies(second, kPing, kPong));
  RawClient& third = Connect();
  third.Send(kPing);
  EXPECT_TRUE(ClosesSilently(third));
  // The refusal leaves INFO's count of open connections as it was.
  ASSERT_TRUE(second.Send(EncodeRequest({"INFO", "clients"})));
  const std::string info = ReadReply(second);
  EXPECT_NE(info.find("connected_clients:2\r\n"), std::string::npos) << info;
  // A place that comes free is taken again (the count drops once the
  // library has finished with the closed connection, so try a few times).
  first.Close();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RawClient next;
    served = next.Connect(server().port()) &&
             next.Exchange(kPing, kPong, Duration(1000)) == kPong;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// The listener is dual-stack: IPv6 loopback clients are served and logged
// with their IPv6 address.
TEST_F(ServerTest, Ipv6LoopbackIsServed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient client;
  if (!client.Connect(server().port(), Duration(1000), "::1")) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EXPECT_TRUE(Replies(client, kPing, kPong));
  EXPECT_TRUE(server().WaitForStdout(
      "Client(::1:" + std::to_string(client.local_port()) +
      ") connected......\r\n"));
}

}  // namespace
}  // namespace brindled::testing
