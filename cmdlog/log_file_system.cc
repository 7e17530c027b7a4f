#include "cmdlog/log_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmdlog/log_format.h"

PosixLogFileSystem* PosixLogFileSystem::Default() {
  static PosixLogFileSystem instance;
  return &instance;
}

int PosixLogFileSystem::Open(const char* path) {
  int fd;
  do {
    // Close-on-exec: a child started while the file is open must not keep it.
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                static_cast<mode_t>(kCommandLogFileMode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t PosixLogFileSystem::Write(int fd, const char* bytes, size_t length) {
  ssize_t written;
  do {
    written = ::write(fd, bytes, length);
  } while (written < 0 && errno == EINTR);
  return written;
}

off_t PosixLogFileSystem::Size(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return -1;
  return status.st_size;
}

int PosixLogFileSystem::Truncate(int fd, off_t size) {
  int result;
  do {
    result = ::ftruncate(fd, size);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

int PosixLogFileSystem::Sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : -1; }

int PosixLogFileSystem::Close(int fd) {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  return ::close(fd) == 0 ? 0 : -1;
}
