// The C entry points of libnetloom.so. Handles map to Server objects; no
// exception leaves these functions.
#include <map>
#include <memory>
#include <mutex>

#include "netloom/netloom.h"
#include "netloom/server.h"

// extern "C" keeps the names unmangled for lookup at run time, and default visibility keeps them
// exported even when the library is built with hidden symbols.
#define NETLOOM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Handle table. Threading: safe from any thread (mutex below).
// Ownership: a Server lives while its handle is in the table or a call on
// it is still running (shared_ptr).
std::mutex handles_mutex;
// The shared_ptr lets a call that has already found its server finish on a live object after the
// handle is erased.
std::map<int, std::shared_ptr<netloom::Server>> handles;  // handles_mutex
int next_handle = 1;                                      // handles_mutex

// Returns a copy of the pointer, so callers use the server after the lock is released. An unknown
// handle gives null.
std::shared_ptr<netloom::Server> Find(int handle) {
  std::lock_guard<std::mutex> lock(handles_mutex);
  auto found = handles.find(handle);
  return found == handles.end() ? nullptr : found->second;
}

}  // namespace

NETLOOM_EXPORT int StartServer(int port, int maxConn, int threadCount,
                               const char* certFile, const char* keyFile, int,
                               int, int) {
  try {
    std::shared_ptr<netloom::Server> server =
        netloom::Server::Start(port, maxConn, threadCount, certFile, keyFile);
    if (!server) return 0;
    // Taken after Start has bound the port and loaded the certificate, so a slow start does not
    // hold up calls on other handles.
    std::lock_guard<std::mutex> lock(handles_mutex);
    // Counting begins at 1, which leaves 0 free to mean failure. Stopped handles are not handed
    // out again.
    int handle = next_handle++;
    handles.emplace(handle, std::move(server));
    return handle;
  } catch (...) {
    return 0;
  }
}

NETLOOM_EXPORT void SetChannelCallbackEvent(
    int handle, OnChannelConnectFunc onConnect, OnChannelReceiveFunc onReceive,
    OnChannelWriteCompleteFunc onWriteComplete,
    OnChannelDisconnectFunc onDisconnect, OnChannelTimeoutFunc onTimeout) {
  try {
    if (auto server = Find(handle)) {
      server->SetChannelCallbacks(onConnect, onReceive, onWriteComplete,
                                  onDisconnect, onTimeout);
    }
  } catch (...) {
  }
}

NETLOOM_EXPORT void SetServerStatusNotifyFunc(int handle,
                                              OnServerStatusFunc onStatus) {
  try {
    if (auto server = Find(handle)) server->SetStatusCallback(onStatus);
  } catch (...) {
  }
}

NETLOOM_EXPORT void SetIoIdleCallbackFunc(int handle, OnIoIdleFunc onIdle) {
  try {
    if (auto server = Find(handle)) server->SetIdleCallback(onIdle);
  } catch (...) {
  }
}

NETLOOM_EXPORT int PostExternalCommand(int handle, NetloomTaskFunc task,
                                       void* arg) {
  try {
    // A null task is refused here, because the loop thread would later call it unchecked.
    if (task == nullptr) return 0;
    auto server = Find(handle);
    if (!server) return 0;
    server->Post(task, arg);
    return 1;
  } catch (...) {
    return 0;
  }
}

NETLOOM_EXPORT int IsSSLMode(int handle) {
  try {
    auto server = Find(handle);
    // An unknown handle reads as 0, the same as a server without TLS.
    return server && server->tls() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

NETLOOM_EXPORT void StopServer(int handle) {
  try {
    std::shared_ptr<netloom::Server> server;
    {
      std::lock_guard<std::mutex> lock(handles_mutex);
      auto found = handles.find(handle);
      if (found == handles.end()) return;
      // A loop thread cannot join itself.
      if (found->second->InOwnThread()) return;
      // Moving the pointer out and erasing the entry under one lock means a second StopServer on
      // this handle finds nothing.
      server = std::move(found->second);
      handles.erase(found);
    }
    // Runs outside the lock. Stop joins loop threads, and a callback on one of them may be waiting
    // for handles_mutex inside another entry point, which would otherwise deadlock.
    server->Stop();
  } catch (...) {
  }
}
