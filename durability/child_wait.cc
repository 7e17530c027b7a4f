#include "durability/child_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brindled {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One look at the child. Two looks that differ in a counter, or one that
// finds it running, waiting for a CPU or for the disk, show progress.
struct Look {
  bool busy = false;
  unsigned long long cpuAndFaults = 0;
  unsigned long long io = 0;
  long long fileSize = -1;

  bool SameCounters(const Look& other) const {
    return cpuAndFaults == other.cpuAndFaults && io == other.io &&
           fileSize == other.fileSize;
  }
};

// Reads a small file whole into text (NUL-terminated); false when it
// cannot be read.
bool ReadSmallFile(const char* path, char* text, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got;
  do {
    got = ::read(fd, text, size - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) return false;
  text[got] = '\0';
  return true;
}

Look LookAt(pid_t child, const char* progressPath) {
  Look look;
  char path[64];
  char text[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child));
  if (ReadSmallFile(path, text, sizeof text)) {
    // The command name in parentheses may hold anything; the fields follow
    // the last ')': state, then ten numbers, of which minflt and majflt,
    // then utime and stime.
    const char* fields = std::strrchr(text, ')');
    char state = 0;
    unsigned long long minor = 0, major = 0, user = 0, system = 0;
    if (fields != nullptr &&
        std::sscanf(fields + 1,
                    " %c %*d %*d %*d %*d %*d %*u %llu %*u %llu %*u %llu %llu",
                    &state, &minor, &major, &user, &system) == 5) {
      // A zombie has ended: the next wait reaps it.
      look.busy = state == 'R' || state == 'D' || state == 'Z';
      look.cpuAndFaults = minor + major + user + system;
    }
  }
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(child));
  if (ReadSmallFile(path, text, sizeof text)) {
    // "name: count" lines; any count that moves is progress.
    for (const char* at = std::strchr(text, ':'); at != nullptr;
         at = std::strchr(at + 1, ':')) {
      look.io += std::strtoull(at + 1, nullptr, 10);
    }
  }
  struct stat status;
  if (progressPath != nullptr && ::stat(progressPath, &status) == 0) {
    look.fileSize = static_cast<long long>(status.st_size);
  }
  return look;
}

int MillisecondsUntil(Clock::time_point when) {
  const auto left =
      std::chrono::ceil<milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 1000));
}

}  // namespace

ChildWaitResult WaitForCopyingChild(pid_t child, const char* progressPath,
                                    milliseconds stallLimit, int* status) {
  const milliseconds limit = std::max(stallLimit, milliseconds(1));
  // A stall is seen at most a quarter of the limit after it passed.
  const milliseconds lookEvery =
      std::clamp(limit / 4, milliseconds(1), milliseconds(1000));
  // Wakes this thread when the child ends; without it (an old kernel) the
  // wait polls.
  const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  Look last = LookAt(child, progressPath);
  Clock::time_point lastProgress = Clock::now();
  Clock::time_point nextLook = lastProgress + lookEvery;
  ChildWaitResult result = ChildWaitResult::kFailed;
  for (;;) {
    const pid_t waited = ::waitpid(child, status, WNOHANG);
    if (waited == child) {
      result = ChildWaitResult::kExited;
      break;
    }
    if (waited < 0 && errno != EINTR) break;
    const Clock::time_point now = Clock::now();
    if (now >= nextLook) {
      const Look look = LookAt(child, progressPath);
      if (look.busy || !look.SameCounters(last)) lastProgress = now;
      last = look;
      if (now - lastProgress >= limit) {
        (void)::kill(child, SIGKILL);
        pid_t reaped;
        do {
          reaped = ::waitpid(child, status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == child) {
          // It may have ended by itself just before the signal.
          const bool killed =
              WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
          result =
              killed ? ChildWaitResult::kStalled : ChildWaitResult::kExited;
        }
        break;
      }
      nextLook = now + lookEvery;
    }
    if (exitFd >= 0) {
      pollfd ended = {exitFd, POLLIN, 0};
      (void)::poll(&ended, 1, MillisecondsUntil(nextLook));
    } else {
      ::usleep(static_cast<useconds_t>(
          1000 * std::min(MillisecondsUntil(nextLook), 10)));
    }
  }
  const int error = errno;
  if (exitFd >= 0) ::close(exitFd);
  errno = error;
  return result;
}

}  // namespace brindled
