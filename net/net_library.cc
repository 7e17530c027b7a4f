/*
 * Binds the networking library's C entry points to function pointers at run time, so the program
 * does not link against it. Load must succeed before the wrappers have any effect; each then tests
 * its own pointer and passes its arguments on unchanged. The pointers are shared without a lock,
 * so neither Load nor destruction may overlap a wrapper call.
 */
#include "net/net_library.h"

#include <dlfcn.h>

namespace brindled {

namespace {

// Fn is deduced from the member's declared type, while dlsym matches by name alone: a library
// whose function has another signature still resolves, so its header must match the binary.
template <typename Fn>
bool Resolve(void* module, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(dlsym(module, name));
  return *out != nullptr;
}

}  // namespace

NetLibrary::~NetLibrary() { Unload(); }

bool NetLibrary::Load(const std::string& path) {
  // A second Load drops the earlier library first, even if the new one then fails to open.
  Unload();
  // RTLD_LOCAL keeps the library's own dependencies (OpenSSL) out of the
  // server's symbol space.
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) return false;
  bool ok = Resolve(module_, "StartServer", &startServer_);
  // The lookup stands left of && so that it runs even after an earlier one failed; one missing
  // name still leaves ok false to the end.
  ok = Resolve(module_, "SetChannelCallbackEvent", &setChannelCallbackEvent_) &&
       ok;
  ok = Resolve(module_, "SetServerStatusNotifyFunc",
               &setServerStatusNotifyFunc_) &&
       ok;
  ok = Resolve(module_, "SetIoIdleCallbackFunc", &setIoIdleCallbackFunc_) && ok;
  ok = Resolve(module_, "PostExternalCommand", &postExternalCommand_) && ok;
  ok = Resolve(module_, "IsSSLMode", &isSslMode_) && ok;
  ok = Resolve(module_, "StopServer", &stopServer_) && ok;
  if (!ok) Unload();
  return ok;
}

void NetLibrary::Unload() {
  if (module_ != nullptr) dlclose(module_);
  module_ = nullptr;
  // Pointers into an unmapped module would crash when called; null makes the wrappers' tests catch
  // them, and lets Unload run twice harmlessly.
  startServer_ = nullptr;
  setChannelCallbackEvent_ = nullptr;
  setServerStatusNotifyFunc_ = nullptr;
  setIoIdleCallbackFunc_ = nullptr;
  postExternalCommand_ = nullptr;
  isSslMode_ = nullptr;
  stopServer_ = nullptr;
}

int NetLibrary::StartServer(int port, int maxConn, int threadCount,
                            const char* certFile, const char* keyFile,
                            int reserved1, int reserved2, int reserved3) const {
  if (startServer_ == nullptr) return 0;
  return startServer_(port, maxConn, threadCount, certFile, keyFile, reserved1,
                      reserved2, reserved3);
}

void NetLibrary::SetChannelCallbackEvent(
    int handle, OnChannelConnectFunc onConnect, OnChannelReceiveFunc onReceive,
    OnChannelWriteCompleteFunc onWriteComplete,
    OnChannelDisconnectFunc onDisconnect,
    OnChannelTimeoutFunc onTimeout) const {
  if (setChannelCallbackEvent_ == nullptr) return;
  setChannelCallbackEvent_(handle, onConnect, onReceive, onWriteComplete,
                           onDisconnect, onTimeout);
}

void NetLibrary::SetServerStatusNotifyFunc(int handle,
                                           OnServerStatusFunc onStatus) const {
  if (setServerStatusNotifyFunc_ != nullptr) {
    setServerStatusNotifyFunc_(handle, onStatus);
  }
}

void NetLibrary::SetIoIdleCallbackFunc(int handle, OnIoIdleFunc onIdle) const {
  if (setIoIdleCallbackFunc_ != nullptr) setIoIdleCallbackFunc_(handle, onIdle);
}

int NetLibrary::PostExternalCommand(int handle, NetloomTaskFunc task,
                                    void* arg) const {
  if (postExternalCommand_ == nullptr) return 0;
  return postExternalCommand_(handle, task, arg);
}

int NetLibrary::IsSSLMode(int handle) const {
  if (isSslMode_ == nullptr) return 0;
  return isSslMode_(handle);
}

void NetLibrary::StopServer(int handle) const {
  if (stopServer_ != nullptr) stopServer_(handle);
}

}  // namespace brindled
