#include "durability/snapshotter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <future>
#include <new>
#include <system_error>
#include <utility>

#include "cmdlog/log_format.h"
#include "durability/child_wait.h"
#include "durability/forked_copy.h"
#include "durability/snapshot_files.h"
#include "store/sharded_store.h"
#include "store/snapshot_file.h"
#include "store/store_lease.h"

namespace brindled {

// The step that failed and its errno (0: the step gives none). Plain bytes,
// so that a forked child can fill one in memory it shares with the parent.
struct SnapshotFailure {
  // Room for a copy's cause as SQLite words it.
  char step[256] = {};
  int error = 0;

  void Set(int errorNumber, const char* format, const char* a,
           const char* b = "") {
    std::snprintf(step, sizeof step, format, a, b);
    error = errorNumber;
  }
};

namespace {

// A SnapshotFailure in memory shared with a forked child, which fills it in
// before it exits. When the mapping fails the report is private to each
// process: the child's reason is then lost, not its exit status.
class SharedFailure {
 public:
  SharedFailure() {
    void* memory =
        ::mmap(nullptr, sizeof(SnapshotFailure), PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) shared_ = new (memory) SnapshotFailure();
  }
  ~SharedFailure() {
    if (shared_ != nullptr) ::munmap(shared_, sizeof *shared_);
  }
  SharedFailure(const SharedFailure&) = delete;
  SharedFailure& operator=(const SharedFailure&) = delete;

  SnapshotFailure* get() { return shared_ != nullptr ? shared_ : &private_; }

 private:
  SnapshotFailure* shared_ = nullptr;
  SnapshotFailure private_;
};

}  // namespace

Snapshotter::Snapshotter(ShardedStore* store, CommandLog* log,
                         FileSystem* fileSystem, std::string backlogDirectory,
                         ServerLog* serverLog)
    : store_(store),
      log_(log),
      fileSystem_(PosixFileSystem::Or(fileSystem)),
      directory_(std::move(backlogDirectory)),
      serverLog_(serverLog) {}

Snapshotter::~Snapshotter() {
  if (reaper_.joinable()) reaper_.join();
}

std::string Snapshotter::Path(const char* name) const {
  return directory_ + "/" + name;
}

int Snapshotter::RecoverFiles() {
  return RecoverSnapshotFiles(fileSystem_, directory_, serverLog_);
}

bool Snapshotter::Snapshot() {
  (void)Begin(true);
  const bool written = Run() == Outcome::kWritten;
  End();
  return written;
}

void Snapshotter::StartSizeTriggered() {
  if (!Begin(false)) return;  // the running one will do
  serverLog_->LogFile("Begin backup......\r\n");
  // The cut holds every shard, and the appending thread holds its key's:
  // the whole snapshot runs on the reaper, which holds none, and the
  // handler goes on at once.
  // The reaper must not end the snapshot before reaper_ holds it: the next
  // snapshot's Begin joins reaper_.
  std::promise<void> held;
  std::shared_future<void> reaperHeld = held.get_future().share();
  try {
    reaper_ = std::jthread([this, reaperHeld] {
      const Outcome outcome = Run();
      serverLog_->LogFile(outcome == Outcome::kWritten ? "Backup finished.\r\n"
                                                       : "Backup failed.\r\n");
      reaperHeld.wait();
      End();
    });
  } catch (const std::system_error&) {
    serverLog_->LogFile("Snapshot: its thread could not be started.\r\n");
    serverLog_->LogFile("Backup failed.\r\n");
    End();
    return;
  }
  held.set_value();
}

bool Snapshotter::Begin(bool wait) {
  {
    MutexLock state(&stateLock_);
    if (running_ && !wait) return false;
    while (running_) ended_.Wait(&stateLock_);
    running_ = true;
  }
  // The last reaper has ended its snapshot; it only has to return.
  if (reaper_.joinable()) reaper_.join();
  return true;
}

void Snapshotter::End() {
  {
    MutexLock state(&stateLock_);
    running_ = false;
  }
  ended_.SignalAll();
}

Snapshotter::Outcome Snapshotter::Run() {
  uint64_t position = 0;
  pid_t child = -1;
  bool written = false;
  // Filled by whichever process copies: this one, or a child forked here.
  SharedFailure failure;
  // Most of the log reaches the disk before every shard is held, so that
  // the sync under the hold has only the last writes left to wait for.
  (void)log_->Flush();
  {
    // Every shard, in order: no statement runs and no record is appended
    // while they are held, so the copy and the log's switch are one moment
    // of the whole store.
    AllShardsLease all(store_);
    if (RecoverFiles() != 1) return Outcome::kFailed;
    switch (log_->SwitchFile([this] { return MoveLogAside(); }, &position)) {
      case CommandLog::SwitchResult::kSwitched:
        break;
      case CommandLog::SwitchResult::kFlushFailed:
        serverLog_->LogFile("Snapshot: flush of %s failed: %s.\r\n",
                            kCommandLogFileName, ErrorText(errno).c_str());
        return Outcome::kFailed;
      case CommandLog::SwitchResult::kMoveFailed:
        return Outcome::kFailed;  // logged by MoveLogAside
    }
    if (copyInChild_) {
      SnapshotFailure* report = failure.get();
      child = ForkCopy([this, report] { return WriteCopy(report); });
    }
    // No child: copy here, under the shards.
    if (child < 0) written = WriteCopy(failure.get());
  }
  if (child < 0) {
    if (written) {
      written = Install();
    } else {
      LogFailure(*failure.get());
      (void)fileSystem_->Remove(Path(kSnapshotTempFileName).c_str());
    }
    RecordResult(written, position);
    return written ? Outcome::kWritten : Outcome::kFailed;
  }
  return FinishForked(child, failure.get(), position) ? Outcome::kWritten
                                                      : Outcome::kFailed;
}

bool Snapshotter::MoveLogAside() {
  const std::string& logPath = log_->path();
  const std::string old = Path(kOldLogFileName);
  if (fileSystem_->Exists(logPath.c_str()) != 1) return true;
  if (fileSystem_->Exists(old.c_str()) != 1) {
    if (fileSystem_->Rename(logPath.c_str(), old.c_str()) != 0) {
      serverLog_->LogFile("Snapshot: rename %s to %s failed: %s.\r\n",
                          kCommandLogFileName, kOldLogFileName,
                          ErrorText(errno).c_str());
      return false;
    }
  } else {
    // A failed snapshot left respback.old: it is still needed, and this
    // log continues it.
    off_t formerSize = 0;
    if (!AppendFileTo(logPath, old, &formerSize)) return false;
    if (fileSystem_->Remove(logPath.c_str()) != 1 &&
        fileSystem_->TruncatePath(logPath.c_str(), 0) != 0) {
      serverLog_->LogFile("Snapshot: removal of %s failed: %s.\r\n",
                          kCommandLogFileName, ErrorText(errno).c_str());
      // Its records must not be in both files.
      (void)fileSystem_->TruncatePath(old.c_str(), formerSize);
      return false;
    }
  }
  (void)fileSystem_->SyncDirectory(directory_.c_str());
  return true;
}

bool Snapshotter::AppendFileTo(const std::string& from, const std::string& to,
                               off_t* formerSize) {
  *formerSize = 0;
  const char* step = nullptr;
  const int in = fileSystem_->Open(from.c_str(), O_RDONLY, 0);
  const int out =
      in < 0 ? -1 : fileSystem_->Open(to.c_str(), O_WRONLY | O_APPEND, 0);
  if (in < 0 || out < 0) step = "open";
  if (step == nullptr) {
    *formerSize = fileSystem_->Size(out);
    if (*formerSize < 0) {
      *formerSize = 0;
      step = "size";
    }
  }
  char chunk[65536];
  while (step == nullptr) {
    const ssize_t got = fileSystem_->Read(in, chunk, sizeof chunk);
    if (got < 0) step = "read";
    if (got <= 0) break;
    if (fileSystem_->WriteAll(out, chunk, static_cast<size_t>(got)) != 1) {
      step = "write";
    }
  }
  if (step == nullptr && fileSystem_->Sync(out) != 0) step = "sync";
  if (step != nullptr) {
    serverLog_->LogFile(
        "Snapshot: append of %s to %s failed at the %s: %s.\r\n",
        kCommandLogFileName, kOldLogFileName, step, ErrorText(errno).c_str());
    if (out >= 0) {
      const off_t size = fileSystem_->Size(out);
      if (size > *formerSize) (void)fileSystem_->Truncate(out, *formerSize);
    }
  }
  if (in >= 0) fileSystem_->Close(in);
  if (out >= 0) fileSystem_->Close(out);
  return step == nullptr;
}

bool Snapshotter::WriteCopy(SnapshotFailure* failure) {
  const std::string temp = Path(kSnapshotTempFileName);
  if (fileSystem_->Remove(temp.c_str()) != 1) {
    failure->Set(errno, "removal of %s", kSnapshotTempFileName);
    return false;
  }
  std::string problem;
  int error = 0;
  if (WriteSnapshotFile(store_, temp.c_str(), &problem, &error) != 1) {
    // The cause goes inside the parentheses: the step is the copy.
    if (error != 0) problem += ": " + ErrorText(error);
    failure->Set(0, "copy of the store to %s (%s)", kSnapshotTempFileName,
                 problem.c_str());
    return false;
  }
  // SQLite wrote it without a journal or a sync of its own.
  const int fd = fileSystem_->Open(temp.c_str(), O_RDONLY, 0);
  const bool synced = fd >= 0 && fileSystem_->Sync(fd) == 0;
  if (!synced) failure->Set(errno, "sync of %s", kSnapshotTempFileName);
  if (fd >= 0) fileSystem_->Close(fd);
  return synced;
}

void Snapshotter::LogFailure(const SnapshotFailure& failure) {
  if (failure.step[0] == '\0') return;
  if (failure.error != 0) {
    serverLog_->LogFile("Snapshot: %s failed: %s.\r\n", failure.step,
                        ErrorText(failure.error).c_str());
  } else {
    serverLog_->LogFile("Snapshot: %s failed.\r\n", failure.step);
  }
}

bool Snapshotter::FinishForked(pid_t child, SnapshotFailure* report,
                               uint64_t position) {
  const std::string temp = Path(kSnapshotTempFileName);
  int status = 0;
  const ChildWaitResult waited =
      WaitForCopyingChild(child, temp.c_str(), childStallLimit_, &status);
  bool ok = waited == ChildWaitResult::kExited && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
  if (ok) {
    ok = Install();
  } else {
    if (waited == ChildWaitResult::kFailed) {
      serverLog_->LogFile(
          "Snapshot: waiting for the copying child failed: %s.\r\n",
          ErrorText(errno).c_str());
    } else if (waited == ChildWaitResult::kStalled) {
      serverLog_->LogFile(
          "Snapshot: the copying child made no progress for %.3g s and was "
          "killed.\r\n",
          std::chrono::duration<double>(childStallLimit_).count());
    } else if (WIFSIGNALED(status)) {
      serverLog_->LogFile(
          "Snapshot: the copying child was killed by signal %d.\r\n",
          WTERMSIG(status));
    } else if (report->step[0] != '\0') {
      LogFailure(*report);
    } else {
      serverLog_->LogFile("Snapshot: the copying child failed (status %d).\r\n",
                          WIFEXITED(status) ? WEXITSTATUS(status) : status);
    }
    (void)fileSystem_->Remove(temp.c_str());
  }
  RecordResult(ok, position);
  return ok;
}

bool Snapshotter::Install() {
  const std::string old = Path(kOldLogFileName);
  const std::string done = Path(kDoneLogFileName);
  const std::string temp = Path(kSnapshotTempFileName);
  const std::string snapshot = Path(kSnapshotFileName);
  // respback.done marks the written snapshot as complete: a crash from here
  // on is finished by RecoverFiles, never by replaying the old log over a
  // snapshot that already holds it.
  const bool haveOld = fileSystem_->Exists(old.c_str()) == 1;
  if (haveOld) {
    if (fileSystem_->Rename(old.c_str(), done.c_str()) != 0) {
      serverLog_->LogFile("Snapshot: rename %s to %s failed: %s.\r\n",
                          kOldLogFileName, kDoneLogFileName,
                          ErrorText(errno).c_str());
      (void)fileSystem_->Remove(temp.c_str());
      return false;
    }
    (void)fileSystem_->SyncDirectory(directory_.c_str());
  }
  if (fileSystem_->Rename(temp.c_str(), snapshot.c_str()) != 0) {
    serverLog_->LogFile("Snapshot: rename %s to %s failed: %s.\r\n",
                        kSnapshotTempFileName, kSnapshotFileName,
                        ErrorText(errno).c_str());
    // Undone, or left for RecoverFiles to complete.
    if (!haveOld || fileSystem_->Rename(done.c_str(), old.c_str()) == 0) {
      (void)fileSystem_->Remove(temp.c_str());
    }
    return false;
  }
  (void)fileSystem_->SyncDirectory(directory_.c_str());
  if (haveOld) (void)fileSystem_->Remove(done.c_str());
  return true;
}

void Snapshotter::RecordResult(bool ok, uint64_t position) {
  if (!ok) return;
  lastSnapshotTime_.store(static_cast<int64_t>(std::time(nullptr)),
                          std::memory_order_relaxed);
  // What the next log-triggered snapshot's share is of.
  struct stat status;
  if (fileSystem_->Stat(Path(kSnapshotFileName).c_str(), &status) == 0) {
    log_->NoteSnapshotSize(static_cast<uint64_t>(status.st_size));
  }
  log_->NoteSnapshotTaken(position);
}

}  // namespace brindled
