// The one wall clock against which expiries are set and tested, and from
// which log lines take their time.
#ifndef BRINDLED_STORE_CLOCK_H_
#define BRINDLED_STORE_CLOCK_H_

#include <cstdint>

// Milliseconds since 1970-01-01 00:00:00 UTC. Safe from any thread.
// Seconds and milliseconds come from one clock reading, so the value never
// jumps by a second at a boundary.
int64_t NowMs();

#endif  // BRINDLED_STORE_CLOCK_H_
