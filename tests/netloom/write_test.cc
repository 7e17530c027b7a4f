// Output queue: back-pressure, overflow, close with queued output, and
// peers that go away while output is queued.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

constexpr size_t kCap = 8 << 20;
constexpr size_t kChunk = 64 << 10;

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  }
  return bytes;
}

// Shrinks the output cap for the servers started while it lives.
class OutputCap {
 public:
  explicit OutputCap(size_t bytes) {
    setenv("NETLOOM_OUTPUT_CAP", std::to_string(bytes).c_str(), 1);
  }
  ~OutputCap() { unsetenv("NETLOOM_OUTPUT_CAP"); }
};

TEST(NetloomWrite, QueueGrowsToTheCapThenOverflows) {
  OutputCap cap(kCap);
  Harness harness;
  const std::string chunk = Pattern(kChunk, 'a');
  std::atomic<size_t> accepted{0};
  std::atomic<int> overflow_after{0};
  std::atomic<int> big_result{-1};
  harness.on_receive = [&](Channel* channel, const char* bytes, int count) {
    std::string request(bytes, static_cast<size_t>(count));
    if (request == "fill") {
      // Nothing leaves while the callback runs, so the queue only grows.
      size_t total = 0;
      int writes = 0;
      for (;;) {
        int result = channel->Write(chunk.data(), static_cast<int>(kChunk));
        if (result != kNetloomWriteOk) {
          EXPECT_EQ(result, kNetloomWriteOverflow);
          break;
        }
        total += kChunk;
        ++writes;
      }
      accepted = total;
      overflow_after = writes;
    } else if (request == "big") {
      std::string big = Pattern(2 * kCap, 'b');
      big_result = channel->Write(big.data(), static_cast<int>(big.size()));
    }
    return 1;
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port(), AF_INET, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "fill"));
  ASSERT_TRUE(Harness::WaitFor([&] { return overflow_after > 0; }));
  EXPECT_GT(accepted, kCap);
  EXPECT_LE(accepted, kCap + kChunk);
  // The peer reads only now; everything accepted arrives, in order, and the
  // wait for the socket ends with a write-complete callback.
  std::string received = ReadUpTo(fd, accepted);
  ASSERT_EQ(received.size(), accepted.load());
  for (size_t offset = 0; offset < received.size(); offset += kChunk) {
    ASSERT_EQ(received.compare(offset, kChunk, chunk), 0) << offset;
  }
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.write_completes == 1; }));
  // A write into an empty queue is taken whatever its size.
  ASSERT_TRUE(SendAll(fd, "big"));
  ASSERT_TRUE(Harness::WaitFor([&] { return big_result != -1; }));
  EXPECT_EQ(big_result, kNetloomWriteOk);
  EXPECT_EQ(ReadUpTo(fd, 2 * kCap), Pattern(2 * kCap, 'b'));
  close(fd);
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
}

// PauseReading: no receive callback (and no receive time-out) while the
// output is above the mark; once it has drained to it, the write-complete
// callback runs and what the peer sent meanwhile is delivered.
TEST(NetloomWrite, PausedChannelReadsAgainOnceOutputDrains) {
  Harness harness;
  constexpr size_t kMark = 1 << 20;
  const std::string payload = Pattern(8 << 20, 'p');
  std::atomic<int> receives{0};
  std::atomic<size_t> queued_at_pause{0};
  std::atomic<size_t> queued_at_resume{SIZE_MAX};
  std::atomic<int> receives_at_resume{-1};
  harness.on_connect = [](Channel* channel) { channel->SetRecvTimeout(1); };
  harness.on_receive = [&](Channel* channel, const char*, int) {
    if (++receives == 1) {
      channel->Write(payload.data(), static_cast<int>(payload.size()));
      channel->PauseReading(kMark);
      queued_at_pause = channel->GetOutputSize();
    }
    return 1;
  };
  harness.on_write_complete = [&](Channel* channel) {
    if (queued_at_resume != SIZE_MAX) return;
    queued_at_resume = channel->GetOutputSize();
    receives_at_resume = receives.load();
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port(), AF_INET, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "go"));
  ASSERT_TRUE(Harness::WaitFor([&] { return queued_at_pause > 0; }));
  EXPECT_EQ(queued_at_pause, payload.size());
  ASSERT_TRUE(SendAll(fd, "more"));
  // Longer than the receive time-out: silence is not the peer's doing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(receives, 1);
  EXPECT_EQ(ReadUpTo(fd, payload.size()), payload);
  EXPECT_TRUE(Harness::WaitFor([&] { return receives == 2; }));
  EXPECT_LE(queued_at_resume, kMark);
  EXPECT_EQ(receives_at_resume, 1);
  EXPECT_EQ(harness.read_timeouts, 0);
  EXPECT_EQ(harness.disconnects, 0);
  close(fd);
}

TEST(NetloomWrite, CloseSendsWhatWasAcceptedThenRefusesWrites) {
  Harness harness;
  const std::string payload = Pattern(4 << 20, 'c');
  std::atomic<int> after_close{-1};
  std::atomic<int> state_after_close{-1};
  std::atomic<int> state_in_disconnect{-1};
  harness.on_receive = [&](Channel* channel, const char*, int) {
    EXPECT_EQ(channel->GetState(), kNetloomStateOpen);
    channel->Write(payload.data(), static_cast<int>(payload.size()));
    channel->Close();
    channel->Close();  // idempotent
    state_after_close = channel->GetState();
    after_close = channel->Write("x", 1);
    return 1;
  };
  harness.on_disconnect = [&](Channel* channel) {
    state_in_disconnect = channel->GetState();
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port(), AF_INET, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "go"));
  EXPECT_EQ(ReadUpTo(fd, payload.size() + 1), payload);
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  EXPECT_EQ(after_close, kNetloomWriteClosed);
  EXPECT_EQ(state_after_close, kNetloomStateClosing);
  EXPECT_EQ(state_in_disconnect, kNetloomStateClosed);
  close(fd);
}

TEST(NetloomWrite, ReceiveResultZeroClosesAfterTheReply) {
  Harness harness;
  harness.on_receive = [](Channel* channel, const char*, int) {
    channel->Write("+BYE\r\n", 6);
    return 0;
  };
  ASSERT_NE(harness.Start(), 0);
  int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "QUIT\r\n"));
  EXPECT_EQ(ReadUpTo(fd, 100), "+BYE\r\n");
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  close(fd);
}

// The test binary keeps the default SIGPIPE action: a send to a closed
// socket that raised it would kill the test.
TEST(NetloomWrite, PeerGoneWhileOutputQueuedDisconnectsWithoutSigpipe) {
  Harness harness;
  const std::string payload = Pattern(4 << 20, 'd');
  harness.on_receive = [&](Channel* channel, const char*, int) {
    channel->Write(payload.data(), static_cast<int>(payload.size()));
    return 1;
  };
  ASSERT_NE(harness.Start(), 0);
  for (bool reset : {false, true}) {
    int fd = ConnectLoopback(harness.port(), AF_INET, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "go"));
    ASSERT_EQ(ReadUpTo(fd, 1000).size(), 1000u);
    if (reset) {
      ResetClose(fd);
    } else {
      close(fd);
    }
  }
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 2; }));
}

}  // namespace
}  // namespace netloom_test
