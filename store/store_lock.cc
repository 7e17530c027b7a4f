/*
 * One process-wide mutex, built on first call, safely under concurrent callers.
 */
#include "store/store_lock.h"

std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}
