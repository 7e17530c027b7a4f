// The cores this process may run on (its CPU affinity, as taskset sets it),
// as the networking library counts them for its I/O threads.
//
// Threading: safe from any thread. Ownership: none.
#ifndef BRINDLED_BASE_USABLE_CORES_H_
#define BRINDLED_BASE_USABLE_CORES_H_

#include <sched.h>

#include <thread>

namespace brindled {

inline int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace brindled

#endif  // BRINDLED_BASE_USABLE_CORES_H_
