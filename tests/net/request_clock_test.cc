/*
 * Feeds RequestClock made-up receive times and payload sizes, so deadlines are checked without
 * waiting. The table compares only the result of each case's last receive; a separate test covers
 * what Stop reports.
 */
#include "net/request_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using brindled::RequestClock;

namespace {

// Receives of one connection with TimeOutRecv=3: each ends inside a request
// (with framed, after the one before was framed whole), and the last one's
// time left.
struct Receive {
  int64_t atMs;
  size_t payload;
  bool framed = false;
};

struct ClockCase {
  std::string name;
  std::vector<Receive> receives;
  int64_t remaining;
};

class RequestClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(RequestClockTest, TimeLeftAfterTheLastReceive) {
  const ClockCase& c = GetParam();
  RequestClock clock(3);
  ASSERT_TRUE(clock.enabled());
  int64_t left = -1;
  for (const Receive& receive : c.receives) {
    if (receive.framed) clock.RequestFramed();
    left = clock.Remaining(receive.atMs, receive.payload);
  }
  EXPECT_EQ(left, c.remaining);
  EXPECT_TRUE(clock.running());
  EXPECT_TRUE(clock.Stop());
  EXPECT_FALSE(clock.running());
}

// The expected values fit 3000 ms plus 1000 ms per 1024 payload bytes, less the time since the
// request's first receive, kept within 0 to 3000. So 2048 bytes at 2500 ms leave 3000 + 2000 -
// 2500 = 2500, while 512 bytes at 4000 ms give -500, hence 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestClockTest,
    ::testing::Values(
        ClockCase{"FirstByteGetsTheWholeTimeOut", {{5000, 0}}, 3000},
        ClockCase{
            "HeaderDripFallsBehind", {{0, 0}, {1000, 0}, {2000, 0}}, 1000},
        ClockCase{"HeaderDripIsLate", {{0, 0}, {3500, 0}}, 0},
        ClockCase{"PayloadBuysASecondPerKiB", {{0, 0}, {2500, 2048}}, 2500},
        ClockCase{
            "SilenceStillBoundsAFastValue", {{0, 0}, {1000, 65536}}, 3000},
        ClockCase{"BelowTheFloorIsLate", {{0, 0}, {4000, 512}}, 0},
        ClockCase{"AFramedRequestStartsAFreshClock",
                  {{0, 0}, {5000, 0, true}},
                  3000}),
    [](const auto& info) { return info.param.name; });

TEST(RequestClock, StopTellsWhetherADeadlineWasHandedOn) {
  EXPECT_FALSE(RequestClock(0).enabled());
  RequestClock clock(1);
  EXPECT_FALSE(clock.Stop());
  (void)clock.Remaining(0, 0);
  // Framing stops the clock but keeps the fact that Remaining gave out a deadline, so the first
  // Stop still returns true and the next one false.
  clock.RequestFramed();
  EXPECT_FALSE(clock.running());
  EXPECT_TRUE(clock.Stop());
  EXPECT_FALSE(clock.Stop());
}

}  // namespace
