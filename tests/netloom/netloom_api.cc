/*
 * Loads the shared library at NETLOOM_PATH on the first call of Api and keeps one table of its
 * entry points, aborting with a message if dlopen or dlsym fails, so callers never see a null
 * entry.
 */
#include "tests/netloom/netloom_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace netloom_test {

namespace {

// F comes from the field, and the cast is unchecked: the declared signature must match the
// library's.
template <typename F>
void Resolve(void* library, const char* name, F* slot) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "libnetloom.so lacks %s\n", name);
    std::abort();
  }
  *slot = reinterpret_cast<F>(symbol);
}

NetloomApi Load() {
  // RTLD_NOW reports unresolved functions here instead of at their first call.
  void* library = dlopen(NETLOOM_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", NETLOOM_PATH, dlerror());
    std::abort();
  }
  NetloomApi api{};
  Resolve(library, "StartServer", &api.StartServer);
  Resolve(library, "SetChannelCallbackEvent", &api.SetChannelCallbackEvent);
  Resolve(library, "SetServerStatusNotifyFunc", &api.SetServerStatusNotifyFunc);
  Resolve(library, "SetIoIdleCallbackFunc", &api.SetIoIdleCallbackFunc);
  Resolve(library, "PostExternalCommand", &api.PostExternalCommand);
  Resolve(library, "IsSSLMode", &api.IsSSLMode);
  Resolve(library, "StopServer", &api.StopServer);
  return api;
}

}  // namespace

const NetloomApi& Api() {
  static const NetloomApi api = Load();
  return api;
}

}  // namespace netloom_test
