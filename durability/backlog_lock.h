// BacklogLock: the exclusive lock on backlog/brindled.lock that keeps a
// second server off the directory. Two servers sharing backlog/ would each
// rename and replace the other's command log and snapshot, so the second
// one must not start. The lock is the kernel's (flock): it ends with the
// process however the process ends, and a lock file left behind by a crash
// holds nothing.
//
// Threading: main thread only. Ownership: owns the lock file's descriptor,
// closed (and the lock released) by the destructor.
#ifndef BRINDLED_DURABILITY_BACKLOG_LOCK_H_
#define BRINDLED_DURABILITY_BACKLOG_LOCK_H_

#include <string>

namespace brindled {

// The lock file, in the backlog directory.
inline constexpr const char* kBacklogLockFileName = "brindled.lock";

class BacklogLock {
 public:
  BacklogLock() = default;
  BacklogLock(const BacklogLock&) = delete;
  BacklogLock& operator=(const BacklogLock&) = delete;
  ~BacklogLock();

  // Takes the lock on directory's lock file without waiting. 1 taken (or
  // held already); 0 when another process holds it or the file cannot be
  // opened, with errno set (EWOULDBLOCK: held elsewhere).
  [[nodiscard]] int Acquire(const std::string& directory);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace brindled

#endif  // BRINDLED_DURABILITY_BACKLOG_LOCK_H_
