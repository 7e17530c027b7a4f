/*
 * Reads each figure from the live server when asked, so figures fetched one after another may
 * describe different moments.
 */
#include "app/cache_server_counters.h"

#include "app/cache_server.h"

namespace brindled {

int32_t CacheServerCounters::connectedClients() const {
  // Stays 0 until SetStatusValues first stores a count.
  return server_->statusValues[0].load(std::memory_order_relaxed);
}

uint64_t CacheServerCounters::commandLogSize() const {
  return server_->commandLog().sizeSinceSnapshot();
}

uint64_t CacheServerCounters::commandLogBuffered() const {
  return server_->commandLog().bufferedBytes();
}

int64_t CacheServerCounters::lastSnapshotTime() const {
  return server_->snapshotter().lastSnapshotTime();
}

}  // namespace brindled
