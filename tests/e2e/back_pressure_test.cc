// A client that reads late, or not at all, or sends what can never become a
// request: every reply still arrives in order, the server's memory stays
// bounded, and the connections it has to give up on are closed and logged.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/server_test.h"
#include "tests/support/temp_dir.h"

namespace brindled::testing {
namespace {

// Growth of the server's peak resident size the late reader may cause.
#ifdef BRINDLED_E2E_SANITIZED
constexpr int kLateGets = 300;
// ASan keeps freed blocks in a quarantine of up to 256 MiB.
constexpr size_t kLatePeakKiB = size_t{456} * 1024;
#else
constexpr int kLateGets = 1000;
constexpr size_t kLatePeakKiB = size_t{200} * 1024;
#endif
constexpr size_t kValueSize = size_t{1} << 20;
constexpr int kKeys = 4;

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
size_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Each key's value is a byte pattern of its own, so a reply in the wrong
// place shows.
std::string Value(int key) {
  std::string value(kValueSize, '\0');
  for (size_t i = 0; i < value.size(); ++i) {
    value[i] = static_cast<char>('a' + (i * 7 + key * 3) % 26);
  }
  return value;
}

std::string Key(int key) { return "big" + std::to_string(key); }

// GET's reply for the key.
std::string Reply(int key) {
  std::string reply = "$";
  reply.append(std::to_string(kValueSize)).append("\r\n");
  return reply.append(Value(key)).append("\r\n");
}

// Waits (bounded) until brindled.log holds the text.
bool LogHolds(const ServerProcess& server, const std::string& text,
              Duration timeout = kWait) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::filesystem::path log = server.dir() / "brindled.log";
    if (std::filesystem::exists(log) &&
        ReadFile(log).find(text) != std::string::npos) {
      return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class BackPressureTest : public ServerTest {
 protected:
  void StoreValues() {
    RawClient& writer = Connect();
    for (int key = 0; key < kKeys; ++key) {
      ASSERT_TRUE(
          Replies(writer, EncodeRequest({"SET", Key(key), Value(key)}), kOk));
    }
  }

  // GETs of the keys in turn, then a PING, in one send.
  static std::string Batch(int gets) {
    std::string batch;
    for (int i = 0; i < gets; ++i)
      batch += EncodeRequest({"GET", Key(i % kKeys)});
    return batch + kPing;
  }
};

// 22 KB of requests ask for a GiB of replies. The client reads only after a
// while: the server stops reading it instead of queueing everything (or
// dropping what passes the cap), and every reply then arrives, in order,
// byte for byte.
TEST_F(BackPressureTest, LateReaderGetsEveryReplyInOrderInBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StoreValues());
  const size_t peakBefore = StatusKiB(server().pid(), "VmHWM");
  ASSERT_GT(peakBefore, 0u);
  RawClient& client = Connect();
  // In four sends, so that later requests arrive while the replies of the
  // first ones still wait.
  const std::string batch = Batch(kLateGets);
  const size_t quarter = batch.size() / 4;
  for (size_t at = 0; at < batch.size(); at += quarter) {
    ASSERT_TRUE(client.Send(batch.substr(at, quarter)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::string replies[kKeys];
  for (int key = 0; key < kKeys; ++key) replies[key] = Reply(key);
  for (int i = 0; i < kLateGets; ++i) {
    const std::string& expected = replies[i % kKeys];
    ASSERT_EQ(client.Read(expected.size()), expected) << "reply " << i;
  }
  EXPECT_EQ(client.Read(kPong.size()), kPong);
  EXPECT_TRUE(Replies(client, kPing, kPong));
  const size_t peakAfter = StatusKiB(server().pid(), "VmHWM");
  EXPECT_LT(peakAfter - peakBefore, kLatePeakKiB)
      << "peak resident KiB went from " << peakBefore << " to " << peakAfter;
  EXPECT_EQ(
      ReadFile(server().dir() / "brindled.log").find("Write buffer overflow."),
      std::string::npos);
}

// Bytes that are not requests are answered as before, but not kept: past a
// bound the connection is closed, and the server's memory does not follow
// what was sent.
TEST_F(BackPressureTest, JunkStreamIsClosedAndNotKept) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& other = Connect();
  ASSERT_TRUE(Replies(other, kPing, kPong));
  const size_t peakBefore = StatusKiB(server().pid(), "VmHWM");
  RawClient& client = Connect();
  const std::string junk(size_t{1} << 20, 'x');
  size_t sent = 0;
  while (sent < size_t{160} << 20 && client.Send(junk, Duration(5000))) {
    sent += junk.size();
  }
  EXPECT_LT(sent, size_t{160} << 20) << "the server took all the junk";
  std::string got;
  EXPECT_TRUE(client.WaitClosed(&got));
  const size_t peakAfter = StatusKiB(server().pid(), "VmHWM");
  EXPECT_LT(peakAfter - peakBefore, size_t{32} * 1024)
      << "peak resident KiB went from " << peakBefore << " to " << peakAfter;
  EXPECT_TRUE(Replies(other, kPing, kPong));
}

// A client that never reads is closed once its replies have waited
// TimeOutSend seconds without the client taking any, with the log line.
TEST_F(BackPressureTest, ClientThatNeverReadsIsClosedAfterTheSendTimeout) {
  ServerOptions options;
  options.Set("TimeOutSend", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  ASSERT_NO_FATAL_FAILURE(StoreValues());
  RawClient& client = Connect();
  // Small socket buffers, so that the replies wait in the server.
  const int small = 64 * 1024;
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(client.Send(Batch(64)));
  EXPECT_TRUE(LogHolds(server(), "Write timeout(127.0.0.1:" +
                                     std::to_string(client.local_port()) +
                                     ")\r\n"));
  std::string got;
  EXPECT_TRUE(client.WaitClosed(&got));
  EXPECT_LT(got.size(), 64 * (kValueSize + 16));
  RawClient& other = Connect();
  EXPECT_TRUE(Replies(other, kPing, kPong));
}

// Past the channel's output cap (here lowered to a byte, so that any reply
// behind unsent output passes it) a reply cannot be queued; rather than
// drop it and let the next replies answer the wrong requests, the server
// closes the connection and logs the overflow.
TEST_F(BackPressureTest, OutputPastTheCapClosesTheConnectionWithTheLogLine) {
  setenv("NETLOOM_OUTPUT_CAP", "1", 1);
  ServerOptions options;
  StartServer(options);
  unsetenv("NETLOOM_OUTPUT_CAP");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(StoreValues());
  RawClient& client = Connect();
  const int small = 64 * 1024;
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(client.Send(Batch(64)));
  std::string got;
  EXPECT_TRUE(client.WaitClosed(&got, Duration(30000)));
  // What did arrive is whole replies, in order, up to the close.
  std::string expected;
  for (int i = 0; i < 64 && expected.size() < got.size(); ++i) {
    expected += Reply(i % kKeys);
  }
  EXPECT_LT(got.size(), expected.size() + kPong.size());
  EXPECT_EQ(got, expected.substr(0, got.size()));
  EXPECT_TRUE(LogHolds(server(), "Write buffer overflow.\r\n"));
}

}  // namespace
}  // namespace brindled::testing
