// CacheServer: the one server object of the process. It owns the networking
// library and the listening server started through it, and runs the
// operator's console commands.
//
// Threading: start-up, shutdown and console commands run on the main thread.
// AppendCommandLog and the status values are used from the library's I/O
// threads. databaseCount is constant.
// Ownership: created by AppContext::GetServer, destroyed by
// AppContext::ReleaseServer after the network has been stopped. Owns the
// NetLibrary; destroying it unloads the library.
#ifndef BRINDLED_APP_CACHE_SERVER_H_
#define BRINDLED_APP_CACHE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class NetLibrary;

class CacheServer {
 public:
  // File name of the networking library, beside the executable.
  static constexpr const char* kNetLibraryFile = "libnetloom.so";

  CacheServer();
  CacheServer(const CacheServer&) = delete;
  CacheServer& operator=(const CacheServer&) = delete;
  virtual ~CacheServer();

  // Loads the networking library from the executable's directory and
  // resolves its entry points.
  [[nodiscard]] bool LoadNetLibrary();
  // Starts the listening server (arguments passed to the library unchanged)
  // and registers the callbacks. True at once if already started.
  [[nodiscard]] bool StartNetwork(int port, int maxConn, int threadCount,
                                  const char* certFile, const char* keyFile,
                                  int reserved1, int reserved2, int reserved3);
  bool IsStarted() const { return serverHandle != 0; }
  bool IsSslMode() const;
  // Stops the listening server, if started; every connection is closed and
  // no callback runs afterwards.
  void StopNetwork();

  // One operator console line (not blank, not exit or quit). Returns true
  // when no prompt should follow.
  bool HandleConsoleCommand(const std::string& line);

  // Takes one write command's record (RESP bytes) into the command log.
  // Safe from any thread.
  void AppendCommandLog(const char* bytes, size_t length);

  // Kinds 1 and 2 of the library's status notifications; nothing reads
  // them yet.
  void SetStatusValues(int a, int b);

  std::unique_ptr<NetLibrary> netLibrary;
  int32_t serverHandle = 0;
  const int32_t databaseCount = 16;
  uint64_t snapshotRingPosition = 0;
  uint32_t bytesSinceSnapshot = 0;  // guarded by logLock
  std::mutex logLock;
  std::atomic<int32_t> statusValues[2] = {0, 0};
};

#endif  // BRINDLED_APP_CACHE_SERVER_H_
