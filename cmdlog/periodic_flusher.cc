/*
 * Runs a background loop that sleeps for the interval, flushes the log with lock_ released and
 * starts the next interval only when that flush has returned; Stop ends it without a last flush.
 */
#include "cmdlog/periodic_flusher.h"

#include <system_error>

#include "cmdlog/command_log.h"

namespace brindled {

PeriodicFlusher::~PeriodicFlusher() { Stop(); }

bool PeriodicFlusher::Start(std::chrono::milliseconds interval,
                            CommandLog* log) {
  if (thread_.joinable()) return true;
  interval_ = interval < std::chrono::milliseconds(1)
                  ? std::chrono::milliseconds(1)
                  : interval;
  log_ = log;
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
    // Set under lock_, so the thread cannot check stop_ and then miss the signal before it sleeps.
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
      // An early wake-up waits again for the same deadline, not for a fresh interval.
      while (!stop_ && wake_.WaitUntil(&lock_, deadline)) {
      }
      if (stop_) return;
    }
    // A failed write keeps the records buffered for the next tick.
    (void)log_->Flush();
  }
}

}  // namespace brindled
