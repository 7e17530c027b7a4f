#include "app/cache_server.h"

// Placeholder until snapshots land.
bool CacheServer::Snapshot() { return false; }
