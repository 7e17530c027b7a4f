#include "app/cache_server.h"

#include "app/app_context.h"
#include "net/channel_callbacks.h"
#include "net/net_library.h"

CacheServer::CacheServer() : netLibrary(std::make_unique<NetLibrary>()) {
  // Sized from the settings, which is why the server is made after them.
  (void)respLog.Allocate(
      static_cast<uint32_t>(AppContext::Instance().LogFlushSize));
}

CacheServer::~CacheServer() {
  // Threads first: the sweeper and the library's threads use the members
  // destroyed below. Both stops do nothing when already stopped.
  StopSweeper();
  if (serverHandle != 0) netLibrary->StopServer(serverHandle);
  netLibrary.reset();
}

bool CacheServer::OpenStore() {
  return pool.Create(kDatabaseName, kPoolConnections, kPoolWaitSeconds) == 1 &&
         sweeperStore.Open(kDatabaseName) == 1;
}

bool CacheServer::LoadNetLibrary() {
  return netLibrary->Load(AppContext::Instance().moduleDirectory + "/" +
                          kNetLibraryFile);
}

bool CacheServer::StartNetwork(int port, int maxConn, int threadCount,
                               const char* certFile, const char* keyFile,
                               int reserved1, int reserved2, int reserved3) {
  if (serverHandle != 0) return true;
  serverHandle =
      netLibrary->StartServer(port, maxConn, threadCount, certFile, keyFile,
                              reserved1, reserved2, reserved3);
  if (serverHandle == 0) return false;
  netLibrary->SetChannelCallbackEvent(serverHandle, OnChannelConnect,
                                      OnChannelReceive, OnChannelWriteComplete,
                                      OnChannelDisconnect, OnChannelTimeout);
  netLibrary->SetServerStatusNotifyFunc(serverHandle, OnServerStatus);
  netLibrary->SetIoIdleCallbackFunc(serverHandle, OnIoIdle);
  return true;
}

bool CacheServer::IsSslMode() const {
  return netLibrary->IsSSLMode(serverHandle) != 0;
}

void CacheServer::StopNetwork() {
  if (serverHandle != 0) netLibrary->StopServer(serverHandle);
  serverHandle = 0;
  FlushCommandLog();
}

void CacheServer::FlushCommandLog() {
  uint64_t fileSize = 0;
  if (respLog.Flush(AppContext::Instance().respLogPath.c_str(), &fileSize) ==
      1) {
    NoteLogSize(fileSize);
  }
}

void CacheServer::NoteLogSize(uint64_t fileSize) {
  if (fileSize == 0) return;
  std::lock_guard<std::mutex> hold(logLock);
  bytesSinceSnapshot = fileSize;
}

void CacheServer::SetStatusValues(int a, int b) {
  statusValues[0].store(a, std::memory_order_relaxed);
  statusValues[1].store(b, std::memory_order_relaxed);
}
