// CacheServer: the one server object of the process. It wires the parts
// together: the networking library and the listening server started through
// it, the store, the command log, the snapshotter, the
// expired-key sweeper and the command log's periodic flusher. It runs the
// operator's console commands (console.cc).
//
// Threading: start-up, shutdown and console commands run on the main thread.
// The command log and the status values are used from the library's I/O
// threads; the parts say how they are used in their own headers.
// Ownership: created by AppContext::GetServer, destroyed by
// AppContext::ReleaseServer after the network has been stopped. Owns the
// NetLibrary (destroyed first, which unloads the library), the store, the
// command log, the snapshotter (whose reaper
// is joined before the command log and the store go), the sweeper and the
// flusher, and backlog/'s lock. The file system is borrowed.
#ifndef BRINDLED_APP_CACHE_SERVER_H_
#define BRINDLED_APP_CACHE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/app_server_log.h"
#include "app/cache_server_counters.h"
#include "app/expired_key_sweeper.h"
#include "cmdlog/command_log.h"
#include "cmdlog/file_system.h"
#include "cmdlog/periodic_flusher.h"
#include "commands/client_registry.h"
#include "commands/lock_waiters.h"
#include "commands/running_scripts.h"
#include "commands/scan_cursors.h"
#include "commands/script_cache.h"
#include "commands/server_services.h"
#include "commands/watched_keys.h"
#include "durability/backlog_lock.h"
#include "durability/snapshotter.h"
#include "group/group_node.h"
#include "store/kv_store.h"
#include "store/sharded_store.h"

namespace brindled {

class AppContext;
class NetLibrary;

class CacheServer {
 public:
  // File name of the networking library, beside the executable.
  static constexpr const char* kNetLibraryFile = "libnetloom.so";

  // Takes its settings and paths from app, which is why the server is made
  // after the settings are read; app must outlive it. fileSystem null: the
  // real one.
  explicit CacheServer(const AppContext& app, FileSystem* fileSystem = nullptr);
  CacheServer(const CacheServer&) = delete;
  CacheServer& operator=(const CacheServer&) = delete;
  ~CacheServer();

  // Opens the store's shards (AppContext::ShardCount). False if one fails
  // to open.
  [[nodiscard]] bool OpenStore();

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
  // no callback runs afterwards. Then writes the log's buffer.
  void StopNetwork();

  // One operator console line (not blank, not exit or quit). Returns true
  // when no prompt should follow.
  bool HandleConsoleCommand(const std::string& line);

  // Takes backlog/'s lock, so that no second server shares the directory;
  // before the restore. False, with the console line and the file log's,
  // when another server holds it or it cannot be taken.
  [[nodiscard]] bool LockBacklog();

  // The orderly stop's save: the snapshot, which writes the log's records
  // first. False, with the console line and the file log's, when either
  // could not be written; every file in backlog/ is then kept.
  [[nodiscard]] bool SaveAtStop();

  // Loads backup.db and replays the command log into the store, through
  // replay executors that write no records. Start-up only, before the
  // network starts. Always true.
  bool Restore();
  // Writes the store to backup.db and drops the log records it contains.
  // True when written. Snapshots never overlap.
  [[nodiscard]] bool Snapshot() { return snapshotter_.Snapshot(); }

  // A node of a replicated group ([group]): starts the group's node, which
  // replays the group's log into the store and then decides with the other
  // nodes; from then on sessions hand it every request the group decides,
  // and the command log and snapshots are not written. Instead of Restore,
  // before the network starts. False, with the console line, when it
  // cannot start.
  [[nodiscard]] bool StartGroup();
  // After the network has stopped: a leader hands leadership on first, so
  // that the group does not wait out an election. Safe when not started.
  void StopGroup();
  bool inGroup() const { return group_ != nullptr; }

  // The expired-key sweeper: every IntervalDelExpire seconds it deletes up
  // to DelExpireNum expired rows. False when IntervalDelExpire is 0.
  bool StartSweeper();
  // Returns once the sweeper's thread has ended.
  void StopSweeper();
  // The command log's periodic flush: every IntervalDelExpire seconds, or
  // every second when that is 0, with a snapshot when the log's file was
  // lost. False when the thread could not start.
  bool StartLogFlusher();
  // Returns once the flusher's thread has ended.
  void StopLogFlusher();
  // One round of the flusher's work on the calling thread (which holds no
  // shard), for tests that run without the thread.
  void SyncLogOnce();

  // Kinds 1 and 2 of the library's status notifications; INFO reads the
  // first as its connected clients.
  void SetStatusValues(int a, int b);

  CommandLog& commandLog() { return commandLog_; }
  Snapshotter& snapshotter() { return snapshotter_; }
  // What every session and executor is handed: the store, the command log
  // as their sink, the settings they read (taken from AppContext when the
  // server is made), INFO's figures, the server log and the registry of
  // live connections. Tests may point the sink elsewhere before anything
  // runs.
  ServerServices& services() { return services_; }

  std::unique_ptr<NetLibrary> netLibrary;
  int32_t serverHandle = 0;
  ShardedStore store;
  ExpiredKeySweeper sweeper;
  std::atomic<int32_t> statusValues[2] = {0, 0};

 private:
  // The console's backup, timed.
  void RunConsoleBackup();
  // The console's group commands: the node's status, and changes of the
  // voters (on the leader).
  void RunConsoleGroupCommand(const std::string& line);
  // The snapshot the flusher takes for a lost log file, its end in
  // brindled.log.
  bool SnapshotForLostLog();

  const AppContext& app_;
  // After the public members: destroyed before the store they use.
  AppServerLog serverLog_;
  FileSystem* const fileSystem_;
  CommandLog commandLog_;
  Snapshotter snapshotter_;
  PeriodicFlusher flusher_;
  ServerSettings settings_;
  CacheServerCounters counters_{this};
  WatchedKeys watchedKeys_;
  LockWaiters lockWaiters_;
  ScanCursors scanCursors_;
  ScriptCache scripts_;
  RunningScripts runningScripts_;
  // Every session's entry; the network is stopped before it goes.
  ClientRegistry clients_;
  ServerServices services_;
  BacklogLock backlogLock_;
  // A group's node and what its apply is handed (the services without the
  // command log); destroyed first, before everything its apply uses.
  ServerServices groupServices_;
  std::unique_ptr<GroupNode> group_;
};

}  // namespace brindled

#endif  // BRINDLED_APP_CACHE_SERVER_H_
