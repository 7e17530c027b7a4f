// The cost of framing a request that arrives in small pieces grows with the
// request, not with its square: each piece is scanned from where the last
// one stopped. Measured as the ratio of two sizes, not against a clock.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "net/client_session.h"
#include "tests/net/fake_channel.h"
#include "tests/support/test_services.h"

using brindled::ClientSession;

namespace {

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// A request of `elements` one-byte bulks.
std::string Request(size_t elements) {
  std::string request;
  request.reserve(elements * 7 + 16);
  request.append("*").append(std::to_string(elements)).append("\r\n");
  for (size_t i = 0; i < elements; ++i) request += "$1\r\na\r\n";
  return request;
}

// CPU seconds to take every piece but the last; the last one completes the
// request, which then runs once.
double FramingSeconds(const std::string& request, size_t piece) {
  brindled::testing::TestServices services;
  FakeChannel channel;
  ClientSession session(&channel, services.services());
  const double start = ThreadSeconds();
  size_t at = 0;
  for (; at + piece < request.size(); at += piece) {
    EXPECT_EQ(session.HandleReceive(request.data() + at,
                                    static_cast<uint32_t>(piece)),
              1);
  }
  const double seconds = ThreadSeconds() - start;
  EXPECT_EQ(channel.writes, 0);
  EXPECT_EQ(session.HandleReceive(request.data() + at,
                                  static_cast<uint32_t>(request.size() - at)),
            1);
  EXPECT_EQ(channel.writes, 1);
  return seconds;
}

TEST(FramingCostTest, PiecesOfALargeRequestCostItsSize) {
  constexpr size_t kSmall = 64 * 1024;
  constexpr size_t kPiece = 16 * 1024;
  const std::string small = Request(kSmall);
  const std::string large = Request(kSmall * 8);
  // The best of three of each, so that a busy machine does not decide.
  double smallSeconds = 1e9;
  double largeSeconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    smallSeconds = std::min(smallSeconds, FramingSeconds(small, kPiece));
    largeSeconds = std::min(largeSeconds, FramingSeconds(large, kPiece));
  }
  // Linear is about 8; a rescan from the first byte is about 64.
  const double ratio = largeSeconds / std::max(smallSeconds, 1e-6);
  EXPECT_LT(ratio, 20.0) << "small " << smallSeconds << " s, large "
                         << largeSeconds << " s";
}

}  // namespace
