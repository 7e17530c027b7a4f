// The group's clock: stamps follow the leader's monotonic time, never go
// down, and a new leader counts on from the last stamp it applied.
#include "group/replicated_clock.h"

#include <gtest/gtest.h>

namespace brindled {
namespace {

TEST(ReplicatedClockTest, LeaderStampsFollowItsMonotonicTime) {
  ReplicatedClock leader;
  leader.BecomeLeader(1000);
  EXPECT_EQ(leader.Stamp(1000), 0u);
  EXPECT_EQ(leader.Stamp(1250), 250u);
  EXPECT_EQ(leader.Stamp(1250), 250u);
  // A read that seems to run back counts as no time.
  EXPECT_EQ(leader.Stamp(1200), 250u);
  EXPECT_EQ(leader.Stamp(1300), 300u);
}

// Follower B applies A's stamps; A is lost at stamp 300; B leads one
// second of its own time later and counts on from 300, not 1300: the time
// without a leader is not counted, so a lock granted at 0 with 500 ms
// lives past its 500 ms on the group's clock, never less.
TEST(ReplicatedClockTest, NewLeaderCountsOnFromTheLastStamp) {
  ReplicatedClock a;
  ReplicatedClock b;
  a.BecomeLeader(50);
  for (int64_t t = 50; t <= 350; t += 100) b.Observe(a.Stamp(t), 9000 + t);
  EXPECT_EQ(b.last(), 300u);
  b.BecomeLeader(10400);
  EXPECT_EQ(b.Stamp(10400), 300u);
  EXPECT_EQ(b.Stamp(10450), 350u);
  // Its own entries, applied once committed, neither move the clock back
  // nor lose the time since they were stamped.
  b.Observe(300, 10460);
  b.Observe(350, 10470);
  EXPECT_EQ(b.last(), 350u);
  EXPECT_EQ(b.Stamp(10480), 380u);
}

}  // namespace
}  // namespace brindled
