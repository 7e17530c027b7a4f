// StopServer with open connections, restarts, several servers, posted
// tasks, status and idle callbacks.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

bool Echoes(int port, const std::string& text) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = SendAll(fd, text) && ReadUpTo(fd, text.size()) == text;
  close(fd);
  return ok;
}

TEST(NetloomLifecycle, StopServerClosesEveryOpenChannel) {
  constexpr int kClients = 12;
  Harness harness;
  ASSERT_NE(harness.Start(0, 3), 0);
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectLoopback(harness.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "hi"));
    ASSERT_EQ(ReadUpTo(fd, 2), "hi");
    fds.push_back(fd);
  }
  harness.Stop();
  // Every channel got its disconnect before StopServer returned.
  EXPECT_EQ(harness.disconnects, kClients);
  for (int fd : fds) {
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);
  }
  EXPECT_EQ(harness.after_stop, 0);
  // The port is free again.
  EXPECT_LT(ConnectLoopback(harness.port()), 0);
}

// A forked child (a snapshot's) holds copies of every descriptor. A channel
// closed meanwhile must leave the loop's epoll set all the same: events for
// the socket the child still holds must not reach a channel that is gone.
TEST(NetloomLifecycle, ChannelClosedWhileAChildHoldsItsSocketGetsNoEvents) {
  Harness harness;
  std::atomic<pid_t> child{-1};
  std::atomic<bool> forked{false};
  harness.on_receive = [&](Channel* channel, const char* bytes, int count) {
    if (forked.exchange(true)) {
      channel->Write(bytes, count);  // echo, as usual
      return 1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      usleep(500 * 1000);
      _exit(0);
    }
    child = pid;
    return 0;  // close the channel
  };
  ASSERT_NE(harness.Start(0, 1), 0);
  int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "first"));
  ASSERT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  // The socket lives on in the child: this data makes it readable.
  ASSERT_TRUE(SendAll(fd, "after the close"));
  usleep(100 * 1000);
  EXPECT_TRUE(Echoes(harness.port(), "still serving"));
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 2; }));
  close(fd);
  if (child > 0) waitpid(child, nullptr, 0);
}

TEST(NetloomLifecycle, RestartOnTheSamePortAndTwoServersAtOnce) {
  int port;
  {
    Harness first;
    ASSERT_NE(first.Start(), 0);
    port = first.port();
    EXPECT_TRUE(Echoes(port, "one"));
    first.Stop();
    ASSERT_NE(first.StartOn(port), 0);
    EXPECT_TRUE(Echoes(port, "two"));
  }
  Harness both;
  int a = both.StartOn(port);
  ASSERT_NE(a, 0);
  int other = -1;
  int b = 0;
  for (int attempt = 0; attempt < 20 && b == 0; ++attempt) {
    other = FreePort();
    b = Api().StartServer(other, 0, 1, nullptr, nullptr, 0, 0, 1);
  }
  ASSERT_NE(b, 0);
  EXPECT_NE(a, b);
  // The second server has no callbacks yet: it does not accept, so its
  // connection waits in the backlog until they are set.
  int early = ConnectLoopback(other);
  ASSERT_GE(early, 0);
  EXPECT_TRUE(Echoes(port, "three"));
  Api().StopServer(b);
  EXPECT_TRUE(ClosedByServer(early));
  close(early);
  EXPECT_TRUE(Echoes(port, "four"));
  EXPECT_EQ(both.connects, 1 + 1);
}

TEST(NetloomLifecycle, ConnectionInBacklogIsServedOnceCallbacksAreSet) {
  int port = -1;
  int handle = 0;
  for (int attempt = 0; attempt < 20 && handle == 0; ++attempt) {
    port = FreePort();
    handle = Api().StartServer(port, 0, 2, nullptr, nullptr, 0, 0, 1);
  }
  ASSERT_NE(handle, 0);
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "early"));
  Harness harness;
  harness.Register(handle, port);
  EXPECT_EQ(ReadUpTo(fd, 5), "early");
  EXPECT_EQ(harness.connects, 1);
  close(fd);
}

struct TaskProbe {
  std::atomic<int> runs{0};
  std::thread::id thread;
};

void RecordTask(void* arg) {
  auto* probe = static_cast<TaskProbe*>(arg);
  probe->thread = std::this_thread::get_id();
  ++probe->runs;
}

TEST(NetloomLifecycle, PostedTaskRunsOnAnIoThread) {
  Harness harness;
  ASSERT_NE(harness.Start(0, 2), 0);
  ASSERT_TRUE(Echoes(harness.port(), "a"));
  ASSERT_TRUE(Echoes(harness.port(), "b"));  // both loops have served
  TaskProbe probe;
  EXPECT_EQ(Api().PostExternalCommand(harness.handle(), RecordTask, &probe), 1);
  ASSERT_TRUE(Harness::WaitFor([&] { return probe.runs == 1; }));
  EXPECT_EQ(harness.LoopThreads().count(probe.thread), 1u);
  EXPECT_EQ(
      Api().PostExternalCommand(harness.handle() + 1000, RecordTask, &probe),
      0);
}

TEST(NetloomLifecycle, StatusReportsOpenConnectionsAndIdleRuns) {
  Harness harness;
  ASSERT_NE(harness.Start(7, 1), 0);
  int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Harness::WaitFor([&] { return harness.last_open == 1; }));
  EXPECT_EQ(harness.last_max_conn, 7);
  close(fd);
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.last_open == 0; }));
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.idle_calls > 0; }));
}

TEST(NetloomLifecycle, UnknownHandlesAreIgnored) {
  EXPECT_EQ(Api().IsSSLMode(424242), 0);
  Api().StopServer(424242);
  Api().SetIoIdleCallbackFunc(424242, nullptr);
}

}  // namespace
}  // namespace netloom_test
