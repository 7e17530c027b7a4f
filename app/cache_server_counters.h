// CacheServerCounters: the server's own figures (the connection count the
// networking library reports, the command log's sizes, the last snapshot's
// time) as the ServerCounters INFO reads.
//
// Threading: safe from any thread, as the figures it reads are.
// Ownership: borrows the server, which owns it and outlives it.
#ifndef BRINDLED_APP_CACHE_SERVER_COUNTERS_H_
#define BRINDLED_APP_CACHE_SERVER_COUNTERS_H_

#include <cstdint>

#include "commands/server_services.h"

namespace brindled {

class CacheServer;

class CacheServerCounters : public ServerCounters {
 public:
  explicit CacheServerCounters(CacheServer* server) : server_(server) {}
  int32_t connectedClients() const override;
  uint64_t commandLogSize() const override;
  uint64_t commandLogBuffered() const override;
  int64_t lastSnapshotTime() const override;

 private:
  CacheServer* server_;
};

}  // namespace brindled

#endif  // BRINDLED_APP_CACHE_SERVER_COUNTERS_H_
