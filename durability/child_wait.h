// WaitForCopyingChild: the wait for a snapshot's forked child, bounded by
// its progress. A child forked while other threads ran can block for ever on
// a lock that one of them held at the fork (a sanitizer's allocator does
// not prepare for fork as glibc's does); such a child sleeps without using
// the CPU, reading or writing. A copy that works does one of those, or
// waits for the disk or for a CPU, so a child that has done none of them
// for the stall limit is killed.
//
// Progress is read from /proc/<pid>/stat (state, CPU time), /proc/<pid>/io
// (bytes and calls read and written) and the size of the file it writes.
//
// Threading: any thread; the caller is the one that waits for this child.
// Ownership: the child stays the caller's until it is reaped here.
#ifndef BRINDLED_DURABILITY_CHILD_WAIT_H_
#define BRINDLED_DURABILITY_CHILD_WAIT_H_

#include <sys/types.h>

#include <chrono>

namespace brindled {

// What the wait saw. kExited: reaped, *status set as by waitpid. kStalled:
// no progress for the stall limit; killed with SIGKILL and reaped. kFailed:
// waitpid failed (errno set); the child may still run.
enum class ChildWaitResult { kExited, kStalled, kFailed };

// Waits for child, which writes the file at progressPath (may be null).
[[nodiscard]] ChildWaitResult WaitForCopyingChild(
    pid_t child, const char* progressPath, std::chrono::milliseconds stallLimit,
    int* status);

}  // namespace brindled

#endif  // BRINDLED_DURABILITY_CHILD_WAIT_H_
