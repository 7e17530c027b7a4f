// Snapshots: backup.db written from a forked child's copy of the store while
// the server goes on, the command log switched to a fresh file at the
// copy's starting point. docs/snapshot.md describes the files.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <system_error>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "app/file_io.h"
#include "cmdlog/log_format.h"
#include "store/kv_store_pool.h"

namespace {

bool Exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// True when the file is gone, whether or not it was there.
bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Appends the bytes of from to to and syncs to. On failure to is cut back
// to its former size. *formerSize: the size of to before.
bool AppendFileTo(const std::string& from, const std::string& to,
                  off_t* formerSize) {
  const int in = OpenRetrying(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  const int out = OpenRetrying(to.c_str(), O_WRONLY | O_APPEND);
  if (out < 0) {
    ::close(in);
    return false;
  }
  struct stat status;
  bool ok = ::fstat(out, &status) == 0;
  *formerSize = ok ? status.st_size : 0;
  char chunk[65536];
  while (ok) {
    const ssize_t got = ::read(in, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = WriteAll(out, chunk, static_cast<size_t>(got));
  }
  if (ok) ok = ::fsync(out) == 0;
  if (!ok && ::fstat(out, &status) == 0 && status.st_size > *formerSize) {
    (void)::ftruncate(out, *formerSize);
  }
  ::close(in);
  ::close(out);
  return ok;
}

// The copy itself: a fresh temporary file, the whole store in one step.
bool WriteSnapshotFile(KvStore* store, const std::string& path) {
  if (!RemoveFile(path)) return false;
  return store->BackupTo(path.c_str(), -1, 0) == 1;
}

// The forked child: it touches nothing but SQLite and its file, and ends
// with the parent's thread that forked it, so that no orphan goes on
// copying after a crash.
[[noreturn]] void CopyInChild(KvStore* store, const std::string& path,
                              pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    ::_exit(1);
  }
  // Let go of the parent's sockets and files at once: held here, a closed
  // connection would not end for its peer until the copy is done, and the
  // listening port would stay taken. The store is memory; the copy opens
  // its own file.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::_exit(WriteSnapshotFile(store, path) ? 0 : 1);
}

// The child's pid, or -1 when fork failed.
pid_t ForkCopy(KvStore* store, const std::string& path) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) CopyInChild(store, path, parent);
  return child;
}

}  // namespace

std::string CacheServer::BacklogPath(const char* name) const {
  return AppContext::Instance().backlogDirectory + "/" + name;
}

bool CacheServer::Snapshot() {
  (void)BeginSnapshot(true);
  const bool written = RunSnapshot(false) == SnapshotOutcome::kWritten;
  EndSnapshot();
  return written;
}

bool CacheServer::BeginSnapshot(bool wait) {
  {
    std::unique_lock<std::mutex> state(snapshotStateLock_);
    if (snapshotRunning_ && !wait) return false;
    snapshotEnded_.wait(state, [this] { return !snapshotRunning_; });
    snapshotRunning_ = true;
  }
  // The last reaper has ended its snapshot; it only has to return.
  if (reaper_.joinable()) reaper_.join();
  return true;
}

void CacheServer::EndSnapshot() {
  {
    std::lock_guard<std::mutex> state(snapshotStateLock_);
    snapshotRunning_ = false;
  }
  snapshotEnded_.notify_all();
}

CacheServer::SnapshotOutcome CacheServer::RunSnapshot(bool background) {
  const std::string temp = BacklogPath(kSnapshotTempFileName);
  uint64_t position = 0;
  pid_t child = -1;
  bool written = false;
  {
    // On a handler's thread this shares the loan it holds; elsewhere it
    // waits like any borrower. Either way no statement runs and no record
    // is appended while it is held.
    StoreLease lease(&pool);
    KvStore* store = lease.store();
    if (store == nullptr) return SnapshotOutcome::kFailed;
    {
      std::lock_guard<std::mutex> hold(appendLock_);
      if (!SwitchLogFile(&position)) return SnapshotOutcome::kFailed;
    }
    if (snapshotInChild) {
      child = background ? ForkOnReaper(store, temp, position)
                         : ForkCopy(store, temp);
    }
    // No child: copy here, under the lease.
    if (child < 0) written = WriteSnapshotFile(store, temp);
  }
  if (child < 0) {
    if (written) {
      written = InstallSnapshot();
    } else {
      (void)RemoveFile(temp);
    }
    RecordSnapshotResult(written, position);
    return written ? SnapshotOutcome::kWritten : SnapshotOutcome::kFailed;
  }
  if (background) return SnapshotOutcome::kReaping;
  return FinishForkedSnapshot(child, position) ? SnapshotOutcome::kWritten
                                               : SnapshotOutcome::kFailed;
}

pid_t CacheServer::ForkOnReaper(KvStore* store, const std::string& temp,
                                uint64_t position) {
  // The reaper forks, so that the child, which ends with the thread that
  // forked it, outlives the handler's thread; this thread keeps the store
  // lease until the fork is done.
  std::promise<pid_t> forked;
  std::future<pid_t> child = forked.get_future();
  try {
    reaper_ = std::jthread(
        [this, store, temp, position, forked = std::move(forked)]() mutable {
          const pid_t pid = ForkCopy(store, temp);
          forked.set_value(pid);
          if (pid < 0) return;
          const bool ok = FinishForkedSnapshot(pid, position);
          AppContext::Instance().LogFile(ok ? "Backup finished.\r\n"
                                            : "Backup failed.\r\n");
          EndSnapshot();
        });
  } catch (const std::system_error&) {
    return -1;
  }
  return child.get();
}

bool CacheServer::SwitchLogFile(uint64_t* position) {
  if (!RecoverSnapshotFiles()) return false;
  AppContext& app = AppContext::Instance();
  uint64_t fileSize = 0;
  // Every record so far goes to the file being switched out, synced.
  if (respLog.Flush(app.respLogPath.c_str(), &fileSize) != 1) return false;
  *position = ringBuffer.totalWritten();
  const std::string old = BacklogPath(kOldLogFileName);
  if (Exists(app.respLogPath)) {
    if (!Exists(old)) {
      if (::rename(app.respLogPath.c_str(), old.c_str()) != 0) return false;
    } else {
      // A failed snapshot left respback.old: it is still needed, and this
      // log continues it.
      off_t formerSize = 0;
      if (!AppendFileTo(app.respLogPath, old, &formerSize)) return false;
      if (!RemoveFile(app.respLogPath) &&
          ::truncate(app.respLogPath.c_str(), 0) != 0) {
        // Its records must not be in both files.
        (void)::truncate(old.c_str(), formerSize);
        return false;
      }
    }
    SyncDirectory(app.backlogDirectory);
  }
  // The fresh log starts with a SELECT record.
  lastLoggedDb_ = kNoDatabase;
  std::lock_guard<std::mutex> sizes(logLock);
  bytesSinceSnapshot = 0;
  return true;
}

bool CacheServer::FinishForkedSnapshot(pid_t child, uint64_t position) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  bool ok = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) {
    ok = InstallSnapshot();
  } else {
    (void)RemoveFile(BacklogPath(kSnapshotTempFileName));
  }
  RecordSnapshotResult(ok, position);
  return ok;
}

bool CacheServer::InstallSnapshot() {
  const std::string& directory = AppContext::Instance().backlogDirectory;
  const std::string old = BacklogPath(kOldLogFileName);
  const std::string done = BacklogPath(kDoneLogFileName);
  const std::string temp = BacklogPath(kSnapshotTempFileName);
  const std::string snapshot = BacklogPath(kSnapshotFileName);
  // respback.done marks the written snapshot as complete: a crash from here
  // on is finished by RecoverSnapshotFiles, never by replaying the old log
  // over a snapshot that already holds it.
  const bool haveOld = Exists(old);
  if (haveOld) {
    if (::rename(old.c_str(), done.c_str()) != 0) {
      (void)RemoveFile(temp);
      return false;
    }
    SyncDirectory(directory);
  }
  if (::rename(temp.c_str(), snapshot.c_str()) != 0) {
    // Undone, or left for RecoverSnapshotFiles to complete.
    if (!haveOld || ::rename(done.c_str(), old.c_str()) == 0) {
      (void)RemoveFile(temp);
    }
    return false;
  }
  SyncDirectory(directory);
  if (haveOld) (void)RemoveFile(done);
  return true;
}

void CacheServer::RecordSnapshotResult(bool ok, uint64_t position) {
  if (!ok) return;
  struct stat status;
  const uint64_t logSize =
      ::stat(AppContext::Instance().respLogPath.c_str(), &status) == 0
          ? static_cast<uint64_t>(status.st_size)
          : 0;
  lastSnapshotTime.store(static_cast<int64_t>(std::time(nullptr)),
                         std::memory_order_relaxed);
  std::lock_guard<std::mutex> sizes(logLock);
  snapshotRingPosition = position;
  bytesSinceSnapshot = logSize;
}

bool CacheServer::RecoverSnapshotFiles() {
  const std::string done = BacklogPath(kDoneLogFileName);
  const std::string temp = BacklogPath(kSnapshotTempFileName);
  // Without respback.done a temporary file is an unfinished copy.
  if (!Exists(done)) return RemoveFile(temp);
  if (Exists(temp)) {
    if (::rename(temp.c_str(), BacklogPath(kSnapshotFileName).c_str()) != 0) {
      return false;
    }
    SyncDirectory(AppContext::Instance().backlogDirectory);
  }
  return RemoveFile(done);
}

void CacheServer::RunConsoleBackup() {
  const auto start = std::chrono::steady_clock::now();
  const bool written = Snapshot();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (written) {
    AppContext::PrintConsole("Backup ok, elapse %0.3fs!\r\n",
                             static_cast<double>(elapsed.count()) / 1000.0);
  } else {
    AppContext::PrintConsoleText("Backup failed.\r\n");
  }
}
