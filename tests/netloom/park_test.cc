// Park: a channel waits, reading nothing, until a Wake from any thread, a
// millisecond deadline or its peer's hang-up ends the wait.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback client, plain or TLS, so that a case can run both ways.
// Threading: one thread at a time. Ownership: owns its connection.
class Peer {
 public:
  Peer() = default;
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // cert null: plain TCP.
  bool Connect(int port, const std::string* cert) {
    if (cert) {
      tls_ = std::make_unique<TlsClient>();
      return tls_->Connect(port, *cert);
    }
    fd_ = ConnectLoopback(port);
    return fd_ >= 0;
  }
  bool Send(const std::string& bytes) {
    return tls_ ? tls_->Write(bytes) : SendAll(fd_, bytes);
  }
  std::string Read(size_t count) {
    return tls_ ? tls_->ReadUpTo(count) : ReadUpTo(fd_, count);
  }
  // The connection's end, without a TLS close_notify.
  void Close() {
    if (tls_) {
      tls_->Abandon();
    } else if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  std::unique_ptr<TlsClient> tls_;
};

// What the tests' hooks record, across the loop threads and the test's.
// Threading: guarded by mutex. Ownership: the test's.
struct Recorder {
  std::mutex mutex;
  // Callbacks in the order they ran, as "park", "turn", "data:<bytes>".
  std::vector<std::string> log;
  std::vector<std::shared_ptr<ChannelWaker>> wakers;
  std::map<Channel*, Clock::time_point> parked_at;
  std::vector<std::chrono::milliseconds> waited;

  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(std::move(entry));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  size_t Count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
  }
  size_t Parked() {
    std::lock_guard<std::mutex> lock(mutex);
    return parked_at.size();
  }
  std::vector<std::shared_ptr<ChannelWaker>> Wakers() {
    std::lock_guard<std::mutex> lock(mutex);
    return wakers;
  }
};

// Hooks for a host that parks on "park <ms>" (-1 when no number follows)
// and records every turn and every other request.
void ParkOnRequest(Harness& harness, Recorder& recorder) {
  harness.on_connect = [&](Channel* channel) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.wakers.push_back(channel->GetWaker());
  };
  harness.on_receive = [&](Channel* channel, const char* bytes, int count) {
    const std::string request(bytes, static_cast<size_t>(count));
    if (request.rfind("park", 0) != 0) {
      recorder.Add("data:" + request);
      return 1;
    }
    const int ms = request.size() > 5 ? std::stoi(request.substr(5)) : -1;
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      recorder.parked_at[channel] = Clock::now();
    }
    recorder.Add("park");
    channel->Park(ms);
    return 1;
  };
  harness.on_write_complete = [&](Channel* channel) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.log.push_back("turn");
    auto found = recorder.parked_at.find(channel);
    if (found == recorder.parked_at.end()) return;
    recorder.waited.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                              found->second));
    recorder.parked_at.erase(found);
    channel->Write("woke", 4);
  };
}

struct DeadlineCase {
  const char* name;
  // One connection per deadline, all on one loop, parked in this order.
  std::vector<int> deadlines_ms;
};

void PrintTo(const DeadlineCase& value, std::ostream* out) {
  *out << value.name;
}

class NetloomParkDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// Each channel gets its turn once its own deadline has passed, and not much
// later (the bound is loose: no timing is asserted beyond "not early").
TEST_P(NetloomParkDeadline, TurnComesOnceTheDeadlinePassed) {
  const std::vector<int>& deadlines = GetParam().deadlines_ms;
  Harness harness;
  Recorder recorder;
  ParkOnRequest(harness, recorder);
  ASSERT_NE(harness.Start(0, 1), 0);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int ms : deadlines) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->Connect(harness.port(), nullptr));
    ASSERT_TRUE(peers.back()->Send("park " + std::to_string(ms)));
    // Parked in this order, so that the timer must move to earlier ones.
    ASSERT_TRUE(Harness::WaitFor(
        [&] { return recorder.Count("park") == peers.size(); }));
  }
  for (auto& peer : peers) EXPECT_EQ(peer->Read(4), "woke");
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.waited.size(), deadlines.size());
  std::vector<std::chrono::milliseconds> sorted_deadlines;
  for (int ms : deadlines) sorted_deadlines.emplace_back(ms);
  std::sort(sorted_deadlines.begin(), sorted_deadlines.end());
  std::vector<std::chrono::milliseconds> waited = recorder.waited;
  std::sort(waited.begin(), waited.end());
  for (size_t i = 0; i < waited.size(); ++i) {
    EXPECT_GE(waited[i], sorted_deadlines[i]);
    EXPECT_LT(waited[i], sorted_deadlines[i] + std::chrono::seconds(2));
  }
  EXPECT_EQ(harness.read_timeouts, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, NetloomParkDeadline,
    ::testing::Values(DeadlineCase{"AtOnce", {0}}, DeadlineCase{"Short", {20}},
                      DeadlineCase{"SeveralOutOfOrder", {150, 30, 80, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WakeCase {
  const char* name;
  // Where the Wake comes from.
  enum From { kTestThread, kIoThread, kBeforePark } from;
  bool tls;
};

void PrintTo(const WakeCase& value, std::ostream* out) { *out << value.name; }

class NetloomParkWake : public ::testing::TestWithParam<WakeCase> {};

void WakeTask(void* arg) { static_cast<ChannelWaker*>(arg)->Wake(); }

// Park(-1) has no deadline: only the Wake ends it, from whatever thread it
// comes, and one that came first ends it at once. Bytes the peer sends
// meanwhile wait in the socket until the turn has run; a turn that parks
// again keeps them waiting for the next Wake.
TEST_P(NetloomParkWake, OnlyAWakeEndsItAndReadingWaitsForTheTurn) {
  const WakeCase& param = GetParam();
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  Harness harness;
  Recorder recorder;
  ParkOnRequest(harness, recorder);
  std::atomic<int> turns{0};
  auto turn = harness.on_write_complete;
  harness.on_write_complete = [&](Channel* channel) {
    turn(channel);
    // The first turn parks again.
    if (++turns == 1) {
      {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.parked_at[channel] = Clock::now();
      }
      channel->Park(-1);
    }
  };
  ASSERT_NE(harness.Start(0, 2, param.tls ? files.cert.c_str() : nullptr,
                          param.tls ? files.key.c_str() : nullptr),
            0);
  Peer peer;
  ASSERT_TRUE(peer.Connect(harness.port(), param.tls ? &files.cert : nullptr));
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Wakers().size() == 1; }));
  std::shared_ptr<ChannelWaker> waker = recorder.Wakers()[0];
  auto wake = [&] {
    if (param.from == WakeCase::kIoThread) {
      ASSERT_EQ(
          Api().PostExternalCommand(harness.handle(), WakeTask, waker.get()),
          1);
    } else {
      waker->Wake();
    }
  };

  if (param.from == WakeCase::kBeforePark) {
    waker->Wake();
    ASSERT_TRUE(peer.Send("park"));
    EXPECT_EQ(peer.Read(4), "woke");
  } else {
    ASSERT_TRUE(peer.Send("park"));
    ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Parked() == 1; }));
    // Nothing ends it by itself; a moment's wait shows at least that.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(turns, 0);
    wake();
    EXPECT_EQ(peer.Read(4), "woke");
  }
  // Parked again by the first turn: the data waits for the second Wake.
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Parked() == 1; }));
  ASSERT_TRUE(peer.Send("data"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.Log(), (std::vector<std::string>{"park", "turn"}));
  wake();
  EXPECT_EQ(peer.Read(4), "woke");
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Log().size() == 4; }));
  EXPECT_EQ(recorder.Log(),
            (std::vector<std::string>{"park", "turn", "turn", "data:data"}));
  EXPECT_EQ(harness.read_timeouts, 0);
  EXPECT_EQ(harness.wrong_thread, 0);
  EXPECT_EQ(harness.disconnects, 0);
}

INSTANTIATE_TEST_SUITE_P(
    From, NetloomParkWake,
    ::testing::Values(WakeCase{"TestThread", WakeCase::kTestThread, false},
                      WakeCase{"IoThread", WakeCase::kIoThread, false},
                      WakeCase{"BeforePark", WakeCase::kBeforePark, false},
                      WakeCase{"TestThreadTls", WakeCase::kTestThread, true},
                      WakeCase{"BeforeParkTls", WakeCase::kBeforePark, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A burst of Wakes from several threads gives the parked channel one turn;
// those that came after it are kept and harm nothing.
TEST(NetloomPark, ManyWakesGiveOneTurn) {
  Harness harness;
  Recorder recorder;
  ParkOnRequest(harness, recorder);
  ASSERT_NE(harness.Start(0, 2), 0);
  Peer peer;
  ASSERT_TRUE(peer.Connect(harness.port(), nullptr));
  ASSERT_TRUE(peer.Send("park"));
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Parked() == 1; }));
  std::shared_ptr<ChannelWaker> waker = recorder.Wakers().at(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) waker->Wake();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(peer.Read(4), "woke");
  // Echoed only once the channel reads again, after its turn.
  ASSERT_TRUE(peer.Send("ping"));
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Log().size() == 3; }));
  EXPECT_EQ(recorder.Log(),
            (std::vector<std::string>{"park", "turn", "data:ping"}));
  EXPECT_EQ(harness.write_completes, 1);
}

// Parked with PauseReading under way and output that must wait for the
// socket: the output drains and the pause ends while parked with no
// callback, and the Wake then gives one turn for all of it.
TEST(NetloomPark, OneTurnStandsForDrainedOutputAndAResumeWhileParked) {
  const std::string payload(4 << 20, 'p');
  Harness harness;
  Recorder recorder;
  ParkOnRequest(harness, recorder);
  auto park = harness.on_receive;
  harness.on_receive = [&](Channel* channel, const char* bytes, int count) {
    const std::string request(bytes, static_cast<size_t>(count));
    if (request != "bulk") return park(channel, bytes, count);
    channel->Write(payload.data(), static_cast<int>(payload.size()));
    channel->PauseReading(0);
    return park(channel, "park", 4);
  };
  ASSERT_NE(harness.Start(0, 1), 0);
  // A small receive buffer, so that the output waits for the socket.
  const int fd = ConnectLoopback(harness.port(), AF_INET, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "bulk"));
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Parked() == 1; }));
  EXPECT_EQ(ReadUpTo(fd, payload.size()), payload);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(harness.write_completes, 0);
  recorder.Wakers().at(0)->Wake();
  EXPECT_EQ(ReadUpTo(fd, 4), "woke");
  ASSERT_TRUE(SendAll(fd, "ping"));
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Log().size() == 3; }));
  EXPECT_EQ(recorder.Log(),
            (std::vector<std::string>{"park", "turn", "data:ping"}));
  EXPECT_EQ(harness.write_completes, 1);
  close(fd);
}

struct HangUpCase {
  const char* name;
  int park_ms;
  bool tls;
  // shutdown(SHUT_WR) instead of close: the peer still reads.
  bool half_close;
};

void PrintTo(const HangUpCase& value, std::ostream* out) { *out << value.name; }

class NetloomParkHangUp : public ::testing::TestWithParam<HangUpCase> {};

// A parked waiter whose peer goes away is closed while still parked, with
// the disconnect callback and no turn, before and after its deadline; the
// host's waker outlives the channel and a Wake on it does nothing.
TEST_P(NetloomParkHangUp, PeerGoneWhileParkedDisconnectsWithoutATurn) {
  const HangUpCase& param = GetParam();
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  Harness harness;
  Recorder recorder;
  ParkOnRequest(harness, recorder);
  auto park = harness.on_receive;
  // What is queued when the peer goes still goes out.
  harness.on_receive = [&](Channel* channel, const char* bytes, int count) {
    channel->Write("waiting", 7);
    return park(channel, bytes, count);
  };
  ASSERT_NE(harness.Start(0, 1, param.tls ? files.cert.c_str() : nullptr,
                          param.tls ? files.key.c_str() : nullptr),
            0);
  const std::string request = "park " + std::to_string(param.park_ms);
  std::shared_ptr<ChannelWaker> waker;
  if (param.half_close) {
    const int fd = ConnectLoopback(harness.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request));
    ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Parked() == 1; }));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadUpTo(fd, 64), "waiting");
    close(fd);
  } else {
    Peer peer;
    ASSERT_TRUE(
        peer.Connect(harness.port(), param.tls ? &files.cert : nullptr));
    ASSERT_TRUE(peer.Send(request));
    ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Parked() == 1; }));
    EXPECT_EQ(peer.Read(7), "waiting");
    peer.Close();
  }
  ASSERT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  waker = recorder.Wakers().at(0);
  waker->Wake();
  // Past the deadline, if there was one: it was dropped with the channel.
  if (param.park_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(param.park_ms));
  }
  waker->Wake();
  harness.Stop();
  waker->Wake();
  EXPECT_EQ(harness.write_completes, 0);
  EXPECT_EQ(recorder.Log(), std::vector<std::string>{"park"});
}

INSTANTIATE_TEST_SUITE_P(
    Peers, NetloomParkHangUp,
    ::testing::Values(HangUpCase{"NoDeadline", -1, false, false},
                      HangUpCase{"BeforeTheDeadline", 300, false, false},
                      HangUpCase{"HalfClose", -1, false, true},
                      HangUpCase{"Tls", -1, true, false},
                      HangUpCase{"TlsBeforeTheDeadline", 300, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// StopServer closes parked channels as it closes the others while Wakes
// keep coming from another thread; no callback runs after it and the
// wakers the host kept stay usable.
TEST(NetloomPark, StopServerWithParkedChannelsAndWakesUnderWay) {
  constexpr int kPeers = 16;
  Harness harness;
  Recorder recorder;
  ParkOnRequest(harness, recorder);
  ASSERT_NE(harness.Start(0, 2), 0);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->Connect(harness.port(), nullptr));
    // Half wait for ever, half for longer than the test runs.
    ASSERT_TRUE(peers.back()->Send(i % 2 ? "park" : "park 60000"));
  }
  ASSERT_TRUE(Harness::WaitFor([&] { return recorder.Parked() == kPeers; }));
  const std::vector<std::shared_ptr<ChannelWaker>> wakers = recorder.Wakers();
  ASSERT_EQ(wakers.size(), size_t{kPeers});
  std::atomic<bool> stop{false};
  std::thread waking([&] {
    while (!stop) {
      for (const auto& waker : wakers) waker->Wake();
      std::this_thread::yield();
    }
  });
  harness.Stop();
  stop = true;
  waking.join();
  EXPECT_EQ(harness.disconnects, kPeers);
  EXPECT_EQ(harness.after_stop, 0);
  for (const auto& waker : wakers) waker->Wake();
}

}  // namespace
}  // namespace netloom_test
