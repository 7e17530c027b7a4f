/*
 * Checks the lines that AppContext logs to a file and to standard output by cutting them back into
 * time, thread and message. A line starts with a prefix of 31 characters: "[", 19 of local time,
 * "]", 8 hex digits of thread id and ": ". SplitLogLine enforces that shape, and nearly all the
 * tests read their output through it. File tests share a fixture that points a context at a
 * temporary directory, while console tests capture standard output around the calls. The threaded
 * tests give each thread its own letter and length, so mixed lines show up.
 */
#include "app/log_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "tests/support/temp_dir.h"

namespace {

using brindled::AppContext;
using brindled::CallerThreadId;
using brindled::LocalTimeText;
using brindled::testing::TempDir;

// A log line cut into its parts: "[" time "]" thread ": " message.
struct LogLineParts {
  std::string time;
  std::string thread;
  // All that follows the prefix, with the line end if the caller did not cut it off, and with
  // later output if the input holds more than one line.
  std::string message;
};

// True if text has the local-time shape "dddd-dd-dd dd:dd:dd" with months,
// days, hours, minutes and seconds in range.
bool IsTimeText(std::string_view t) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  // The array also holds the closing zero byte, so 1 is taken off to give 19. The fixed offsets
  // used below rely on this length.
  if (t.size() != sizeof(kShape) - 1) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool digit = t[i] >= '0' && t[i] <= '9';
    // A 'd' in the shape asks for a digit; any other character must match itself.
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  // Reads two digits as a number: '0' and '9' at offset 8 give day 9. The loop above has already
  // proved that both are digits.
  auto field = [t](size_t at) {
    return (t[at] - '0') * 10 + (t[at + 1] - '0');
  };
  // Offsets 5, 8, 11, 14 and 17 are month, day, hour, minute and second. The day is not held
  // against the month, so February 31 passes, and second 60 leaves room for a leap second.
  return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 &&
         field(11) <= 23 && field(14) <= 59 && field(17) <= 60;
}

// Splits one log line; false if it does not have the log-line shape.
bool SplitLogLine(std::string_view line, LogLineParts* parts) {
  // The sum is the 31 characters of the prefix, so an empty message is accepted. The length is
  // tested first because line[20] and the cuts below need it.
  if (line.size() < 1 + 19 + 1 + 8 + 2 || line[0] != '[' || line[20] != ']')
    return false;
  if (!IsTimeText(line.substr(1, 19))) return false;
  std::string_view thread = line.substr(21, 8);
  for (char c : thread) {
    // Upper-case hex digits are refused, in line with what Hex8 produces.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (line.substr(29, 2) != ": ") return false;
  // Parts are filled only after every check has passed, so a refused line leaves them untouched.
  // The text is copied, which lets callers pass a temporary string.
  parts->time = line.substr(1, 19);
  parts->thread = thread;
  parts->message = line.substr(31);
  return true;
}

// Pads with zeros to the fixed width of the thread field: 4711 gives "00001267".
std::string Hex8(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%08x", value);
  return text;
}

// Only "\r\n" ends a line. A closing line end adds no empty entry, and a last piece without one is
// kept: "a\r\nb" gives "a" and "b", and so does "a\r\nb\r\n".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A context whose log file lives in a temporary directory.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override { context_.logPath = dir_.File("brindled.log"); }

  // Declared before the context so that it is destroyed after it.
  TempDir dir_;
  AppContext context_;
};

TEST(LogLineTest, LocalTimeTextShape) {
  EXPECT_TRUE(IsTimeText(LocalTimeText())) << LocalTimeText();
  EXPECT_EQ(AppContext::LocalTimeText().size(), 19u);
}

TEST(LogLineTest, CallerThreadIdIsKernelId) {
  EXPECT_EQ(CallerThreadId(), static_cast<uint32_t>(gettid()));
  uint32_t other = 0, kernel = 0;
  // The id is taken on a second thread as well, to show that it belongs to the calling thread and
  // not to the process. The join comes before the comparison, so both values are complete when
  // read.
  std::thread([&] {
    other = CallerThreadId();
    kernel = static_cast<uint32_t>(gettid());
  }).join();
  EXPECT_EQ(other, kernel);
  EXPECT_NE(other, CallerThreadId());
}

TEST_F(LogFileTest, LineFormat) {
  context_.LogFile("Client(%s:%d) disconnected.\r\n", "10.0.0.5", 4711);
  std::string text = dir_.Read("brindled.log");
  LogLineParts parts;
  ASSERT_TRUE(SplitLogLine(text, &parts)) << text;
  EXPECT_EQ(parts.thread, Hex8(static_cast<uint32_t>(gettid())));
  EXPECT_EQ(parts.message, "Client(10.0.0.5:4711) disconnected.\r\n");
}

TEST_F(LogFileTest, NothingAddedAfterMessage) {
  context_.LogFile("no line end");
  // An empty message still writes its prefix, so the file holds 31 + 11 + 31 = 73 characters.
  context_.LogFile("%s", "");
  std::string text = dir_.Read("brindled.log");
  // Two lines with no separator: the first is the prefix and its message.
  constexpr size_t kPrefix = 31;
  const std::string first = "no line end";
  ASSERT_EQ(text.size(), 2 * kPrefix + first.size()) << text;
  LogLineParts parts;
  ASSERT_TRUE(SplitLogLine(text.substr(0, kPrefix + first.size()), &parts));
  EXPECT_EQ(parts.message, first);
  ASSERT_TRUE(SplitLogLine(text.substr(kPrefix + first.size()), &parts));
  EXPECT_EQ(parts.message, "");
}

// The formatted text has 602 characters and the first 511 stay. The cut takes the line end too, so
// it is not added back.
TEST_F(LogFileTest, MessageCutAfter511Characters) {
  std::string longText(600, 'x');
  context_.LogFile("%s\r\n", longText.c_str());
  std::string text = dir_.Read("brindled.log");
  LogLineParts parts;
  ASSERT_TRUE(SplitLogLine(text, &parts));
  EXPECT_EQ(parts.message, std::string(511, 'x'));
}

// The other side of the limit: 509 characters and the two of the line end make exactly 511, and
// nothing is lost.
TEST_F(LogFileTest, MessageOf511Kept) {
  std::string text509(509, 'y');
  context_.LogFile("%s\r\n", text509.c_str());
  LogLineParts parts;
  ASSERT_TRUE(SplitLogLine(dir_.Read("brindled.log"), &parts));
  EXPECT_EQ(parts.message, text509 + "\r\n");
}

TEST_F(LogFileTest, AppendsToExistingFile) {
  dir_.Write("brindled.log", "earlier\r\n");
  context_.LogFile("Backup finished.\r\n");
  std::vector<std::string> lines = SplitLines(dir_.Read("brindled.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  LogLineParts parts;
  ASSERT_TRUE(SplitLogLine(lines[1], &parts));
  EXPECT_EQ(parts.message, "Backup finished.");
}

// A file handle kept from the first call would go on writing to the removed file, and the second
// line would never appear under the path.
TEST_F(LogFileTest, DeletedFileIsCreatedAgain) {
  context_.LogFile("Begin backup......\r\n");
  ASSERT_TRUE(std::filesystem::remove(context_.logPath));
  context_.LogFile("Backup failed.\r\n");
  std::vector<std::string> lines = SplitLines(dir_.Read("brindled.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": Backup failed."), std::string::npos);
}

// Two ways in which the open fails: a parent directory that does not exist, which must not be
// created, and a path that is itself a directory. The call returns without a result in both.
TEST_F(LogFileTest, UnopenableFileDropsLineSilently) {
  context_.logPath = dir_.File("missing/brindled.log");
  context_.LogFile("Read timeout(%s:%d)\r\n", "127.0.0.1", 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));

  std::filesystem::create_directory(dir_.File("adir"));
  context_.logPath = dir_.File("adir");
  context_.LogFile("Write timeout(%s:%d)\r\n", "127.0.0.1", 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("adir")));
}

TEST_F(LogFileTest, SwitchOffWritesNothing) {
  context_.fileLogOn = 0;
  context_.LogFile("Write buffer overflow.\r\n");
  // With the switch at 0 the file is not even created.
  EXPECT_FALSE(std::filesystem::exists(context_.logPath));
}

TEST_F(LogFileTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock; the
  // elements are read only after the joins.
  std::vector<uint32_t> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ids] {
      ids[t] = CallerThreadId();
      // Lengths differ per thread so that a torn line cannot look whole.
      std::string body(static_cast<size_t>(40 + 50 * t),
                       static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        context_.LogFile("%d %d %s\r\n", t, i, body.c_str());
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<std::string> lines = SplitLines(dir_.Read("brindled.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // A thread's entry starts at 0 on first use and then holds the index expected next from it.
  std::map<int, int> nextIndex;
  for (const std::string& line : lines) {
    LogLineParts parts;
    ASSERT_TRUE(SplitLogLine(line, &parts)) << line;
    std::istringstream message(parts.message);
    // An empty message leaves t at -1, and the range checks below stop the test before t is used
    // as an index.
    int t = -1, i = -1;
    std::string body;
    message >> t >> i >> body;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(parts.thread, Hex8(ids[t]));
    EXPECT_EQ(body, std::string(static_cast<size_t>(40 + 50 * t),
                                static_cast<char>('a' + t)));
    // Each thread's lines arrive in the order it wrote them.
    EXPECT_EQ(i, nextIndex[t]++);
  }
}

TEST(LogConsoleTest, LineOnStandardOutput) {
  AppContext context;
  // Capture must begin before the call and ends when the text is fetched. Until then nothing the
  // test prints reaches the terminal.
  testing::internal::CaptureStdout();
  context.LogConsole("Client(%s:%d) connected......\r\n", "127.0.0.1", 5000);
  std::string out = testing::internal::GetCapturedStdout();
  LogLineParts parts;
  ASSERT_TRUE(SplitLogLine(out, &parts)) << out;
  EXPECT_EQ(parts.thread, Hex8(static_cast<uint32_t>(gettid())));
  EXPECT_EQ(parts.message, "Client(127.0.0.1:5000) connected......\r\n");
}

TEST(LogConsoleTest, SwitchOffPrintsNothing) {
  AppContext context;
  context.consoleLogOn = 0;
  testing::internal::CaptureStdout();
  context.LogConsole("Client(%s:%d) connected......\r\n", "127.0.0.1", 5000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LogConsoleTest, PlainMessagesAndLinesKeepCallOrder) {
  AppContext context;
  // Far beyond the 511 characters at which a log line is cut, to show that PrintConsole has no
  // such limit.
  std::string longName(2000, 'n');
  testing::internal::CaptureStdout();
  AppContext::PrintConsole("Brindled start at port %d......\r\n", 6378);
  context.LogConsole("line\r\n");
  AppContext::PrintConsoleText(">>");
  AppContext::PrintConsole("%s", longName.c_str());
  // This text is no format: the "%d" must come out as it stands.
  AppContext::PrintConsoleText("%d\r\n");
  std::string out = testing::internal::GetCapturedStdout();
  std::string first = "Brindled start at port 6378......\r\n";
  ASSERT_EQ(out.compare(0, first.size(), first), 0) << out;
  std::string rest = out.substr(first.size());
  const std::string tail = "line\r\n>>" + longName + "%d\r\n";
  LogLineParts parts;
  // Just one of the five calls writes a prefix. The message therefore runs to the end of the
  // output, and comparing it with tail proves both the order and that the later calls add nothing
  // of their own.
  ASSERT_TRUE(SplitLogLine(rest, &parts)) << rest;
  EXPECT_EQ(parts.message, tail);
}

TEST(LogConsoleTest, LinesFromManyThreadsStayWhole) {
  AppContext context;
  constexpr int kThreads = 6;
  constexpr int kLines = 100;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&context, t] {
      // From 100 to 400 characters, all below the cut at 511, so a wrong length means a torn line.
      std::string body(static_cast<size_t>(100 + 60 * t),
                       static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        context.LogConsole("%s\r\n", body.c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines =
      SplitLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    LogLineParts parts;
    ASSERT_TRUE(SplitLogLine(line, &parts)) << line;
    std::string body = parts.message;
    ASSERT_FALSE(body.empty());
    // The first letter tells which thread wrote the line, and with it the length: 'c' is thread 2,
    // so 220 characters, all 'c'.
    int t = body[0] - 'a';
    EXPECT_EQ(body, std::string(static_cast<size_t>(100 + 60 * t), body[0]));
  }
}

}  // namespace
