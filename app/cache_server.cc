#include "app/cache_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include "app/app_context.h"
#include "commands/command_executor.h"
#include "durability/restorer.h"
#include "durability/snapshot_files.h"
#include "net/channel_callbacks.h"
#include "net/net_library.h"

namespace brindled {

namespace {

CommandLogSettings LogSettings(const AppContext& app) {
  CommandLogSettings settings;
  settings.path = app.respLogPath;
  settings.maxSize = app.RespLogMaxSize;
  settings.snapshotLogPercent = static_cast<uint32_t>(app.SnapshotLogPercent);
  settings.flushSize = static_cast<uint32_t>(app.LogFlushSize);
  return settings;
}

// IntervalDelExpire seconds as a wait: a 32-bit count of milliseconds, where
// a value that wraps to 0 must not turn a thread into a busy loop.
std::chrono::milliseconds IntervalMs(int32_t seconds) {
  uint32_t waitMs = static_cast<uint32_t>(seconds) * 1000u;
  if (waitMs == 0) waitMs = 1;
  return std::chrono::milliseconds(waitMs);
}

// The server whose network is started: the library's status callback
// carries no context of its own.
std::atomic<CacheServer*> statusServer{nullptr};

// The library's status notifications: the open connections, which INFO
// reports. A refusal's count is of refused connections, not open ones.
extern "C" void OnServerStatus(int kind, int a, int b) {
  CacheServer* server = statusServer.load(std::memory_order_acquire);
  if (server != nullptr && kind == kNetloomStatusConnections) {
    server->SetStatusValues(a, b);
  }
}

}  // namespace

CacheServer::CacheServer(const AppContext& app, FileSystem* fileSystem)
    : netLibrary(std::make_unique<NetLibrary>()),
      app_(app),
      fileSystem_(PosixFileSystem::Or(fileSystem)),
      commandLog_(
          LogSettings(app), fileSystem_,
          [this] { snapshotter_.StartSizeTriggered(); }, &serverLog_),
      snapshotter_(&store, &commandLog_, fileSystem_, app.backlogDirectory,
                   &serverLog_) {
  settings_.password = app.password;
  settings_.tryAuthCount = app.TryAuthCount;
  settings_.databaseCount = kDatabaseCount;
  settings_.port = app.Port;
  settings_.maxConnections = app.MaxConn;
  settings_.ioThreads = app.IoThreadCount();
  settings_.receiveTimeout = app.TimeOutRecv;
  settings_.sendTimeout = app.TimeOutSend;
  settings_.protectedMode = app.ProtectedMode;
  settings_.scriptTimeLimitMs = app.ScriptTimeLimit;
  services_.store = &store;
  services_.commandLog = &commandLog_;
  services_.settings = &settings_;
  services_.counters = &counters_;
  services_.log = &serverLog_;
  services_.watchedKeys = &watchedKeys_;
  services_.lockWaiters = &lockWaiters_;
  services_.scanCursors = &scanCursors_;
  services_.scripts = &scripts_;
  services_.runningScripts = &runningScripts_;
  services_.clients = &clients_;
}

CacheServer::~CacheServer() {
  // Threads first: the flusher, the sweeper and the library's threads use
  // the members destroyed below. Every stop does nothing when already
  // stopped.
  StopLogFlusher();
  StopSweeper();
  if (serverHandle != 0) netLibrary->StopServer(serverHandle);
  StopGroup();
  CacheServer* self = this;
  statusServer.compare_exchange_strong(self, nullptr);
  netLibrary.reset();
}

bool CacheServer::OpenStore() { return store.Open(app_.ShardCount()) == 1; }

bool CacheServer::LoadNetLibrary() {
  return netLibrary->Load(app_.moduleDirectory + "/" + kNetLibraryFile);
}

bool CacheServer::StartNetwork(int port, int maxConn, int threadCount,
                               const char* certFile, const char* keyFile,
                               int reserved1, int reserved2, int reserved3) {
  if (serverHandle != 0) return true;
  // Before the network starts, so the first connection finds its services.
  brindled::SetChannelServices(&services_);
  statusServer.store(this, std::memory_order_release);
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
  CacheServer* self = this;
  statusServer.compare_exchange_strong(self, nullptr);
  // A failed write keeps the records buffered for the snapshot that
  // follows at shutdown.
  (void)commandLog_.Flush();
}

bool CacheServer::LockBacklog() {
  const std::string& directory = app_.backlogDirectory;
  if (backlogLock_.Acquire(directory) == 1) return true;
  if (errno == EWOULDBLOCK) {
    serverLog_.PrintConsole(
        "Error: %s is in use by another Brindled server (%s/%s is locked); "
        "not started.\r\n",
        directory.c_str(), directory.c_str(), kBacklogLockFileName);
    serverLog_.LogFile(
        "Start: %s is in use by another Brindled server; not started.\r\n",
        directory.c_str());
  } else {
    const std::string reason = brindled::ErrorText(errno);
    serverLog_.PrintConsole("Error: Lock %s/%s failed: %s; not started.\r\n",
                            directory.c_str(), kBacklogLockFileName,
                            reason.c_str());
    serverLog_.LogFile("Start: lock of %s failed: %s; not started.\r\n",
                       kBacklogLockFileName, reason.c_str());
  }
  return false;
}

bool CacheServer::SaveAtStop() {
  // A group's node keeps everything in the group's log, synced as it went.
  if (group_ != nullptr) return true;
  // The snapshot's file switch writes and syncs the log first; a failure of
  // either leaves every file as it was (logged by the snapshot).
  if (snapshotter_.Snapshot()) return true;
  const std::string& directory = app_.backlogDirectory;
  serverLog_.PrintConsole(
      "Error: Saving at stop failed: the command log or the snapshot could "
      "not be written; the files in %s are kept.\r\n",
      directory.c_str());
  serverLog_.LogFile(
      "Stop: saving failed: the command log or the snapshot could not be "
      "written; the files in %s are kept.\r\n",
      directory.c_str());
  return false;
}

bool CacheServer::Restore() {
  Restorer restorer(&store, &commandLog_, fileSystem_, app_.backlogDirectory,
                    &serverLog_);
  restorer.Restore([this]() -> Restorer::Replayer {
    struct Replay {
      explicit Replay(const ServerServices& services) : executor(services) {
        executor.logWrites = 0;
        // The log holds only requests that were let through: no password
        // rule.
        connection.authenticated = true;
      }
      CommandExecutor executor;
      ConnectionState connection;
    };
    auto replay = std::make_shared<Replay>(services_);
    return [replay](const RespArray& request) {
      replay->executor.Execute(request, replay->connection);
    };
  });
  // The snapshot loaded is the one the log follows.
  struct stat status;
  if (fileSystem_->Stat(
          (app_.backlogDirectory + "/" + kSnapshotFileName).c_str(), &status) ==
      0) {
    commandLog_.NoteSnapshotSize(static_cast<uint64_t>(status.st_size));
  }
  return true;
}

bool CacheServer::StartGroup() {
  const GroupSettings& settings = app_.group;
  if (group_ != nullptr || !settings.enabled()) return group_ != nullptr;
  if (mkdir(settings.directory.c_str(), 0700) != 0 && errno != EEXIST) {
    const std::string reason = brindled::ErrorText(errno);
    serverLog_.PrintConsole("Error: Create %s failed: %s.\r\n",
                            settings.directory.c_str(), reason.c_str());
    return false;
  }
  GroupNode::Options options;
  options.raft.id = settings.id;
  options.raft.address = settings.self()->groupAddress;
  options.raft.directory = settings.directory;
  options.raft.electionTimeoutMs =
      static_cast<unsigned>(settings.electionTimeoutMs);
  options.raft.heartbeatTimeoutMs = static_cast<unsigned>(settings.heartbeatMs);
  // The link to the leader speaks plain RESP: with TLS on, followers name
  // the leader instead.
  options.forwardToLeader = settings.forwardToLeader && app_.Use == 0;
  options.raft.segmentSize = static_cast<size_t>(settings.segmentBytes);
  // The sweeper's settings, for the leader's proposed sweeps.
  options.sweepEveryMs = int64_t{1000} * app_.IntervalDelExpire;
  options.sweepLimit = app_.DelExpireNum;
  options.password = app_.password;
  for (const GroupSettings::Node& node : settings.nodes) {
    // A joining node's configuration comes from the leader.
    if (!settings.join) {
      options.raft.voters.push_back({node.id, node.groupAddress});
    }
    options.clientAddresses[node.id] = node.clientAddress;
  }
  // The recovery is done once: the mark it leaves refuses a second.
  const std::string recovered = settings.directory + "/recovered";
  if (settings.recover) {
    if (::access(recovered.c_str(), F_OK) == 0) {
      serverLog_.PrintConsole(
          "Error: the group's log in %s was recovered already; start without "
          "Recover=1.\r\n",
          settings.directory.c_str());
      return false;
    }
    options.raft.recover = true;
  }
  // The apply runs as a client does, but records nothing: the group's log
  // is the record.
  settings_.replicated = true;
  settings_.nodeLocalDatabases = settings.localDatabases;
  settings_.followerReadsLocal = settings.followerReadsLocal;
  groupServices_ = services_;
  groupServices_.commandLog = nullptr;
  groupServices_.clients = nullptr;
  group_ = std::make_unique<GroupNode>(groupServices_);
  std::string error;
  if (group_->Start(std::move(options), &error) != 1) {
    serverLog_.PrintConsole(
        "Error: Start node %llu of the group failed: %s.\r\n",
        static_cast<unsigned long long>(settings.id), error.c_str());
    group_.reset();
    return false;
  }
  if (settings.recover) {
    const int mark = ::open(recovered.c_str(), O_WRONLY | O_CREAT, 0600);
    if (mark >= 0) {
      (void)::fsync(mark);
      ::close(mark);
    }
    serverLog_.PrintConsole(
        "Group: the voters of [group] were forced on the log; start the "
        "others from a copy of %s, and this node without Recover=1.\r\n",
        settings.directory.c_str());
  }
  services_.commandLog = nullptr;
  services_.group = group_.get();
  serverLog_.LogFile("Start: node %llu of a group of %zu.\r\n",
                     static_cast<unsigned long long>(settings.id),
                     settings.nodes.size());
  return true;
}

void CacheServer::StopGroup() {
  if (group_ == nullptr) return;
  group_->TransferLeadership(std::chrono::milliseconds(
      2 * static_cast<int64_t>(app_.group.electionTimeoutMs)));
  group_->Stop();
}

bool CacheServer::StartSweeper() {
  if (sweeper.running()) return true;
  const AppContext& app = app_;
  if (app.IntervalDelExpire == 0) return false;
  const bool started = sweeper.Start(IntervalMs(app.IntervalDelExpire),
                                     app.DelExpireNum, &store);
  if (!started) {
    AppContext::PrintConsole("Error: Start expired-key sweeper failed.\r\n");
  }
  return started;
}

void CacheServer::StopSweeper() { sweeper.Stop(); }

bool CacheServer::StartLogFlusher() {
  const int32_t seconds = app_.IntervalDelExpire;
  // The flush bounds how long an acknowledged write stays in memory only,
  // so it runs whether or not the sweeper does.
  const std::chrono::milliseconds interval =
      seconds != 0 ? IntervalMs(seconds) : std::chrono::milliseconds(1000);
  const bool started = flusher_.Start(interval, &commandLog_,
                                      [this] { return SnapshotForLostLog(); });
  if (!started) {
    AppContext::PrintConsole("Error: Start command-log flusher failed.\r\n");
  }
  return started;
}

void CacheServer::StopLogFlusher() { flusher_.Stop(); }

void CacheServer::SyncLogOnce() {
  PeriodicFlusher::RunOnce(&commandLog_,
                           [this] { return SnapshotForLostLog(); });
}

bool CacheServer::SnapshotForLostLog() {
  // Its end in brindled.log, as a size-triggered snapshot's.
  const bool written = snapshotter_.Snapshot();
  serverLog_.LogFile(written ? "Backup finished.\r\n" : "Backup failed.\r\n");
  return written;
}

void CacheServer::SetStatusValues(int a, int b) {
  statusValues[0].store(a, std::memory_order_relaxed);
  statusValues[1].store(b, std::memory_order_relaxed);
}

}  // namespace brindled
