/*
 * Passes file calls through to PosixFileSystem, but first lets each one, bar Close and Duplicate,
 * be failed on purpose. A call on a descriptor is turned back into a path through the map that
 * Open and Duplicate fill and Close clears, and the injected faults are then matched against that
 * path. Faults, map and failure count share one lock per instance. A process-wide list of live
 * instances lets the fork handlers hold those locks across a fork, so a child never inherits one
 * held by a thread it doesn't have.
 */
#include "tests/cmdlog/faulty_file_system.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace brindled::testing {

namespace {

// The live instances, for the fork handlers.
Mutex& RegistryLock() {
  static Mutex lock;
  return lock;
}
std::vector<FaultyFileSystem*>& Registry() {
  static std::vector<FaultyFileSystem*> live;
  return live;
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

FaultyFileSystem::FaultyFileSystem() {
  // A static initializer runs once, so the handlers are registered by the first instance only;
  // pthread_atfork has no way to remove them, hence handlers that walk the registry instead of one
  // set per object.
  static const bool handlersInstalled =
      ::pthread_atfork(LockAll, UnlockAll, UnlockAll) == 0;
  (void)handlersInstalled;
  MutexLock hold(&RegistryLock());
  Registry().push_back(this);
}

FaultyFileSystem::~FaultyFileSystem() {
  MutexLock hold(&RegistryLock());
  std::vector<FaultyFileSystem*>& live = Registry();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

// Runs before the fork. The registry lock comes first and stays held until UnlockAll, so the list
// that is unlocked is exactly the list that was locked.
void FaultyFileSystem::LockAll() NO_THREAD_SAFETY_ANALYSIS {
  RegistryLock().Lock();
  for (FaultyFileSystem* fileSystem : Registry()) fileSystem->lock_.Lock();
}

// Runs after the fork in both parent and child, as each has its own copy of the held locks to
// release.
void FaultyFileSystem::UnlockAll() NO_THREAD_SAFETY_ANALYSIS {
  for (FaultyFileSystem* fileSystem : Registry()) fileSystem->lock_.Unlock();
  RegistryLock().Unlock();
}

void FaultyFileSystem::Inject(const FsFault& fault) {
  MutexLock hold(&lock_);
  faults_.push_back({fault, 0, false});
}

void FaultyFileSystem::ClearFaults() {
  MutexLock hold(&lock_);
  faults_.clear();
}

int FaultyFileSystem::injectedFailures() {
  MutexLock hold(&lock_);
  return injectedFailures_;
}

// Walks the faults in the order they were injected; the first one that applies decides. A true
// result means the caller must return -1 without touching the real file.
bool FaultyFileSystem::Fails(FsCall call, const std::string& path,
                             size_t* limit) {
  bool hang = false;
  {
    MutexLock hold(&lock_);
    for (ActiveFault& active : faults_) {
      if (active.fault.call != call || !Contains(path, active.fault.path)) {
        continue;
      }
      // With skip 2, seen is 0 and 1 for the first two matches, which pass, and the third fails. A
      // skipped fault still leaves the later ones in the list to be tried.
      if (active.seen++ < active.fault.skip) continue;
      // The short write happens once per fault. A limit of 3 on a 15-byte write leaves 3 and lets
      // the call go on, uncounted as a failure; the next matching write fails. A limit of 0 falls
      // through and fails at once.
      if (call == FsCall::kWrite && active.fault.shortWrite != kNoShortWrite &&
          !active.shortDone && limit != nullptr) {
        active.shortDone = true;
        *limit = std::min(*limit, active.fault.shortWrite);
        if (*limit > 0) return false;
      }
      ++injectedFailures_;
      if (active.fault.error != kHangForever) {
        errno = active.fault.error;
        return true;
      }
      // pause returns after a signal handler has run, so the loop below repeats it.
      hang = true;
      break;
    }
  }
  // Outside the lock, which the process's other threads may still need.
  while (hang) ::pause();
  return false;
}

// Gives an empty string for a descriptor that Open or Duplicate didn't record. It takes lock_
// itself, so callers must not hold it.
std::string FaultyFileSystem::PathOf(int fd) {
  MutexLock hold(&lock_);
  const auto found = paths_.find(fd);
  return found == paths_.end() ? std::string() : found->second;
}

int FaultyFileSystem::Open(const char* path, int flags, mode_t mode) {
  // Checked ahead of the injected faults, so a call refused here doesn't use up a fault's skip
  // count.
  if (failOpen) {
    errno = EACCES;
    return -1;
  }
  if (Fails(FsCall::kOpen, path)) return -1;
  ++opens;
  const int fd = PosixFileSystem::Open(path, flags, mode);
  if (fd >= 0) {
    MutexLock hold(&lock_);
    paths_[fd] = path;
  }
  return fd;
}

ssize_t FaultyFileSystem::Read(int fd, char* bytes, size_t length) {
  if (Fails(FsCall::kRead, PathOf(fd))) return -1;
  return PosixFileSystem::Read(fd, bytes, length);
}

// The limits add up: an injected short write, then shortWriteOnce, then spaceLeft, each only
// shortening length. With spaceLeft 4, a 10-byte write takes 4 bytes and the next one gets ENOSPC.
ssize_t FaultyFileSystem::Write(int fd, const char* bytes, size_t length) {
  if (Fails(FsCall::kWrite, PathOf(fd), &length)) return -1;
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
  const ssize_t written = PosixFileSystem::Write(fd, bytes, length);
  // Charges what was really written, which can be less than length.
  if (written > 0 && spaceLeft != kUnlimited) {
    spaceLeft -= static_cast<size_t>(written);
  }
  return written;
}

off_t FaultyFileSystem::Size(int fd) {
  if (Fails(FsCall::kSize, PathOf(fd))) return -1;
  return PosixFileSystem::Size(fd);
}

int FaultyFileSystem::SyncCommon(int fd, bool data) {
  // Called without lock_, so the hook may itself write through this object.
  if (duringSync) duringSync();
  if (failSync) {
    errno = EIO;
    return -1;
  }
  if (Fails(data ? FsCall::kDataSync : FsCall::kSync, PathOf(fd))) return -1;
  ++syncs;
  return data ? PosixFileSystem::DataSync(fd) : PosixFileSystem::Sync(fd);
}

int FaultyFileSystem::Sync(int fd) { return SyncCommon(fd, false); }

int FaultyFileSystem::DataSync(int fd) { return SyncCommon(fd, true); }

int FaultyFileSystem::Truncate(int fd, off_t size) {
  if (failTruncate) {
    errno = EIO;
    return -1;
  }
  if (Fails(FsCall::kTruncate, PathOf(fd))) return -1;
  ++truncates;
  return PosixFileSystem::Truncate(fd, size);
}

int FaultyFileSystem::TruncatePath(const char* path, off_t size) {
  if (Fails(FsCall::kTruncatePath, path)) return -1;
  return PosixFileSystem::TruncatePath(path, size);
}

int FaultyFileSystem::Rename(const char* from, const char* to) {
  if (Fails(FsCall::kRename, from)) return -1;
  return PosixFileSystem::Rename(from, to);
}

int FaultyFileSystem::Unlink(const char* path) {
  if (Fails(FsCall::kUnlink, path)) return -1;
  return PosixFileSystem::Unlink(path);
}

int FaultyFileSystem::Stat(const char* path, struct stat* status) {
  if (Fails(FsCall::kStat, path)) return -1;
  return PosixFileSystem::Stat(path, status);
}

int FaultyFileSystem::SyncDirectory(const char* path) {
  if (Fails(FsCall::kSyncDirectory, path)) return -1;
  return PosixFileSystem::SyncDirectory(path);
}

int FaultyFileSystem::Close(int fd) {
  {
    // The path goes before the descriptor is closed: afterwards another thread's Open could get
    // the same number, and the erase would remove its new entry.
    MutexLock hold(&lock_);
    paths_.erase(fd);
  }
  return PosixFileSystem::Close(fd);
}

int FaultyFileSystem::Duplicate(int fd) {
  const int copy = PosixFileSystem::Duplicate(fd);
  if (copy >= 0) {
    // Looked up before taking lock_, which PathOf locks too.
    const std::string path = PathOf(fd);
    MutexLock hold(&lock_);
    paths_[copy] = path;
  }
  return copy;
}

}  // namespace brindled::testing
