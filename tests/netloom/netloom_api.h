// NetloomApi: the library's entry points, resolved with dlopen as the server
// resolves them.
#ifndef BRINDLED_TESTS_NETLOOM_NETLOOM_API_H_
#define BRINDLED_TESTS_NETLOOM_NETLOOM_API_H_

#include "netloom/netloom.h"

namespace netloom_test {

// Threading: loaded once, then read-only. Ownership: the library stays
// loaded for the life of the test process.
struct NetloomApi {
  int (*StartServer)(int, int, int, const char*, const char*, int, int, int);
  void (*SetChannelCallbackEvent)(int, OnChannelConnectFunc,
                                  OnChannelReceiveFunc,
                                  OnChannelWriteCompleteFunc,
                                  OnChannelDisconnectFunc,
                                  OnChannelTimeoutFunc);
  void (*SetServerStatusNotifyFunc)(int, OnServerStatusFunc);
  void (*SetIoIdleCallbackFunc)(int, OnIoIdleFunc);
  int (*PostExternalCommand)(int, NetloomTaskFunc, void*);
  int (*IsSSLMode)(int);
  void (*StopServer)(int);
};

// Aborts the test binary when the library or an entry point is missing.
const NetloomApi& Api();

}  // namespace netloom_test

#endif  // BRINDLED_TESTS_NETLOOM_NETLOOM_API_H_
