// Echo, pipelining and many connections over plain TCP.
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

struct FamilyCase {
  const char* name;
  int family;
  const char* address;
};

void PrintTo(const FamilyCase& value, std::ostream* out) { *out << value.name; }

class EchoByFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(EchoByFamily, EchoesAndReportsPeer) {
  Harness harness;
  std::string peer_address;
  int peer_port = -1;
  // The hook runs on a loop thread and writes the test's locals, which the test reads only after
  // the echo has come back.
  harness.on_connect = [&](Channel* channel) {
    peer_address = channel->GetPeerAddress();
    peer_port = channel->GetPeerPort();
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port(), GetParam().family);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "hello, loom"));
  EXPECT_EQ(ReadUpTo(fd, 11), "hello, loom");
  EXPECT_EQ(peer_address, GetParam().address);
  EXPECT_EQ(peer_port, LocalPort(fd));
  close(fd);
  // The server notices the close on its own thread some time later, so the count has to be waited
  // for.
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  EXPECT_EQ(harness.connects, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Families, EchoByFamily,
    ::testing::Values(FamilyCase{"Ipv4", AF_INET, "127.0.0.1"},
                      FamilyCase{"Ipv6", AF_INET6, "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers every "PING\r\n" line with "+PONG\r\n", keeping partial lines.
int PongLines(Channel* channel, const char* bytes, int count) {
  auto* record = static_cast<ChannelRecord*>(channel->GetUserData());
  record->input.append(bytes, static_cast<size_t>(count));
  size_t start = 0;
  // Each turn answers one complete line and moves start past its "\r\n". With "PING\r\nPI", end is
  // 4 and start becomes 6; the next search finds nothing, and the erase below leaves "PI" for the
  // next receive to complete.
  for (size_t end;
       (end = record->input.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    EXPECT_EQ(channel->Write("+PONG\r\n", 7), kNetloomWriteOk);
  }
  record->input.erase(0, start);
  return 1;
}

TEST(NetloomEcho, PipelinedRequestsAnsweredInOrder) {
  Harness harness;
  harness.on_receive = PongLines;
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  constexpr int kRequests = 2000;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += "PING\r\n";
  // Split inside a line so that a request spans two receives.
  ASSERT_TRUE(SendAll(fd, batch.substr(0, 4003)));
  // The first part held 667 whole requests of 6 bytes and one byte more (4002 + 1), so this part
  // begins with "ING\r\n".
  ASSERT_TRUE(SendAll(fd, batch.substr(4003)));
  std::string expected;
  for (int i = 0; i < kRequests; ++i) expected += "+PONG\r\n";
  EXPECT_EQ(ReadUpTo(fd, expected.size()), expected);
  close(fd);
}

TEST(NetloomEcho, ManyConnectionsFromSeveralThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  constexpr int kTotal = kThreads * kPerThread;
  Harness harness;
  ASSERT_NE(harness.Start(0, 4), 0);
  std::atomic<int> echoed{0};
  std::atomic<int> connected{0};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::vector<int> fds;
      for (int i = 0; i < kPerThread; ++i) {
        // Odd indexes use IPv6, which gives each thread 20 connections of either family.
        int fd = ConnectLoopback(harness.port(), i % 2 ? AF_INET6 : AF_INET);
        if (fd >= 0) {
          fds.push_back(fd);
        } else {
          // An ASSERT here would return from the lambda, leaving descriptors open and served one
          // short, so the other threads would wait until their time-out.
          ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
      }
      connected += static_cast<int>(fds.size());
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < fds.size(); ++i) {
          // The text names thread, connection and round, so a reply delivered to the wrong
          // connection does not match.
          std::string text = "client " + std::to_string(t) + "/" +
                             std::to_string(i) + " round " +
                             std::to_string(round);
          if (SendAll(fds[i], text) && ReadUpTo(fds[i], text.size()) == text) {
            ++echoed;
          }
        }
      }
      // Hold every connection open until every thread's were served (a
      // connect returns before the library has taken the connection).
      ++served;
      // The wait gives up after the default ten seconds, so a thread that falls behind cannot hang
      // the test.
      Harness::WaitFor([&] { return served == kThreads; });
      for (int fd : fds) close(fd);
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(connected, kTotal);
  EXPECT_EQ(echoed, kTotal * 3);
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == kTotal; }));
  EXPECT_EQ(harness.connects, kTotal);
  EXPECT_EQ(harness.wrong_thread, 0);
  // The peak reaches 8 * 40 = 320 only if all connections were open at the same moment, which is
  // why the clients hold theirs until every thread is served.
  EXPECT_EQ(harness.max_open, kTotal);
  // A loop thread enters this set when it runs a connect callback, so a size of 4 means each loop
  // took at least one connection.
  EXPECT_EQ(harness.LoopThreads().size(), 4u);
}

}  // namespace
}  // namespace netloom_test
