// ForkCopy: runs a copy of the store in a forked child, which sees the
// store as it was at the fork while the server goes on. The child touches
// nothing but what copy does (SQLite, its own file), lets go of the
// parent's descriptors at once, and dies with the parent's thread that
// forked it, so that no orphan goes on copying after a crash. Wait for it
// with WaitForCopyingChild (durability/child_wait.h).
//
// Threading: the caller holds every shard (or otherwise keeps the store
// still) across the call, so that the child's image is one moment.
// Ownership: the child is the caller's to reap.
#ifndef BRINDLED_DURABILITY_FORKED_COPY_H_
#define BRINDLED_DURABILITY_FORKED_COPY_H_

#include <sys/types.h>

#include <functional>

namespace brindled {

// The child's pid, or -1 when fork failed. The child exits 0 when copy
// returns true, else 1.
pid_t ForkCopy(const std::function<bool()>& copy);

}  // namespace brindled

#endif  // BRINDLED_DURABILITY_FORKED_COPY_H_
