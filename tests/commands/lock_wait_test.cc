// LOCK ... WAIT through executors that each have a place in the lines, as
// connections have: who is woken by what, in which order the line is
// served, and how a wait ends without a grant. The session's part (parking
// the channel, running the LOCK again) is played by the test.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "commands/lock_waiters.h"
#include "tests/commands/executor_fixture.h"

using brindled::CommandExecutor;
using brindled::NowMs;

namespace commands_test {
namespace {

// A connection: an executor with a waiter that counts its wakes.
struct Client {
  Client()
      : waiter(&Services().lockWaiters,
               [this] { wakes.fetch_add(1, std::memory_order_relaxed); }) {
    executor.SetLockWaiter(&waiter);
  }
  std::string Run(const Words& words) {
    last = words;
    return brindled::testing::ExecuteAuthenticated(executor,
                                                   *MakeRequest(words));
  }
  // What the session does once woken or due: the LOCK runs again.
  std::string Retry() { return Run(last); }

  CommandExecutor executor{Services().services()};
  std::atomic<int> wakes{0};
  brindled::LockWaiters::Waiter waiter;
  Words last;
};

class LockWaitTest : public ExecutorTest {
 protected:
  brindled::LockWaiters& lines() { return Services().lockWaiters; }
};

TEST_F(LockWaitTest, LineIsServedInOrderOneWakePerRelease) {
  Client a, b, c, d;
  ASSERT_EQ(a.Run({"LOCK", "k", "a"}), "+OK\r\n");
  b.Run({"LOCK", "k", "b", "WAIT", "0"});
  c.Run({"LOCK", "k", "c", "WAIT", "0", "FENCE"});
  ASSERT_TRUE(b.executor.parked());
  ASSERT_TRUE(c.executor.parked());
  EXPECT_EQ(b.executor.parkUntil(), -1) << "no expiry, no limit";
  EXPECT_EQ(lines().count(), 2);
  EXPECT_EQ(a.Run({"LOCKINFO", "k"}).substr(0, 11), "*4\r\n$1\r\na\r\n");
  EXPECT_NE(a.Run({"LOCKINFO", "k"}).find(":2\r\n"), std::string::npos);

  ASSERT_EQ(a.Run({"UNLOCK", "k", "a"}), ":1\r\n");
  EXPECT_EQ(b.wakes.load(), 1);
  EXPECT_EQ(c.wakes.load(), 0) << "one wake per release, the first's";
  // Free, but the first waiter's to take: nobody jumps the line.
  EXPECT_EQ(d.Run({"LOCK", "k", "d"}), "$-1\r\n");
  EXPECT_TRUE(b.executor.DueToRetry(NowMs()));
  EXPECT_EQ(b.Retry(), "+OK\r\n");
  EXPECT_FALSE(b.executor.parked());
  // The next is first now; b's lock never expires, so it waits on.
  EXPECT_EQ(c.wakes.load(), 0);
  EXPECT_EQ(b.Run({"UNLOCK", "k", "b"}), ":1\r\n");
  EXPECT_EQ(c.wakes.load(), 1);
  const std::string granted = c.Retry();
  EXPECT_EQ(granted.front(), ':') << granted;
  EXPECT_EQ(lines().count(), 0);
}

// The waiter that becomes first after a grant is woken only when the new
// holder's lock expires before it would try again by itself: it must then
// wake at that expiry.
TEST_F(LockWaitTest, NextIsWokenWhenTheNewLockExpiresFirst) {
  struct Case {
    const char* lockFor;  // the grant's PX
    const char* waitFor;  // the next waiter's WAIT
    int wakes;
  };
  const Case cases[] = {
      {"60000", "1000", 0}, {"1000", "60000", 1}, {"1000", "0", 1}};
  for (const Case& c : cases) {
    Client holder, first, next;
    ASSERT_EQ(holder.Run({"LOCK", "k", "h"}), "+OK\r\n");
    first.Run({"LOCK", "k", "f", "PX", c.lockFor, "WAIT", "0"});
    next.Run({"LOCK", "k", "n", "WAIT", c.waitFor});
    ASSERT_EQ(holder.Run({"UNLOCK", "k", "h"}), ":1\r\n");
    ASSERT_EQ(first.Retry(), "+OK\r\n");
    EXPECT_EQ(next.wakes.load(), c.wakes) << c.lockFor << " " << c.waitFor;
    if (c.wakes == 1) {
      next.Retry();
      ASSERT_TRUE(next.executor.parked());
      EXPECT_GT(next.executor.parkUntil(), NowMs() + 900);
      EXPECT_LE(next.executor.parkUntil(), NowMs() + 1001);
    }
    holder.Run({"DEL", "k"});
  }
}

// DEL, SET, a flush: each is a release for the line; a write that leaves
// the key held sends the first back to wait.
TEST_F(LockWaitTest, EveryChangeOfTheKeyWakesTheFirst) {
  const Words releases[] = {
      {"DEL", "k"}, {"FLUSHDB"}, {"FLUSHALL"}, {"SET", "k", "v"}};
  for (const Words& release : releases) {
    Client holder, waiter;
    ASSERT_EQ(holder.Run({"LOCK", "k", "h"}), "+OK\r\n");
    waiter.Run({"LOCK", "k", "w", "WAIT", "0"});
    ASSERT_TRUE(waiter.executor.parked());
    holder.Run(release);
    EXPECT_EQ(waiter.wakes.load(), 1) << Encoded(release);
    const std::string reply = waiter.Retry();
    if (release[0] == "SET") {
      EXPECT_TRUE(waiter.executor.parked()) << "still held, by the value";
      holder.Run({"DEL", "k"});
      ASSERT_EQ(waiter.Retry(), "+OK\r\n");
    } else {
      EXPECT_EQ(reply, "+OK\r\n") << Encoded(release);
    }
    holder.Run({"DEL", "k"});
  }
  EXPECT_EQ(lines().count(), 0);
}

// The first waiter is due the millisecond after the lock expires; the
// others only when their wait ends, which answers nil.
TEST_F(LockWaitTest, ExpiryAndTimeOut) {
  Client holder, first, second;
  const int64_t before = NowMs();
  ASSERT_EQ(holder.Run({"LOCK", "k", "h", "PX", "40"}), "+OK\r\n");
  first.Run({"LOCK", "k", "f", "WAIT", "10000"});
  second.Run({"LOCK", "k", "s", "WAIT", "20"});
  ASSERT_TRUE(first.executor.parked());
  ASSERT_TRUE(second.executor.parked());
  EXPECT_GE(first.executor.parkUntil(), before + 41);
  EXPECT_LE(first.executor.parkUntil(), NowMs() + 41);
  EXPECT_GE(second.executor.parkUntil(), before + 20);
  EXPECT_LE(second.executor.parkUntil(), NowMs() + 20);

  const int64_t timeouts = lines().waitTimeouts.load();
  const int64_t takeOvers = lines().takeOvers.load();
  while (NowMs() < second.executor.parkUntil()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(second.executor.DueToRetry(NowMs()));
  EXPECT_EQ(second.Retry(), "$-1\r\n");
  EXPECT_FALSE(second.executor.parked());
  EXPECT_EQ(lines().waitTimeouts.load(), timeouts + 1);

  while (NowMs() < first.executor.parkUntil()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(first.Retry(), "+OK\r\n");
  EXPECT_EQ(lines().takeOvers.load(), takeOvers + 1);
  EXPECT_EQ(lines().count(), 0);
}

// A wait longer than any clock reaches has no end, like WAIT 0.
TEST_F(LockWaitTest, LongestWaitHasNoEnd) {
  Client holder, waiter;
  ASSERT_EQ(holder.Run({"LOCK", "k", "h"}), "+OK\r\n");
  waiter.Run({"LOCK", "k", "w", "WAIT", "9223372036854775807"});
  ASSERT_TRUE(waiter.executor.parked());
  EXPECT_EQ(waiter.executor.parkUntil(), -1);
  EXPECT_FALSE(waiter.executor.DueToRetry(NowMs()));
}

// A connection that goes while first in line hands the turn on.
TEST_F(LockWaitTest, LeavingFirstWakesTheNext) {
  Client holder, next;
  ASSERT_EQ(holder.Run({"LOCK", "k", "h"}), "+OK\r\n");
  auto gone = std::make_unique<Client>();
  gone->Run({"LOCK", "k", "g", "WAIT", "0"});
  next.Run({"LOCK", "k", "n", "WAIT", "0"});
  ASSERT_EQ(lines().count(), 2);
  ASSERT_EQ(holder.Run({"UNLOCK", "k", "h"}), ":1\r\n");
  EXPECT_EQ(gone->wakes.load(), 1);
  gone.reset();
  EXPECT_EQ(next.wakes.load(), 1);
  EXPECT_EQ(next.Retry(), "+OK\r\n");
  EXPECT_EQ(lines().count(), 0);
  EXPECT_EQ(lines().memory(), 0);
}

}  // namespace
}  // namespace commands_test
