#include "durability/backlog_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace brindled {

BacklogLock::~BacklogLock() {
  if (fd_ >= 0) ::close(fd_);
}

int BacklogLock::Acquire(const std::string& directory) {
  if (fd_ >= 0) return 1;
  const std::string path = directory + "/" + kBacklogLockFileName;
  // Close-on-exec, and a forked snapshot child's close of its copy leaves
  // the lock with this process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return 0;
  }
  fd_ = fd;
  return 1;
}

}  // namespace brindled
