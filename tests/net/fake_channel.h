// A Channel that records what is written to it, for session tests.
#ifndef BRINDLED_TESTS_NET_FAKE_CHANNEL_H_
#define BRINDLED_TESTS_NET_FAKE_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "netloom/netloom.h"

// Counts the Wakes it is given; tests give the turn themselves.
class FakeWaker final : public ChannelWaker {
 public:
  ~FakeWaker() = default;
  void Wake() override { ++wakes; }

  std::atomic<int> wakes{0};
};

class FakeChannel final : public Channel {
 public:
  void SetUserData(void* data) override { userData = data; }
  void* GetUserData() override { return userData; }
  int Write(const void* bytes, int count) override {
    ++writes;
    if (writeResult == kNetloomWriteOk) {
      output.append(static_cast<const char*>(bytes), count);
      unsent += static_cast<size_t>(count);
    }
    return writeResult;
  }
  int GetState() override { return state; }
  void Close() override {
    ++closes;
    state = kNetloomStateClosing;
  }
  void SetRecvTimeout(int seconds) override { recvTimeout = seconds; }
  void SetSendTimeout(int seconds) override { sendTimeout = seconds; }
  const char* GetPeerAddress() override { return "10.0.0.5"; }
  uint16_t GetPeerPort() override { return 4711; }
  size_t GetOutputSize() override { return unsent; }
  void PauseReading(size_t resumeAt) override {
    ++pauses;
    resumeMark = resumeAt;
  }
  // Tests give the turn by calling the session's HandleDrained.
  void ContinueLater() override { ++turnsAsked; }
  void SetRecvDeadline(int milliseconds) override {
    ++deadlineCalls;
    recvDeadline = milliseconds;
  }
  const char* GetLocalAddress() override { return "10.0.0.1"; }
  uint16_t GetLocalPort() override { return 6378; }
  int GetDescriptor() override { return 9; }
  // Tests end a park by calling the session's HandleDrained.
  void Park(int milliseconds) override {
    ++parks;
    lastParkMs = milliseconds;
  }
  std::shared_ptr<ChannelWaker> GetWaker() override { return waker; }

  void* userData = nullptr;
  std::string output;
  int writes = 0;
  int writeResult = kNetloomWriteOk;
  int state = kNetloomStateOpen;
  int closes = 0;
  int recvTimeout = 0;
  int sendTimeout = 0;
  // Bytes written and not yet "sent": tests drain it by hand.
  size_t unsent = 0;
  int pauses = 0;
  size_t resumeMark = 0;
  int turnsAsked = 0;
  // The last SetRecvDeadline, and how many there were.
  int recvDeadline = kNetloomNoDeadline;
  int deadlineCalls = 0;
  // How many Parks there were, and the last one's milliseconds.
  int parks = 0;
  int lastParkMs = 0;
  std::shared_ptr<FakeWaker> waker = std::make_shared<FakeWaker>();
};

// Hands bytes to session as a receive and then gives every turn it asks
// for (the write of the log after the loop's pass, a long request's
// slices), as the loop would, until it asks for none. The session's result.
template <typename Session>
int Deliver(Session& session, FakeChannel& channel, const std::string& bytes) {
  int given = channel.turnsAsked;
  int keep =
      session.HandleReceive(bytes.data(), static_cast<uint32_t>(bytes.size()));
  while (keep == 1 && channel.turnsAsked > given) {
    given = channel.turnsAsked;
    keep = session.HandleDrained();
  }
  return keep;
}

#endif  // BRINDLED_TESTS_NET_FAKE_CHANNEL_H_
