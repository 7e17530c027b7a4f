// A FileSystem over the real files that can be told to fail: any call on a
// given path (a failed sync, a short write, a failed rename, a full disk),
// and the older switches the log writer's tests use (the open, the sync,
// the cut-back, the writes once the disk is "full").
#ifndef BRINDLED_TESTS_CMDLOG_FAULTY_FILE_SYSTEM_H_
#define BRINDLED_TESTS_CMDLOG_FAULTY_FILE_SYSTEM_H_

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "cmdlog/file_system.h"

namespace brindled::testing {

enum class FsCall {
  kOpen,
  kRead,
  kWrite,
  kSize,
  kSync,
  kDataSync,
  kTruncate,
  kTruncatePath,
  kRename,
  kUnlink,
  kStat,
  kSyncDirectory,
};

// As an FsFault's error: the matching call never returns, as a forked child
// that blocks for ever on a lock (it sleeps without using the CPU).
inline constexpr int kHangForever = -1;

// One injected failure: calls of one kind on a path that contains path (for
// a descriptor, the path it was opened with; for a rename, the source).
struct FsFault {
  FsCall call;
  const char* path;
  int error = EIO;
  // For writes: the first matching write takes at most this many bytes and
  // succeeds (a short write); the ones after it fail. kNoShortWrite: every
  // matching write fails.
  size_t shortWrite = static_cast<size_t>(-1);
  // Matching calls let through before the first failure.
  int skip = 0;
};

// Forwards to PosixFileSystem unless a fault applies, and counts calls.
// Faults set before a fork apply in the child too (it has a copy).
// Threading: safe from any thread, and in a child forked while other
// threads call it (a fork waits until none holds its lock). Ownership: owns
// nothing.
class FaultyFileSystem : public PosixFileSystem {
 public:
  FaultyFileSystem();
  ~FaultyFileSystem() override;
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // spaceLeft for a disk that never fills.
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);
  static constexpr size_t kNoShortWrite = static_cast<size_t>(-1);

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, char* bytes, size_t length) override;
  // Takes at most spaceLeft bytes (a short write), then fails with ENOSPC.
  ssize_t Write(int fd, const char* bytes, size_t length) override;
  off_t Size(int fd) override;
  int Sync(int fd) override;
  int DataSync(int fd) override;
  int Truncate(int fd, off_t size) override;
  int TruncatePath(const char* path, off_t size) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Stat(const char* path, struct stat* status) override;
  int SyncDirectory(const char* path) override;
  int Close(int fd) override;
  // Keeps the path of fd for the duplicate.
  int Duplicate(int fd) override;

  void Inject(const FsFault& fault);
  void ClearFaults();
  // Calls that an injected fault failed.
  int injectedFailures();

  // Switches of the log writer's tests.
  bool failOpen = false;
  bool failTruncate = false;
  // Either sync.
  bool failSync = false;
  size_t spaceLeft = kUnlimited;
  // When not 0, the next write takes at most this many bytes and the fault
  // clears itself: a short write that a retry completes.
  size_t shortWriteOnce = 0;
  // Runs inside every sync, before it succeeds or fails: what other
  // threads could do while the disk is busy.
  std::function<void()> duringSync;

  // Calls that reached the real file system. Atomic: the appending
  // threads and a snapshot's reaper count at once.
  std::atomic<int> opens{0};
  std::atomic<int> writes{0};
  std::atomic<int> truncates{0};
  int syncs = 0;

 private:
  struct ActiveFault {
    FsFault fault;
    int seen = 0;
    bool shortDone = false;
  };
  // Whether a fault fails this call (errno set); *limit is cut for a short
  // write.
  bool Fails(FsCall call, const std::string& path, size_t* limit = nullptr);
  std::string PathOf(int fd);
  int SyncCommon(int fd, bool data);
  // Around a fork: every live instance's lock is held.
  static void LockAll();
  static void UnlockAll();

  Mutex lock_;
  std::vector<ActiveFault> faults_ GUARDED_BY(lock_);
  std::map<int, std::string> paths_ GUARDED_BY(lock_);
  int injectedFailures_ GUARDED_BY(lock_) = 0;
};

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_CMDLOG_FAULTY_FILE_SYSTEM_H_
