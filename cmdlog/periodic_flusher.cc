/*
 * Alternates a timed wait with one round of log upkeep on a background thread. Start fills the
 * plain fields before creating the thread, so Loop reads them without lock_; only stop_ is shared
 * under it. Stop sets that flag, wakes the wait and joins.
 */
#include "cmdlog/periodic_flusher.h"

#include <system_error>
#include <utility>

#include "cmdlog/command_log.h"

namespace brindled {

PeriodicFlusher::~PeriodicFlusher() { Stop(); }

bool PeriodicFlusher::Start(std::chrono::milliseconds interval, CommandLog* log,
                            SnapshotCall snapshot) {
  if (thread_.joinable()) return true;
  interval_ = interval < std::chrono::milliseconds(1)
                  ? std::chrono::milliseconds(1)
                  : interval;
  log_ = log;
  snapshot_ = std::move(snapshot);
  {
    MutexLock hold(&lock_);
    stop_ = false;
  }
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PeriodicFlusher::Stop() {
  if (!thread_.joinable()) return;
  {
    MutexLock hold(&lock_);
    stop_ = true;
  }
  wake_.SignalAll();
  thread_.join();
}

void PeriodicFlusher::Loop() {
  for (;;) {
    {
      MutexLock hold(&lock_);
      const auto deadline = std::chrono::steady_clock::now() + interval_;
      // An early wake-up waits again for the same deadline, so it cannot shorten the interval.
      while (!stop_ && wake_.WaitUntil(&lock_, deadline)) {
      }
      if (stop_) return;
    }
    // lock_ is released by now, so Stop can set stop_ during a slow round.
    RunOnce(log_, snapshot_);
  }
}

void PeriodicFlusher::RunOnce(CommandLog* log, const SnapshotCall& snapshot) {
  // A failed write keeps the records buffered for the next tick.
  (void)log->Flush();
  if (log->CheckFile() == 1 || !snapshot) return;
  // The snapshot writes the whole store and starts a fresh file.
  if (!snapshot()) log->NoteLostFileSnapshotFailed();
}

}  // namespace brindled
