// The binary-safe reply buffer and the integer reply helper.

#include "resp/reply_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using brindled::FormatIntegerReply;
using brindled::kIntegerReplySize;
using brindled::ReplyBuffer;

namespace {

using namespace std::string_literals;

class ReplyBufferTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so no capacity or reply carries over from
  // one test to the next.
  ReplyBuffer buffer_;
};

TEST_F(ReplyBufferTest, StartsWithTheInitialCapacity) {
  EXPECT_EQ(buffer_.capacity(), 1024u);
  EXPECT_EQ(buffer_.length(), 0u);
}

TEST_F(ReplyBufferTest, EmptyValueGivesEmptyBulk) {
  ASSERT_EQ(buffer_.SetBulk("x", 0), 1);
  EXPECT_EQ(buffer_.view(), "$0\r\n\r\n");
  // A null pointer counts as an empty value whatever length comes with it; the 5 must not lead to
  // a read.
  ASSERT_EQ(buffer_.SetBulk(nullptr, 5), 1);
  EXPECT_EQ(buffer_.view(), "$0\r\n\r\n");
  EXPECT_EQ(buffer_.length(), 6u);
  // The closing zero sits just behind the six counted bytes and is not part of length().
  EXPECT_EQ(buffer_.data()[6], '\0');
}

TEST_F(ReplyBufferTest, BinaryValuePassesUnchanged) {
  // The s suffix keeps all seven bytes; a plain C string would end at the first zero.
  const std::string value = "a\r\n\0b\0\r"s;
  ASSERT_EQ(buffer_.SetBulk(value.data(), value.size()), 1);
  EXPECT_EQ(buffer_.view(), "$7\r\n" + value + "\r\n");
  EXPECT_EQ(buffer_.data()[buffer_.length()], '\0');
}

TEST_F(ReplyBufferTest, ThousandByteValueGrowsOnceAndSmallRepliesKeepIt) {
  const std::string value(1000, 'v');
  ASSERT_EQ(buffer_.SetBulk(value.data(), value.size()), 1);
  // The whole reply takes 1009 bytes and would fit in 1024. Growth is decided by the value size
  // plus a margin, so 1000 bytes already lead to 1536.
  EXPECT_EQ(buffer_.capacity(), 1536u);
  EXPECT_EQ(buffer_.view(), "$1000\r\n" + value + "\r\n");
  ASSERT_EQ(buffer_.SetBulk("ab", 2), 1);
  EXPECT_EQ(buffer_.capacity(), 1536u);
  EXPECT_EQ(buffer_.view(), "$2\r\nab\r\n");
}

TEST_F(ReplyBufferTest, ValueThatFitsWithMarginDoesNotGrow) {
  // These 992 bytes and a margin of 32 make exactly 1024, which still counts as fitting.
  const std::string value(1024 - 32, 'v');
  ASSERT_EQ(buffer_.SetBulk(value.data(), value.size()), 1);
  EXPECT_EQ(buffer_.capacity(), 1024u);
}

struct GrowthCase {
  size_t needed;
  uint32_t capacity;
};

class ReplyBufferGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

// Steps repeat until the need is met, and a need equal to a step stays there: 1536 gives 1536,
// 1537 gives 2304. The reply written before must survive the move.
TEST_P(ReplyBufferGrowthTest, MultipliesByOneAndAHalf) {
  ReplyBuffer buffer;
  ASSERT_EQ(buffer.SetBulk("keep", 4), 1);
  ASSERT_EQ(buffer.Reserve(GetParam().needed), 1);
  EXPECT_EQ(buffer.capacity(), GetParam().capacity);
  EXPECT_EQ(buffer.view(), "$4\r\nkeep\r\n");
}

// 1024 -> 1536 -> 2304 -> 3456 -> 5184.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyBufferGrowthTest,
    ::testing::Values(GrowthCase{100, 1024}, GrowthCase{1024, 1024},
                      GrowthCase{1025, 1536}, GrowthCase{1536, 1536},
                      GrowthCase{1537, 2304}, GrowthCase{3000, 3456},
                      GrowthCase{5000, 5184}));

TEST_F(ReplyBufferTest, GrowthThatCannotHappenLeavesTheReply) {
  ASSERT_EQ(buffer_.SetBulk("keep", 4), 1);
  // The cast comes before the addition, so the sum is made in size_t and does not wrap to 0 in 32
  // bits.
  EXPECT_EQ(buffer_.Reserve(size_t{UINT32_MAX} + 1), 0);
  // Fails on the size alone, before reading any bytes.
  EXPECT_EQ(buffer_.SetBulk("k", size_t{UINT32_MAX}), 0);
  EXPECT_EQ(buffer_.capacity(), 1024u);
  EXPECT_EQ(buffer_.view(), "$4\r\nkeep\r\n");
}

struct IntegerCase {
  int64_t value;
  const char* reply;
};

class IntegerReplyTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerReplyTest, Formats) {
  // The longest reply is the one for INT64_MIN: a colon, 20 characters and CR LF make 23 bytes,
  // and the closing zero needs one more.
  char out[kIntegerReplySize];
  const size_t length = FormatIntegerReply(GetParam().value, out);
  EXPECT_EQ(std::string(out, length), GetParam().reply);
  EXPECT_EQ(out[length], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerReplyTest,
    ::testing::Values(IntegerCase{0, ":0\r\n"}, IntegerCase{1, ":1\r\n"},
                      IntegerCase{-2, ":-2\r\n"},
                      IntegerCase{INT64_MAX, ":9223372036854775807\r\n"},
                      IntegerCase{INT64_MIN, ":-9223372036854775808\r\n"}));

}  // namespace
