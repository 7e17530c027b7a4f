#include "app/cache_server.h"

// Placeholder until the command log lands: records are taken and dropped.
int CacheServer::AppendCommandLog(int db, const char* bytes, size_t length) {
  (void)db;
  return bytes != nullptr && length > 0 ? 1 : 0;
}
