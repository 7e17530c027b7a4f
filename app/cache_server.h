// CacheServer: the one server object of the process. It owns the networking
// library and the listening server started through it, and runs the
// operator's console commands.
//
// Threading: start-up, shutdown and console commands run on the main thread.
// AppendCommandLog and the status values are used from the library's I/O
// threads. A snapshot that the log's size starts begins on the appending
// thread and ends on a reaper thread of its own, which waits for the forked
// child that writes the file (docs/snapshot.md). databaseCount is constant.
// Ownership: created by AppContext::GetServer, destroyed by
// AppContext::ReleaseServer after the network has been stopped. Owns the
// NetLibrary (destroyed first, which unloads the library), the pool of store
// connections, the sweeper's own connection and the reaper thread (joined
// before the other members go).
#ifndef BRINDLED_APP_CACHE_SERVER_H_
#define BRINDLED_APP_CACHE_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/expired_key_sweeper.h"
#include "cmdlog/resp_log.h"
#include "cmdlog/ring_buffer.h"
#include "store/kv_store.h"
#include "store/kv_store_pool.h"

class NetLibrary;

class CacheServer {
 public:
  // File name of the networking library, beside the executable.
  static constexpr const char* kNetLibraryFile = "libnetloom.so";

  CacheServer();
  CacheServer(const CacheServer&) = delete;
  CacheServer& operator=(const CacheServer&) = delete;
  virtual ~CacheServer();

  // Name of the shared in-memory database, its pool size and wait.
  static constexpr const char* kDatabaseName = "mycachedb";
  static constexpr int kPoolConnections = 5;
  static constexpr int kPoolWaitSeconds = 1;

  // Opens the pool and the sweeper's connection on the shared database; the
  // first open creates it. False if any connection fails to open.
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
  // no callback runs afterwards.
  void StopNetwork();

  // One operator console line (not blank, not exit or quit). Returns true
  // when no prompt should follow.
  bool HandleConsoleCommand(const std::string& line);

  // Takes the record (RESP bytes, the caller's) of a change to database db
  // into the ring and the command log, preceded by a SELECT record when the
  // record before it in the log was of another database. A log grown past
  // RespLogMaxSize starts a snapshot first. 1 taken, 0 for no bytes.
  // Safe from any thread.
  int AppendCommandLog(int db, const char* bytes, size_t length);

  // Loads backup.db and replays the command log into the store. Start-up
  // only, before the network starts. Always true.
  bool Restore();
  // Writes the store to backup.db and drops the log records it contains.
  // True when written. Snapshots never overlap.
  [[nodiscard]] bool Snapshot();

  // The expired-key sweeper: every IntervalDelExpire seconds it deletes up
  // to DelExpireNum expired rows and writes the command log's buffer. False
  // when IntervalDelExpire is 0.
  bool StartSweeper();
  // Returns once the sweeper's thread has ended.
  void StopSweeper();

  // Kinds 1 and 2 of the library's status notifications; nothing reads
  // them yet.
  void SetStatusValues(int a, int b);

  std::unique_ptr<NetLibrary> netLibrary;
  int32_t serverHandle = 0;
  KvStorePool pool;
  // Used by the sweeper alone, under the store lock.
  KvStore sweeperStore;
  const int32_t databaseCount = 16;
  ExpiredKeySweeper sweeper;
  RingBuffer ringBuffer;
  RespLog respLog;
  uint64_t snapshotRingPosition = 0;  // guarded by logLock
  uint64_t bytesSinceSnapshot = 0;    // guarded by logLock
  // Taken after the store lock and appendLock_, never before them.
  std::mutex logLock;
  std::atomic<int32_t> statusValues[2] = {0, 0};
  // Unix seconds when the last snapshot of this run was written; 0 before
  // the first. Read by INFO.
  std::atomic<int64_t> lastSnapshotTime{0};
  // Snapshots copy the store in a forked child while the server goes on;
  // false copies under the store lease instead, as when fork fails (tests
  // choose it). Set before the network starts.
  bool snapshotInChild = true;

 private:
  // Files of backlog/ beside the snapshot and the log (docs/snapshot.md).
  // The snapshot being written; renamed over backup.db when whole.
  static constexpr const char* kSnapshotTempFileName = "backup.db.tmp";
  // The log as it stood when the running (or a failed) snapshot began.
  static constexpr const char* kOldLogFileName = "respback.old";
  // respback.old once its snapshot is written, until that is in place.
  static constexpr const char* kDoneLogFileName = "respback.done";
  // lastLoggedDb_ before the first record of a log file.
  static constexpr int kNoDatabase = -1;

  // command_log.cc
  // Writes one record to the ring and the log file. Caller holds
  // appendLock_.
  void AppendRecord(const char* bytes, size_t length);
  // Writes the log's buffer to respback.log (synced) and notes its size.
  void FlushCommandLog();
  // Notes the size of respback.log a write reported (0: nothing written).
  void NoteLogSize(uint64_t fileSize);
  // Starts a snapshot for the log's size unless one is running; the copy is
  // waited for on a reaper thread. Called without appendLock_.
  void StartSizeTriggeredSnapshot();
  // The console's backlog: what the ring holds since the last snapshot.
  void PrintBacklog();

  // snapshot.cc
  // Marks a snapshot as running: wait for one that runs, or give up (false)
  // when wait is false. Then joins the reaper of the last one.
  bool BeginSnapshot(bool wait);
  void EndSnapshot();
  enum class SnapshotOutcome { kFailed, kWritten, kReaping };
  // One snapshot, marked as running by the caller. With background, a
  // forked copy is waited for on reaper_, which reports the result to the
  // file log and ends the snapshot (kReaping); otherwise this call waits.
  SnapshotOutcome RunSnapshot(bool background);
  // Starts reaper_, which forks the copying child and waits for it; the
  // child's pid, or -1 when no child was made (the reaper then ends at
  // once). Caller holds the store lease.
  pid_t ForkOnReaper(KvStore* store, const std::string& temp,
                     uint64_t position);
  // Flushes the log and moves respback.log to respback.old; *position is
  // the ring's total at that point. Caller holds a store lease and
  // appendLock_.
  bool SwitchLogFile(uint64_t* position);
  // Waits for the copying child and puts its file in place.
  bool FinishForkedSnapshot(pid_t child, uint64_t position);
  // Renames the written snapshot over backup.db and drops respback.old.
  bool InstallSnapshot();
  // Success: the ring position and the log size since; failure: nothing.
  void RecordSnapshotResult(bool ok, uint64_t position);
  // Completes or clears what an interrupted snapshot left (respback.done,
  // backup.db.tmp). False when that failed.
  bool RecoverSnapshotFiles();
  // The console's backup, timed.
  void RunConsoleBackup();
  std::string BacklogPath(const char* name) const;

  // restore.cc
  // Replays one log file and cuts off a tail that holds no whole record.
  void ReplayLogFile(const std::string& path);

  // Serializes the appends of records, and with them the file switch of a
  // snapshot. Taken after the store lock, before logLock and the writer's.
  std::mutex appendLock_;
  // Database of the last record written to the current log file.
  int lastLoggedDb_ = kNoDatabase;  // guarded by appendLock_
  std::mutex snapshotStateLock_;
  std::condition_variable snapshotEnded_;
  bool snapshotRunning_ = false;  // guarded by snapshotStateLock_
  // Waits for a size-triggered snapshot's child. Only the thread that marked
  // a snapshot as running touches it; last member, so that it is joined
  // before anything it uses goes away.
  std::jthread reaper_;
};

#endif  // BRINDLED_APP_CACHE_SERVER_H_
