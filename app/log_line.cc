#include "app/log_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "app/console_queue.h"
#include "base/clock.h"

namespace brindled {

std::string LocalTimeText() {
  // The same clock as expiries, so a log line and an expiry never disagree.
  time_t seconds = static_cast<time_t>(NowMs() / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[80];  // 19 characters for any sane year; room for the rest
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec);
  return text;
}

uint32_t CallerThreadId() { return static_cast<uint32_t>(gettid()); }

std::string FormatLogLine(const char* format, va_list args) {
  char message[kLogMessageMax + 1];
  int n = vsnprintf(message, sizeof(message), format, args);
  if (n < 0) message[0] = '\0';
  // The longest line: 2 + 19 + 8 + 2 + 511 characters.
  char line[1024];
  snprintf(line, sizeof(line), "[%s]%08x: %s", LocalTimeText().c_str(),
           CallerThreadId(), message);
  return line;
}

void WriteConsole(std::string_view text) {
  ConsoleQueue::Instance().Push(text);
}

void WriteConsoleWaiting(std::string_view text) {
  ConsoleQueue::Instance().PushWaiting(text);
}

void AppendLogFile(const std::string& path, std::string_view line) {
  // O_APPEND puts each write at the end, even across processes; the mutex
  // keeps a short write's remainder next to its start.
  static std::mutex appendMutex;
  std::lock_guard<std::mutex> lock(appendMutex);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace brindled
