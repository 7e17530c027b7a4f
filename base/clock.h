// The one wall clock against which expiries are set and tested, from which
// log lines take their time and side files their names; and the scope in
// which a thread reads a fixed moment from it instead.
#ifndef BRINDLED_BASE_CLOCK_H_
#define BRINDLED_BASE_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace brindled {

namespace clock_internal {
// The moment a ScopedNow set on this thread; 0 for none.
inline thread_local int64_t fixedNowMs = 0;
}  // namespace clock_internal

// Milliseconds since 1970-01-01 00:00:00 UTC. Safe from any thread.
// Seconds and milliseconds come from one clock reading, so the value never
// jumps by a second at a boundary. While a ScopedNow lives on the calling
// thread, its moment instead.
inline int64_t NowMs() {
  if (clock_internal::fixedNowMs != 0) return clock_internal::fixedNowMs;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Makes NowMs() on this thread answer ms (above 0) for the scope: a group
// node applies each replicated entry at the entry's stamp, so that every
// judgement of time in it (an expiry, a lock's take-over) comes out the
// same on every node, whenever each applies it. Scopes nest.
// Threading: the thread's own. Ownership: a scope object on the stack.
class ScopedNow {
 public:
  explicit ScopedNow(int64_t ms) : saved_(clock_internal::fixedNowMs) {
    clock_internal::fixedNowMs = ms;
  }
  ~ScopedNow() { clock_internal::fixedNowMs = saved_; }
  ScopedNow(const ScopedNow&) = delete;
  ScopedNow& operator=(const ScopedNow&) = delete;

 private:
  const int64_t saved_;
};

}  // namespace brindled

#endif  // BRINDLED_BASE_CLOCK_H_
