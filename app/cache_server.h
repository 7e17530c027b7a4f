// Placeholder; the server object arrives with the start-up code.
#ifndef BRINDLED_APP_CACHE_SERVER_H_
#define BRINDLED_APP_CACHE_SERVER_H_
class CacheServer {
 public:
  CacheServer() = default;
  virtual ~CacheServer() = default;
};
#endif  // BRINDLED_APP_CACHE_SERVER_H_
