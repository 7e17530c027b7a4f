// ContinueLater: work done in turns leaves the loop to its other channels
// between turns, and the working channel reads nothing until it is done.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

TEST(NetloomTurn, OtherChannelsOfTheLoopAreServedBetweenTurns) {
  Harness harness;
  // Touched only on the one loop thread; atomics for the test's reads.
  std::atomic<Channel*> worker{nullptr};
  std::atomic<bool> pinged{false};
  std::atomic<int> turns{0};
  std::atomic<int> received_while_working{0};
  harness.on_receive = [&](Channel* channel, const char* bytes, int count) {
    const std::string request(bytes, static_cast<size_t>(count));
    if (worker.load() == channel) ++received_while_working;
    if (request == "work") {
      worker = channel;
      channel->ContinueLater();
    } else if (request == "ping") {
      pinged = true;
      channel->Write("pong", 4);
    } else {
      channel->Write("late", 4);
    }
    return 1;
  };
  // Each turn asks for the next until the other channel was served: with
  // one loop thread, that only ends if the turns let it in.
  harness.on_write_complete = [&](Channel* channel) {
    if (worker.load() != channel) return;
    ++turns;
    if (!pinged) {
      channel->ContinueLater();
      return;
    }
    worker = nullptr;
    channel->Write("done", 4);
  };
  ASSERT_NE(harness.Start(0, 1), 0);
  const int a = ConnectLoopback(harness.port());
  const int b = ConnectLoopback(harness.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(SendAll(a, "work"));
  ASSERT_TRUE(Harness::WaitFor([&] { return turns > 0; }));
  // Waits in the socket while the work goes on.
  ASSERT_TRUE(SendAll(a, "more"));
  ASSERT_TRUE(SendAll(b, "ping"));
  EXPECT_EQ(ReadUpTo(b, 4), "pong");
  EXPECT_EQ(ReadUpTo(a, 8), "donelate");
  EXPECT_EQ(received_while_working, 0);
  EXPECT_EQ(harness.disconnects, 0);
  close(a);
  close(b);
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 2; }));
}

// A peer that closes while its channel works in turns is disconnected once
// the work ends and reading resumes.
TEST(NetloomTurn, PeerGoneDuringTurnsDisconnectsAfterTheWork) {
  Harness harness;
  std::atomic<int> turns{0};
  std::atomic<bool> release{false};
  harness.on_receive = [&](Channel* channel, const char*, int) {
    channel->ContinueLater();
    return 1;
  };
  harness.on_write_complete = [&](Channel* channel) {
    ++turns;
    if (!release) channel->ContinueLater();
  };
  ASSERT_NE(harness.Start(0, 1), 0);
  const int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "work"));
  ASSERT_TRUE(Harness::WaitFor([&] { return turns > 0; }));
  close(fd);
  release = true;
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
}

// Turns stop the peer's clock as a pause does: a receive deadline set
// before them never falls due while they run, however long, and one set
// once they are over does.
TEST(NetloomTurn, TurnsDropTheReceiveDeadlineAndOneSetAfterThemFallsDue) {
  using Clock = std::chrono::steady_clock;
  Harness harness;
  std::atomic<bool> working{false};
  std::atomic<bool> set_after{false};
  Clock::time_point until;
  harness.on_receive = [&](Channel* channel, const char*, int) {
    channel->SetRecvDeadline(200);
    until = Clock::now() + std::chrono::milliseconds(700);
    working = true;
    channel->ContinueLater();
    return 1;
  };
  harness.on_write_complete = [&](Channel* channel) {
    if (!working) return;
    if (Clock::now() < until) {
      channel->ContinueLater();
      return;
    }
    working = false;
    channel->SetRecvDeadline(200);
    set_after = true;
  };
  ASSERT_NE(harness.Start(0, 1), 0);
  const int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "work"));
  ASSERT_TRUE(Harness::WaitFor([&] { return set_after.load(); }));
  // Not one time-out in 700 ms of turns, three deadlines' worth.
  EXPECT_EQ(harness.read_timeouts, 0);
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  EXPECT_EQ(harness.read_timeouts, 1);
  close(fd);
}

}  // namespace
}  // namespace netloom_test
