// A LogFileSystem over the real files that can be told to fail: the open,
// the sync, the cut-back, or the writes once the disk is "full".
#ifndef BRINDLED_TESTS_CMDLOG_FAULTY_FILE_SYSTEM_H_
#define BRINDLED_TESTS_CMDLOG_FAULTY_FILE_SYSTEM_H_

#include <cstddef>
#include <functional>

#include "cmdlog/log_file_system.h"

// Forwards to PosixLogFileSystem unless a fault is set, and counts calls.
// Threading: caller serializes (RespLog's mutex). Ownership: owns nothing.
class FaultyFileSystem : public PosixLogFileSystem {
 public:
  // spaceLeft for a disk that never fills.
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);

  int Open(const char* path) override;
  // Takes at most spaceLeft bytes (a short write), then fails with ENOSPC.
  ssize_t Write(int fd, const char* bytes, size_t length) override;
  int Truncate(int fd, off_t size) override;
  int Sync(int fd) override;

  // Faults.
  bool failOpen = false;
  bool failTruncate = false;
  bool failSync = false;
  size_t spaceLeft = kUnlimited;
  // When not 0, the next write takes at most this many bytes and the fault
  // clears itself: a short write that a retry completes.
  size_t shortWriteOnce = 0;
  // Runs inside every Sync, before it succeeds or fails: what other
  // threads could do while the disk is busy.
  std::function<void()> duringSync;

  // Calls that reached the real file system.
  int opens = 0;
  int writes = 0;
  int truncates = 0;
  int syncs = 0;
};

#endif  // BRINDLED_TESTS_CMDLOG_FAULTY_FILE_SYSTEM_H_
