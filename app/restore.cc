#include "app/cache_server.h"

// Placeholder until the restore lands.
bool CacheServer::Restore() { return true; }
