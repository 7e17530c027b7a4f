/*
 * Checks a ring of bytes addressed by absolute position: a position counts the bytes written
 * before it, and a read names the position it starts from. A read answers how many bytes it
 * copied, 0 when nothing has been written from there on, and -1 when bytes from there on are lost.
 * Most tests write through Write, read through ReadAll and compare result and bytes, on a ring of
 * 10 so that a few bytes are enough to wrap it. Bytes can be read back once Allocate has
 * succeeded, while the total of written bytes grows even without storage. The last test shares one
 * ring between writer threads and a reader.
 */
#include "cmdlog/ring_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cmdlog/log_format.h"

using brindled::kRingBufferMinCapacity;
using brindled::kRingBufferSize;
using brindled::RingBuffer;

namespace {

// What ReadFrom answered, with the bytes it copied.
struct ReadResult {
  int result;
  std::string bytes;
};

// Cuts the zeroed buffer to the bytes copied. Both 0 and -1 leave an empty string, so the result
// is kept beside it to tell the two apart.
ReadResult ReadAll(RingBuffer& ring, uint64_t position,
                   uint32_t maxLength = 64) {
  std::string dest(maxLength, '\0');
  const int result = ring.ReadFrom(position, dest.data(), maxLength);
  dest.resize(result > 0 ? static_cast<size_t>(result) : 0);
  return {result, dest};
}

void Write(RingBuffer& ring, const std::string& text) {
  ring.Write(text.data(), text.size());
}

class RingBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ring_.Allocate(10), 1); }
  RingBuffer ring_;
};

TEST_F(RingBufferTest, SmallCapacitiesAreRaisedToTen) {
  for (uint32_t asked : {0u, 1u, 4u, 9u}) {
    RingBuffer ring;
    ASSERT_EQ(ring.Allocate(asked), 1);
    EXPECT_EQ(ring.capacity(), kRingBufferMinCapacity) << asked;
  }
  RingBuffer ring;
  ASSERT_EQ(ring.Allocate(kRingBufferSize), 1);
  EXPECT_EQ(ring.capacity(), kRingBufferSize);
}

TEST_F(RingBufferTest, ReadFromAtTheBoundaries) {
  // Each character is the hex digit of its own position, so a read shows where it began. The
  // oldest position still held is 16 - 10 = 6.
  Write(ring_, "0123456789ABCDEF");  // 16 bytes into a ring of 10
  ASSERT_EQ(ring_.totalWritten(), 16u);
  struct Case {
    uint64_t position;
    int result;
    std::string bytes;
  };
  const Case cases[] = {
      {16, 0, ""},            // nothing written from here on
      {17, 0, ""},            // beyond the end
      {15, 1, "F"},           // the newest byte
      {6, 10, "6789ABCDEF"},  // exactly a capacity back: all, oldest first
      {5, -1, ""},            // one byte more than the ring holds
      {0, -1, ""},
  };
  for (const Case& c : cases) {
    const ReadResult read = ReadAll(ring_, c.position);
    EXPECT_EQ(read.result, c.result) << "position " << c.position;
    EXPECT_EQ(read.bytes, c.bytes) << "position " << c.position;
  }
}

TEST_F(RingBufferTest, ReadFromStopsAtMaxLength) {
  Write(ring_, "0123456789ABCDEF");
  // Nine bytes are there from position 7 on; the limit keeps the oldest four, at positions 7 to
  // 10, so a reader can go on from 11.
  const ReadResult read = ReadAll(ring_, 7, 4);
  EXPECT_EQ(read.result, 4);
  EXPECT_EQ(read.bytes, "789A");
}

TEST_F(RingBufferTest, PartlyFilledRingReadsFromTheStart) {
  Write(ring_, "abcd");
  EXPECT_EQ(ReadAll(ring_, 0).bytes, "abcd");
  EXPECT_EQ(ReadAll(ring_, 2).bytes, "cd");
}

TEST_F(RingBufferTest, WrapKeepsTheNewestBytesWhateverTheWriteSizes) {
  // The sizes cross the end of the ring in different ways: {3, 3, 3, 3} splits its last write over
  // the end, {9, 1, 1} meets the end exactly before wrapping, {25} is longer than the ring, and
  // {4, 12, 5} brings such a write when the ring is already partly filled.
  const std::vector<std::vector<size_t>> patterns = {
      {3, 3, 3, 3},
      {7, 7},
      {10},
      {10, 10},
      {25},
      {9, 1, 1},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {4, 12, 5}};
  for (const std::vector<size_t>& sizes : patterns) {
    RingBuffer ring;
    ASSERT_EQ(ring.Allocate(10), 1);
    std::string all;
    for (size_t size : sizes) {
      std::string chunk;
      for (size_t i = 0; i < size; ++i) {
        // The letter follows from the byte's absolute position, so the ten bytes held all differ
        // and a shifted or swapped one shows.
        chunk += static_cast<char>('a' + (all.size() + i) % 26);
      }
      Write(ring, chunk);
      all += chunk;
    }
    // For {25}, 10 bytes are held and the read starts at 25 - 10 = 15, which expects "pqrstuvwxy".
    const size_t held = std::min<size_t>(all.size(), 10);
    const ReadResult read = ReadAll(ring, all.size() - held);
    EXPECT_EQ(read.result, static_cast<int>(held)) << all;
    EXPECT_EQ(read.bytes, all.substr(all.size() - held)) << all;
    EXPECT_EQ(ring.totalWritten(), all.size());
  }
}

TEST_F(RingBufferTest, MissingBytesAreIgnored) {
  ring_.Write(nullptr, 5);
  ring_.Write("abc", 0);
  EXPECT_EQ(ring_.totalWritten(), 0u);
  EXPECT_EQ(ReadAll(ring_, 0).result, 0);
}

TEST_F(RingBufferTest, ReallocatingKeepsTheCountButNotTheBytes) {
  Write(ring_, "abcdef");
  ASSERT_EQ(ring_.Allocate(20), 1);
  EXPECT_EQ(ring_.totalWritten(), 6u);
  EXPECT_EQ(ReadAll(ring_, 6).result, 0);
  // The old bytes are gone, not zeros.
  EXPECT_EQ(ReadAll(ring_, 3).result, -1);
  Write(ring_, "XYZ");
  EXPECT_EQ(ReadAll(ring_, 6).bytes, "XYZ");
  // Only 9 bytes were counted and the ring holds 20, so capacity alone would allow position 5. The
  // ring also has to know that its present storage begins at position 6.
  EXPECT_EQ(ReadAll(ring_, 5).result, -1);
}

// An allocation that failed (or never ran) leaves no storage. Writes store
// nothing but are still counted, so a reader asking for bytes written since
// then hears that they are lost rather than that there were none.
TEST(RingBufferWithoutStorageTest, WritesAreCountedAndReportedLost) {
  RingBuffer ring;
  EXPECT_EQ(ring.capacity(), 0u);
  EXPECT_EQ(ReadAll(ring, 0).result, 0);
  Write(ring, "SET k v");
  EXPECT_EQ(ring.totalWritten(), 7u);
  EXPECT_EQ(ReadAll(ring, 0).result, -1);
  EXPECT_EQ(ReadAll(ring, 7).result, 0);

  ASSERT_EQ(ring.Allocate(10), 1);
  Write(ring, "abc");
  EXPECT_EQ(ReadAll(ring, 7).bytes, "abc");
  EXPECT_EQ(ReadAll(ring, 0).result, -1);
}

// Writers on several threads: totals add up and every record stays whole.
TEST(RingBufferThreadsTest, ConcurrentWritersKeepTotalsAndRecords) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  constexpr size_t kRecordSize = 16;
  RingBuffer ring;
  // The read from position 0 at the end needs every byte still held: 8 * 2000 * 16 = 256000 bytes
  // must fit without wrapping.
  ASSERT_EQ(ring.Allocate(kRingBufferSize), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ring, t] {
      const std::string record(kRecordSize, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        ring.Write(record.data(), record.size());
      }
    });
  }
  // A reader alongside, as the console would be.
  threads.emplace_back([&ring] {
    std::string dest(4096, '\0');
    for (int i = 0; i < 200; ++i) {
      const uint64_t total = ring.totalWritten();
      // Stays within the last 4096 bytes; the comparison keeps the unsigned subtraction from
      // wrapping while fewer are written. As nothing is overwritten in this test, -1 would be an
      // error here.
      const uint64_t from = total > dest.size() ? total - dest.size() : 0;
      EXPECT_GE(ring.ReadFrom(from, dest.data(), 4096), 0);
    }
  });
  for (std::thread& thread : threads) thread.join();

  const size_t total = kThreads * kRecords * kRecordSize;
  ASSERT_EQ(ring.totalWritten(), total);
  std::string all(total, '\0');
  ASSERT_EQ(ring.ReadFrom(0, all.data(), static_cast<uint32_t>(total)),
            static_cast<int>(total));
  int counts[kThreads] = {};
  for (size_t at = 0; at < total; at += kRecordSize) {
    const std::string record = all.substr(at, kRecordSize);
    // All writes have the same size, so each stride of 16 is one record. Two letters in one stride
    // would mean that two writes were interleaved.
    ASSERT_EQ(record, std::string(kRecordSize, record[0])) << "at " << at;
    ++counts[record[0] - 'a'];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kRecords) << t;
}

}  // namespace
