// AppContext: the process-wide context. It holds the settings of
// brindled.ini, the paths of every file the server uses, the two log
// switches, and the one CacheServer.
//
// Threading: Load (or LoadFrom) and GetServer's first call run on the main
// thread before any other thread exists; afterwards the fields are only read,
// from any thread, without a lock. The log and print functions are safe from
// any thread.
// Ownership: Instance() is a static object that lives until the process
// ends. It owns the CacheServer from the first GetServer until ReleaseServer.
#ifndef BRINDLED_APP_APP_CONTEXT_H_
#define BRINDLED_APP_APP_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/group_settings.h"

namespace brindled {

class CacheServer;
class FileSystem;

// The range a numeric setting of brindled.ini must fall in; a value outside
// it (or not a number) refuses the start. fallback is the default's text.
struct SettingRange {
  const char* section;
  const char* key;
  const char* fallback;
  int64_t min;
  int64_t max;
};

inline constexpr SettingRange kPortRange{"setting", "Port", "6378", 1, 65535};
inline constexpr SettingRange kMaxConnRange{"setting", "MaxConn", "1024", 0,
                                            1048576};
inline constexpr SettingRange kTimeOutRecvRange{"setting", "TimeOutRecv", "63",
                                                0, 86400};
inline constexpr SettingRange kTimeOutSendRange{"setting", "TimeOutSend", "65",
                                                0, 86400};
inline constexpr SettingRange kTryAuthCountRange{"setting", "TryAuthCount", "6",
                                                 0, 1000000};
inline constexpr SettingRange kIntervalDelExpireRange{
    "setting", "IntervalDelExpire", "1", 0, 3600};
inline constexpr SettingRange kDelExpireNumRange{"setting", "DelExpireNum",
                                                 "50", 0, 1000};
// KiB; the largest whose bytes fit 32 bits.
inline constexpr SettingRange kRespLogMaxSizeRange{"setting", "RespLogMaxSize",
                                                   "1024", 1, 4194303};
// Percent of the last snapshot's size the command log must also reach
// before its size triggers the next snapshot; 0: RespLogMaxSize alone.
inline constexpr SettingRange kSnapshotLogPercentRange{
    "setting", "SnapshotLogPercent", "100", 0, 10000};
// KiB: up to 64 MiB of write buffer. 1 MiB by default: a buffer that fills
// between two batches' writes is written by the append that fills it, while
// that append's shard is held (16 KiB did so for nearly every batch of
// 1 KiB values).
inline constexpr SettingRange kLogFlushSizeRange{"setting", "LogFlushSize",
                                                 "1024", 1, 65536};
inline constexpr SettingRange kAutoLoadDBRange{"setting", "AutoLoadDB", "1", 0,
                                               1};
inline constexpr SettingRange kProtectedModeRange{"setting", "ProtectedMode",
                                                  "1", 0, 1};
// Milliseconds a script runs before the clients of its keys' shards are
// answered BUSY and SCRIPT KILL may stop it.
inline constexpr SettingRange kScriptTimeLimitRange{"setting", "ScriptTimeLimit",
                                                    "5000", 1, 3600000};
inline constexpr SettingRange kUseRange{"ssl", "Use", "0", 0, 1};
// 0: chosen from the I/O threads (store/sharded_store.h).
inline constexpr SettingRange kShardsRange{"setting", "Shards", "0", 0, 64};
// 0: one per core.
inline constexpr SettingRange kIoThreadsRange{"setting", "IoThreads", "0", 0,
                                              1024};

class AppContext {
 public:
  // The process's context. Tests build contexts of their own instead.
  static AppContext& Instance();

  AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  ~AppContext();

  // Start-up step: the paths beside the running executable, the settings,
  // then the CacheServer. False, with no server made, when the settings are
  // refused (settingsErrors says why).
  [[nodiscard]] bool Load();

  // Forms the paths under moduleDir (no trailing slash), creates the backlog
  // directory when it is not one, and reads the settings from iniPath. Does
  // not create the server. False as ReadSettings.
  bool LoadFrom(const std::string& moduleDir);

  // Reads the settings from iniPath with their defaults and adjustments.
  // False when the file exists but cannot be read or understood, or a
  // number is outside its range; settingsErrors then holds one "Error: ..."
  // line for each cause.
  bool ReadSettings();

  // The one server, created on the first call. Takes no lock: the first call
  // comes from Load, before other threads exist.
  CacheServer* GetServer();
  // Destroys the server, if there is one.
  void ReleaseServer();

  // One log line "[time]tid: message" on standard output, or appended to
  // logPath. The message is cut after 511 characters; the caller supplies
  // its own line end.
  void LogConsole(const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  void LogFile(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Plain console output (no time, no thread id), on the same queue as
  // LogConsole, so all console output keeps the order of the calls. Never
  // cut, never dropped: for the main thread, which it may keep waiting while
  // the console takes nothing.
  static void PrintConsole(const char* format, ...)
      __attribute__((format(printf, 1, 2)));
  static void PrintConsoleText(std::string_view text);

  // The current local time as "YYYY-MM-DD hh:mm:ss".
  static std::string LocalTimeText();

  // The directory of the resolved /proc/self/exe, without the trailing
  // slash; the current directory if the link cannot be read.
  static std::string ExecutableDirectory();

  // Settings of brindled.ini, named by their keys, and the paths.
  int32_t Port = 0;
  int32_t TimeOutRecv = 0;
  int32_t TimeOutSend = 0;
  int32_t MaxConn = 0;
  int32_t fileLogOn = 1;
  int32_t consoleLogOn = 1;
  std::string password;  // never logged or printed
  int32_t TryAuthCount = 0;
  int32_t IntervalDelExpire = 0;
  int32_t DelExpireNum = 0;
  std::string moduleDirectory;
  int32_t Use = 0;
  std::string CertificatePathFile;
  std::string PrivateKeyPathFile;
  std::string PrivateKeyPassword;
  std::string Ciphers;
  std::string logPath;
  std::string iniPath;
  std::string backlogDirectory;
  std::string respLogPath;
  uint32_t RespLogMaxSize = 0;  // bytes
  int32_t SnapshotLogPercent = 100;
  int32_t AutoLoadDB = 0;
  int32_t LogFlushSize = 0;  // bytes
  // 1: with no password, only loopback clients are served.
  int32_t ProtectedMode = 1;
  int32_t ScriptTimeLimit = 5000;  // milliseconds
  // As set: 0 picks the count (ShardCount, IoThreadCount give the result).
  int32_t Shards = 0;
  int32_t IoThreads = 0;
  // The I/O threads the network runs, and the store's shards.
  int32_t IoThreadCount() const;
  int32_t ShardCount() const;
  // [group]: this server as a node of a replicated group.
  GroupSettings group;
  // Why the settings were refused, lines ending in CR LF; empty otherwise.
  std::string settingsErrors;
  // The file system the server's command log, snapshots and restore use;
  // null for the real one. Tests put a faulty one here before GetServer.
  FileSystem* fileSystem = nullptr;

 private:
  std::unique_ptr<CacheServer> server_;
};

}  // namespace brindled

#endif  // BRINDLED_APP_APP_CONTEXT_H_
