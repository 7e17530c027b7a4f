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
}

// Nobody reads: pushing never blocks, what does not fit is dropped, and once
// the console is read again every gap is named where it was, with the
// number of lines missing from it.
TEST_F(ConsoleQueueTest, FullConsoleDropsAndCountsThenSaysSo) {
  ConsoleQueue queue(fds_[1]);
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) {
    queue.Push("line " + std::to_string(i) + "\r\n");
  }
  // Read until everything queued is written (the last note with it).
  std::string text;
  char block[4096];
  for (;;) {
    struct pollfd in = {fds_[0], POLLIN, 0};
    if (poll(&in, 1, 200) == 1) {
      const ssize_t n = read(fds_[0], block, sizeof block);
      ASSERT_GT(n, 0);
      text.append(block, static_cast<size_t>(n));
    } else if (queue.Drain(std::chrono::milliseconds(0))) {
      break;
    }
  }
  queue.Push("last\r\n");
  text += ReadUntil("last\r\n");

  // Walk the output: kept lines in order, and before each jump a note
  // that counts exactly the lines skipped.
  int next = 0;
  uint64_t noted = 0;
  uint64_t pendingNote = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << text.substr(at);
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line == "last") {
      EXPECT_EQ(static_cast<uint64_t>(kLines - next), pendingNote);
      next = kLines;
      pendingNote = 0;
      EXPECT_EQ(at, text.size());
      break;
    }
    const std::string kNote = " log lines dropped.";
    if (line.size() > kNote.size() &&
        line.compare(line.size() - kNote.size(), kNote.size(), kNote) == 0) {
      EXPECT_EQ(pendingNote, 0u) << "two notes in a row";
      pendingNote = std::stoull(line.substr(0, line.size() - kNote.size()));
      noted += pendingNote;
      continue;
    }
    ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
    const int number = std::stoi(line.substr(5));
    EXPECT_EQ(static_cast<uint64_t>(number - next), pendingNote)
        << "at line " << number;
    next = number + 1;
    pendingNote = 0;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GT(noted, 0u);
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
}

}  // namespace
