/*
 * Reads CLOCK_REALTIME once and combines seconds and truncated nanoseconds into milliseconds.
 */
#include "store/clock.h"

#include <time.h>

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
