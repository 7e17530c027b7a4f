// What the race detector is told about the consensus library's event loop,
// which is built without it: it closes descriptors by a raw system call the
// detector does not see, so a descriptor number it opened and closed,
// reused on another thread, looks like a race with its open. Programs that
// run a group node return this from __tsan_default_suppressions in
// race-detector builds.
#ifndef BRINDLED_GROUP_TSAN_SUPPRESSIONS_H_
#define BRINDLED_GROUP_TSAN_SUPPRESSIONS_H_

// A literal, so that a program can add lines of its own: the detector asks
// for it before anything is constructed.
#define BRINDLED_GROUP_TSAN_SUPPRESSIONS "race:libuv.so.1\n"

#endif  // BRINDLED_GROUP_TSAN_SUPPRESSIONS_H_
