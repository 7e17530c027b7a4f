// NetLibrary: the networking library loaded at run time, with its seven
// entry points.
//
// Threading: Load and the destructor run on the main thread; the wrappers
// may be called from any thread (they only read the resolved pointers).
// Ownership: owns the module handle; destruction unloads the module, so no
// server started through it may still be running.
#ifndef BRINDLED_NET_NET_LIBRARY_H_
#define BRINDLED_NET_NET_LIBRARY_H_

#include <string>

#include "netloom/netloom.h"

namespace brindled {

class NetLibrary {
 public:
  NetLibrary() = default;
  NetLibrary(const NetLibrary&) = delete;
  NetLibrary& operator=(const NetLibrary&) = delete;
  ~NetLibrary();

  // Loads the library at path and resolves every entry point by name.
  // False, with nothing kept loaded, if the file or any entry point is
  // missing.
  [[nodiscard]] bool Load(const std::string& path);

  // Each wrapper does nothing (and gives 0) when its entry point is missing.
  int StartServer(int port, int maxConn, int threadCount, const char* certFile,
                  const char* keyFile, int reserved1, int reserved2,
                  int reserved3) const;
  void SetChannelCallbackEvent(int handle, OnChannelConnectFunc onConnect,
                               OnChannelReceiveFunc onReceive,
                               OnChannelWriteCompleteFunc onWriteComplete,
                               OnChannelDisconnectFunc onDisconnect,
                               OnChannelTimeoutFunc onTimeout) const;
  void SetServerStatusNotifyFunc(int handle, OnServerStatusFunc onStatus) const;
  void SetIoIdleCallbackFunc(int handle, OnIoIdleFunc onIdle) const;
  int PostExternalCommand(int handle, NetloomTaskFunc task, void* arg) const;
  int IsSSLMode(int handle) const;
  void StopServer(int handle) const;

 private:
  void Unload();

  void* module_ = nullptr;
  decltype(&::StartServer) startServer_ = nullptr;
  decltype(&::SetChannelCallbackEvent) setChannelCallbackEvent_ = nullptr;
  decltype(&::SetServerStatusNotifyFunc) setServerStatusNotifyFunc_ = nullptr;
  decltype(&::SetIoIdleCallbackFunc) setIoIdleCallbackFunc_ = nullptr;
  decltype(&::PostExternalCommand) postExternalCommand_ = nullptr;
  decltype(&::IsSSLMode) isSslMode_ = nullptr;
  decltype(&::StopServer) stopServer_ = nullptr;
};

}  // namespace brindled

#endif  // BRINDLED_NET_NET_LIBRARY_H_
