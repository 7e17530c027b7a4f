/*
 * Checks that the bytes held by ReceiveBuffer start at data() and end in a zero byte, both after
 * Append has enlarged the storage and after Consume has removed bytes from the front.
 */
#include "net/receive_buffer.h"

#include <gtest/gtest.h>

#include <string>

using brindled::ReceiveBuffer;

namespace {

TEST(ReceiveBufferTest, GrowsByHalvesAndKeepsTrailingZero) {
  ReceiveBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 8192u);
  // Exactly the capacity: the zero byte needs one more, so it grows first.
  const std::string block(8192, 'x');
  ASSERT_TRUE(buffer.Append(block.data(), 8192));
  EXPECT_EQ(buffer.capacity(), 12288u);
  EXPECT_EQ(buffer.length(), 8192u);
  EXPECT_EQ(buffer.data()[8192], '\0');
  // 28193 bytes take three steps: 18432, 27648, then 41472.
  const std::string more(20000, 'y');
  ASSERT_TRUE(buffer.Append(more.data(), 20000));
  EXPECT_EQ(buffer.capacity(), 41472u);
  EXPECT_EQ(buffer.data()[28192], '\0');
  EXPECT_TRUE(buffer.Append(nullptr, 0));
  EXPECT_EQ(buffer.length(), 28192u);
}

TEST(ReceiveBufferTest, ConsumeMovesRestToFront) {
  ReceiveBuffer buffer;
  ASSERT_TRUE(buffer.Append("abcdef", 6));
  buffer.Consume(0);
  EXPECT_EQ(buffer.length(), 6u);
  buffer.Consume(2);
  EXPECT_STREQ(buffer.data(), "cdef");
  // Asking for more than the 4 bytes left empties the buffer rather than wrapping the unsigned
  // length, and the zero byte moves to index 0.
  buffer.Consume(100);
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_EQ(buffer.data()[0], '\0');
}

}  // namespace
