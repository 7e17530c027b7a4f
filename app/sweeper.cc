#include "app/app_context.h"
#include "app/cache_server.h"

// Placeholder until the sweeper lands.
bool CacheServer::StartSweeper() { return false; }

void CacheServer::StopSweeper() { sweeper.Stop(); }
