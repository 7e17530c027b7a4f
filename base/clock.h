// The one wall clock against which expiries are set and tested, from which
// log lines take their time and side files their names.
#ifndef BRINDLED_BASE_CLOCK_H_
#define BRINDLED_BASE_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace brindled {

// Milliseconds since 1970-01-01 00:00:00 UTC. Safe from any thread.
// Seconds and milliseconds come from one clock reading, so the value never
// jumps by a second at a boundary.
inline int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace brindled

#endif  // BRINDLED_BASE_CLOCK_H_
