// PeriodicFlusher: the thread that writes the command log's buffer to the
// file every interval, so that an acknowledged write stays in memory only
// for about one interval, whatever else runs (the expired-key sweeper may be
// off).
//
// Threading: Start and Stop on one thread (the main thread); the flushes run
// on the flusher's own thread. Ownership: owns its thread; the command log
// is borrowed and must outlive Stop (the destructor stops the thread too).
#ifndef BRINDLED_CMDLOG_PERIODIC_FLUSHER_H_
#define BRINDLED_CMDLOG_PERIODIC_FLUSHER_H_

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class CommandLog;

class PeriodicFlusher {
 public:
  PeriodicFlusher() = default;
  PeriodicFlusher(const PeriodicFlusher&) = delete;
  PeriodicFlusher& operator=(const PeriodicFlusher&) = delete;
  ~PeriodicFlusher();

  // Starts the thread: every interval (at least a millisecond) the log's
  // buffer is written and synced. True when the thread runs (also when it
  // already ran); false when it could not be created.
  [[nodiscard]] bool Start(std::chrono::milliseconds interval, CommandLog* log);
  // Wakes the thread and returns once it has ended; a flush under way
  // finishes first. Safe when not started, and more than once.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  void Loop();

  // Set by Start before the thread exists, then read by the thread alone.
  std::chrono::milliseconds interval_{0};
  CommandLog* log_ = nullptr;

  std::thread thread_;
  Mutex lock_;
  CondVar wake_;
  bool stop_ GUARDED_BY(lock_) = false;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_PERIODIC_FLUSHER_H_
