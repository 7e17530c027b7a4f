#include "tests/cmdlog/faulty_file_system.h"

#include <errno.h>

#include <algorithm>

int FaultyFileSystem::Open(const char* path) {
  if (failOpen) {
    errno = EACCES;
    return -1;
  }
  ++opens;
  return PosixLogFileSystem::Open(path);
}

ssize_t FaultyFileSystem::Write(int fd, const char* bytes, size_t length) {
  if (shortWriteOnce != 0) {
    length = std::min(length, shortWriteOnce);
    shortWriteOnce = 0;
  }
  if (spaceLeft != kUnlimited) {
    if (spaceLeft == 0) {
      errno = ENOSPC;
      return -1;
    }
    length = std::min(length, spaceLeft);
  }
  ++writes;
  const ssize_t written = PosixLogFileSystem::Write(fd, bytes, length);
  if (written > 0 && spaceLeft != kUnlimited) {
    spaceLeft -= static_cast<size_t>(written);
  }
  return written;
}

int FaultyFileSystem::Truncate(int fd, off_t size) {
  if (failTruncate) {
    errno = EIO;
    return -1;
  }
  ++truncates;
  return PosixLogFileSystem::Truncate(fd, size);
}

int FaultyFileSystem::Sync(int fd) {
  if (duringSync) duringSync();
  if (failSync) {
    errno = EIO;
    return -1;
  }
  ++syncs;
  return PosixLogFileSystem::Sync(fd);
}
