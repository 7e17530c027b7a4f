#include "app/console_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using brindled::ConsoleQueue;

// A pipe whose write end the queue writes to.
class ConsoleQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // One page: the console fills after a few dozen lines.
    ASSERT_GT(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // Reads until text ends with `end`, or nothing comes for five seconds.
  std::string ReadUntil(const std::string& end) {
    std::string text;
    char block[4096];
    while (text.size() < end.size() ||
           text.compare(text.size() - end.size(), end.size(), end) != 0) {
      struct pollfd in = {fds_[0], POLLIN, 0};
      if (poll(&in, 1, 5000) != 1) break;
      const ssize_t n = read(fds_[0], block, sizeof block);
      if (n <= 0) break;
      text.append(block, static_cast<size_t>(n));
    }
    return text;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(ConsoleQueueTest, WritesAtOnceWhileTheConsoleTakesIt) {
  ConsoleQueue queue(fds_[1]);
  queue.Push("one\r\n");
  queue.PushWaiting("two\r\n");
  EXPECT_EQ(ReadUntil("two\r\n"), "one\r\ntwo\r\n");
  EXPECT_EQ(queue.dropped(), 0u);
}

// Nobody reads: pushing never blocks, what does not fit is dropped, and once
// the console is read again the gap is named where it was.
TEST_F(ConsoleQueueTest, FullConsoleDropsAndCountsThenSaysSo) {
  ConsoleQueue queue(fds_[1]);
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) {
    queue.Push("line " + std::to_string(i) + "\r\n");
  }
  const uint64_t dropped = queue.dropped();
  EXPECT_GT(dropped, 0u);
  const std::string note = std::to_string(dropped) + " log lines dropped.\r\n";
  std::string text = ReadUntil(note);
  ASSERT_GE(text.size(), note.size()) << text;
  ASSERT_EQ(text.compare(text.size() - note.size(), note.size(), note), 0)
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  // Before the note: the first lines, whole and in order, none missing.
  std::string expected;
  const int kept = kLines - static_cast<int>(dropped);
  for (int i = 0; i < kept; ++i) {
    expected += "line " + std::to_string(i) + "\r\n";
  }
  EXPECT_EQ(text.substr(0, text.size() - note.size()), expected);
  queue.Push("after\r\n");
  EXPECT_EQ(ReadUntil("after\r\n"), "after\r\n");
  EXPECT_TRUE(queue.Drain(std::chrono::milliseconds(5000)));
}

TEST_F(ConsoleQueueTest, DrainGivesUpOnAConsoleNobodyReads) {
  ConsoleQueue queue(fds_[1]);
  for (int i = 0; i < 200; ++i) queue.Push(std::string(100, 'x') + "\r\n");
  EXPECT_FALSE(queue.Drain(std::chrono::milliseconds(100)));
  // Read everything, so that the writer finishes before the destructor.
  const size_t total = 200 * 102;
  std::string rest;
  char block[4096];
  while (rest.size() < total) {
    struct pollfd in = {fds_[0], POLLIN, 0};
    if (poll(&in, 1, 5000) != 1) break;
    const ssize_t n = read(fds_[0], block, sizeof block);
    if (n <= 0) break;
    rest.append(block, static_cast<size_t>(n));
  }
  EXPECT_EQ(rest.size(), total);
  EXPECT_TRUE(queue.Drain(std::chrono::milliseconds(5000)));
  EXPECT_EQ(queue.dropped(), 0u);
}

}  // namespace
