// PeriodicFlusher: the thread that writes the command log's buffer to the
// file every interval, so that an acknowledged write stays in memory only
// for about one interval, whatever else runs (the expired-key sweeper may be
// off). After each flush it checks that the log's file is still in place,
// and takes a snapshot when it was lost (CommandLog::CheckFile), again at
// every interval until one is written.
//
// Threading: Start and Stop on one thread (the main thread); the flushes run
// on the flusher's own thread. Ownership: owns its thread; the command log
// is borrowed and must outlive Stop (the destructor stops the thread too),
// and so must whatever the snapshot call touches.
#ifndef BRINDLED_CMDLOG_PERIODIC_FLUSHER_H_
#define BRINDLED_CMDLOG_PERIODIC_FLUSHER_H_

#include <chrono>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class CommandLog;

class PeriodicFlusher {
 public:
  // Takes a snapshot, on the flusher's thread (which holds no shard); true
  // when it was written.
  using SnapshotCall = std::function<bool()>;

  PeriodicFlusher() = default;
  PeriodicFlusher(const PeriodicFlusher&) = delete;
  PeriodicFlusher& operator=(const PeriodicFlusher&) = delete;
  ~PeriodicFlusher();

  // Starts the thread: every interval (at least a millisecond) the log's
  // buffer is written and synced, and its file checked (RunOnce). True when
  // the thread runs (also when it already ran); false when it could not be
  // created.
  [[nodiscard]] bool Start(std::chrono::milliseconds interval, CommandLog* log,
                           SnapshotCall snapshot);
  // One round of the thread's work: the flush, then the check of the file,
  // with a snapshot (and, when it fails, the refusal of writes) when the
  // file was lost. For the thread, and for tests that run it on their own.
  static void RunOnce(CommandLog* log, const SnapshotCall& snapshot);
  // Wakes the thread and returns once it has ended; a flush under way
  // finishes first. Safe when not started, and more than once.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  void Loop();

  // Set by Start before the thread exists, then read by the thread alone.
  std::chrono::milliseconds interval_{0};
  CommandLog* log_ = nullptr;
  SnapshotCall snapshot_;

  std::thread thread_;
  Mutex lock_;
  CondVar wake_;
  bool stop_ GUARDED_BY(lock_) = false;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_PERIODIC_FLUSHER_H_
