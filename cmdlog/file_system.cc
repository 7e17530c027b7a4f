/*
 * Maps each call of the interface onto a Linux system call and reduces its outcome to the
 * interface's return values. WriteAll, Exists, IsFile and Remove are built on the virtual calls
 * alone, so an implementation that overrides Write, Stat or Unlink changes their results too.
 * Duplicate and StatOpen fail in the base class, so an implementation may leave them out.
 */
#include "cmdlog/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brindled {

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r: the text may or may not be put in buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (" + std::to_string(error) + ")";
}

namespace {

// Runs call until it is not interrupted by a signal.
template <typename Call>
auto Retrying(Call call) {
  decltype(call()) result;
  do {
    // errno is read only after a negative result, since a successful call leaves an older value
    // there.
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

int FileSystem::WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = Write(fd, bytes, length);
    if (written < 0) return 0;
    // A write that takes nothing sets no errno, and repeating it could loop for ever, so it counts
    // as a full disk.
    if (written == 0) {
      errno = ENOSPC;
      return 0;
    }
    // Moves past what was taken: after 4 of 10 bytes, the next pass offers the 6 that start at
    // offset 4.
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return 1;
}

int FileSystem::Exists(const char* path) {
  struct stat status;
  return Stat(path, &status) == 0 ? 1 : 0;
}

int FileSystem::IsFile(const char* path) {
  struct stat status;
  return Stat(path, &status) == 0 && !S_ISDIR(status.st_mode) ? 1 : 0;
}

int FileSystem::Remove(const char* path) {
  // ENOENT counts as success, because the path is already empty.
  return Unlink(path) == 0 || errno == ENOENT ? 1 : 0;
}

int FileSystem::Duplicate(int) {
  errno = ENOSYS;
  return -1;
}

int FileSystem::StatOpen(int, struct stat*) {
  errno = ENOSYS;
  return -1;
}

PosixFileSystem* PosixFileSystem::Default() {
  static PosixFileSystem instance;
  return &instance;
}

int PosixFileSystem::Open(const char* path, int flags, mode_t mode) {
  return Retrying([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

ssize_t PosixFileSystem::Read(int fd, char* bytes, size_t length) {
  return Retrying([&] { return ::read(fd, bytes, length); });
}

ssize_t PosixFileSystem::Write(int fd, const char* bytes, size_t length) {
  return Retrying([&] { return ::write(fd, bytes, length); });
}

off_t PosixFileSystem::Size(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return -1;
  return status.st_size;
}

int PosixFileSystem::Sync(int fd) { return ::fsync(fd) == 0 ? 0 : -1; }

int PosixFileSystem::DataSync(int fd) { return ::fdatasync(fd) == 0 ? 0 : -1; }

int PosixFileSystem::Truncate(int fd, off_t size) {
  return Retrying([&] { return ::ftruncate(fd, size); }) == 0 ? 0 : -1;
}

int PosixFileSystem::TruncatePath(const char* path, off_t size) {
  return Retrying([&] { return ::truncate(path, size); }) == 0 ? 0 : -1;
}

int PosixFileSystem::Rename(const char* from, const char* to) {
  return ::rename(from, to) == 0 ? 0 : -1;
}

int PosixFileSystem::Unlink(const char* path) {
  return ::unlink(path) == 0 ? 0 : -1;
}

int PosixFileSystem::Stat(const char* path, struct stat* status) {
  return ::stat(path, status) == 0 ? 0 : -1;
}

int PosixFileSystem::SyncDirectory(const char* path) {
  const int fd = Open(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return -1;
  const int synced = ::fsync(fd) == 0 ? 0 : -1;
  // close may overwrite errno, so the value fsync left is kept for the caller.
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

int PosixFileSystem::Close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

int PosixFileSystem::Duplicate(int fd) {
  // Duplicates and sets close-on-exec in one call, leaving no moment when a child could inherit
  // the descriptor; 0 allows any free number.
  return Retrying([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

int PosixFileSystem::StatOpen(int fd, struct stat* status) {
  return ::fstat(fd, status) == 0 ? 0 : -1;
}

}  // namespace brindled
