// Receive and send time-outs.
#include <unistd.h>

#include <string>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

// Sets time-outs on the channel in on_connect, lets the client stay idle or stop reading, and
// checks which time-out callbacks ran. The result of on_timeout decides what follows: 1 starts the
// wait again, 0 closes the channel. Stalled output is produced by a payload far larger than the
// client's small receive buffer. A channel that is already closing is dropped without that
// callback.
TEST(NetloomTimeout, ReceiveTimeoutRestartsOnOneAndClosesOnZero) {
  Harness harness;
  harness.on_connect = [](Channel* channel) { channel->SetRecvTimeout(1); };
  std::atomic<int> calls{0};
  harness.on_timeout = [&](Channel* channel, int read_flag) {
    EXPECT_EQ(read_flag, 1);
    EXPECT_EQ(channel->GetState(), kNetloomStateOpen);
    // The first call returns 1 and the second 0, which gives exactly two read time-outs before the
    // disconnect.
    return ++calls == 1 ? 1 : 0;
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  EXPECT_EQ(harness.read_timeouts, 2);
  EXPECT_EQ(harness.write_timeouts, 0);
  close(fd);
}

TEST(NetloomTimeout, NoTimeoutWithoutSetting) {
  Harness harness;
  harness.on_connect = [](Channel* channel) {
    // Zero and a negative value both have to leave the time-out off.
    channel->SetRecvTimeout(0);
    channel->SetSendTimeout(-1);
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  // Long enough for a one-second time-out to have fired several times.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(SendAll(fd, "still here"));
  EXPECT_EQ(ReadUpTo(fd, 10), "still here");
  EXPECT_EQ(harness.read_timeouts, 0);
  close(fd);
}

TEST(NetloomTimeout, SendTimeoutWhenQueuedOutputMakesNoProgress) {
  Harness harness;
  harness.on_connect = [](Channel* channel) { channel->SetSendTimeout(1); };
  // 16 MiB, against a client buffer requested at 4096 bytes, so most of it stays queued on the
  // server.
  const std::string payload(16 << 20, 'z');
  harness.on_receive = [&](Channel* channel, const char*, int) {
    channel->Write(payload.data(), static_cast<int>(payload.size()));
    return 1;
  };
  harness.on_timeout = [](Channel* channel, int read_flag) {
    // A flag of 0 marks the send side; returning 0 then closes after a single call.
    EXPECT_EQ(read_flag, 0);
    EXPECT_EQ(channel->GetState(), kNetloomStateOpen);
    return 0;
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port(), AF_INET, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "go"));
  // The client never reads.
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  EXPECT_EQ(harness.write_timeouts, 1);
  EXPECT_EQ(harness.read_timeouts, 0);
  close(fd);
}

TEST(NetloomTimeout, CloseGivesUpOnStalledOutputAfterTheSendTimeout) {
  Harness harness;
  harness.on_connect = [](Channel* channel) { channel->SetSendTimeout(1); };
  const std::string payload(16 << 20, 'y');
  harness.on_receive = [&](Channel* channel, const char*, int) {
    channel->Write(payload.data(), static_cast<int>(payload.size()));
    // Close comes while output is still queued, so the channel waits for it to drain until the
    // send time-out ends the wait.
    channel->Close();
    return 1;
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port(), AF_INET, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "go"));
  // The client never reads; the closing channel does not ask the host.
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  EXPECT_EQ(harness.write_timeouts, 0);
  close(fd);
}

}  // namespace
}  // namespace netloom_test
