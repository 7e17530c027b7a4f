// Snapshotter: writes backup.db, the store at one moment, and switches the
// command log to a fresh file at that moment (docs/snapshot.md). The copy is
// made in a forked child from the fork's image of the store while the server
// goes on; without a child (fork failed, or copyInChild off) it is made
// with every shard held. Only one snapshot runs at a time: Snapshot waits
// for a running one, a size-triggered one leaves it to the one that runs.
// Every failure is logged to the file log with its step and errno, before
// the "Backup failed." line where one is due.
//
// Threading: safe from any thread that holds no shard; StartSizeTriggered
// also from one that holds a shard, since its snapshot runs whole on a
// reaper thread of its own. SetCopyInChild and SetChildStallLimit only
// before the first snapshot.
// Ownership: owns the reaper thread, joined by the destructor. The store, the
// command log, the file system and the server log are borrowed and must
// outlive the snapshotter.
#ifndef BRINDLED_DURABILITY_SNAPSHOTTER_H_
#define BRINDLED_DURABILITY_SNAPSHOTTER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/server_log.h"
#include "base/thread_annotations.h"
#include "cmdlog/command_log.h"
#include "cmdlog/file_system.h"

namespace brindled {

class ShardedStore;

// The step of a snapshot that failed, and its errno (snapshotter.cc).
struct SnapshotFailure;

class Snapshotter {
 public:
  // How long a copying child may go without any sign of progress (CPU
  // time, a read or write, a wait for the disk) before it is killed and the
  // snapshot fails. A copy always shows one within milliseconds, also a
  // 1M-key copy whose disk is slow (its waits for the disk count), so only
  // a child blocked for ever on a lock reaches it; a minute leaves room for
  // a machine too loaded to give it a CPU.
  static constexpr std::chrono::milliseconds kChildStallLimit{60000};

  Snapshotter(ShardedStore* store, CommandLog* log, FileSystem* fileSystem,
              std::string backlogDirectory, ServerLog* serverLog);
  Snapshotter(const Snapshotter&) = delete;
  Snapshotter& operator=(const Snapshotter&) = delete;
  ~Snapshotter();

  // Writes the store to backup.db and drops the log records it holds,
  // waiting for a running snapshot first. True when written.
  [[nodiscard]] bool Snapshot();
  // The command log's size trigger: starts a snapshot unless one runs, with
  // "Begin backup......" and its outcome in the file log. It runs on the
  // reaper, so the caller (a handler, holding its key's shard) does not wait.
  void StartSizeTriggered();

  // Completes or clears what an interrupted snapshot left. 1 done, 0 failed
  // (logged).
  [[nodiscard]] int RecoverFiles();

  // Unix seconds when the last snapshot of this run was written; 0 before
  // the first.
  int64_t lastSnapshotTime() const {
    return lastSnapshotTime_.load(std::memory_order_relaxed);
  }
  // Copies in a forked child (true, the default) or with the shards held.
  void SetCopyInChild(bool copyInChild) { copyInChild_ = copyInChild; }
  bool copyInChild() const { return copyInChild_; }
  void SetChildStallLimit(std::chrono::milliseconds limit) {
    childStallLimit_ = limit;
  }

 private:
  enum class Outcome { kFailed, kWritten };

  // Marks a snapshot as running: waits for one that runs, or gives up
  // (false) when wait is false. Then joins the reaper of the last one.
  bool Begin(bool wait) EXCLUDES(stateLock_);
  void End() EXCLUDES(stateLock_);
  // One snapshot, marked as running by the caller, who holds no shard: it
  // holds every shard for the cut, forks the copy and waits for it.
  Outcome Run();
  // The log's file moved aside: respback.log renamed to respback.old, or
  // appended to the one a failed snapshot left. Runs inside the command
  // log's switch.
  bool MoveLogAside();
  // Appends the file from to the file to and syncs it; on failure to is cut
  // back to *formerSize, its size before.
  bool AppendFileTo(const std::string& from, const std::string& to,
                    off_t* formerSize);
  // A fresh temporary file with the whole store in it, synced. Also run in
  // the forked child, where failure goes to report instead of the log.
  bool WriteCopy(SnapshotFailure* failure);
  // Waits for the copying child (killed when it stalls) and puts its file in
  // place.
  bool FinishForked(pid_t child, SnapshotFailure* report, uint64_t position);
  // Renames the written snapshot over backup.db and drops respback.old.
  bool Install();
  // Success: the ring position and the log size since; failure: nothing.
  void RecordResult(bool ok, uint64_t position);
  void LogFailure(const SnapshotFailure& failure);
  std::string Path(const char* name) const;

  ShardedStore* const store_;
  CommandLog* const log_;
  FileSystem* const fileSystem_;
  const std::string directory_;
  ServerLog* const serverLog_;
  bool copyInChild_ = true;
  std::chrono::milliseconds childStallLimit_ = kChildStallLimit;
  std::atomic<int64_t> lastSnapshotTime_{0};

  Mutex stateLock_;
  CondVar ended_;
  bool running_ GUARDED_BY(stateLock_) = false;
  // Waits for a size-triggered snapshot's child. Only the thread that marked
  // a snapshot as running touches it; last member, so that it is joined
  // before anything it uses goes away.
  std::jthread reaper_;
};

}  // namespace brindled

#endif  // BRINDLED_DURABILITY_SNAPSHOTTER_H_
