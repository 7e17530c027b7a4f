// ConsoleQueue: the console's output, written at once while the console
// takes it and otherwise by one thread of its own behind a bounded queue,
// so that a console nobody reads (a full pipe) never stalls the threads
// that log. Lines that find the queue full are dropped and counted; where
// they went missing the output says "N log lines dropped." once writing
// resumes. The text and order of every line written stay as they were
// pushed.
//
// Threading: every member is safe from any thread. The writer thread is the
// only one that writes to the descriptor.
// Ownership: the descriptor is borrowed. Instance() is never destroyed (its
// writer may be blocked in a write at exit, which a join would wait for
// forever); any other queue joins its writer in the destructor, so its
// descriptor must be drained by someone until then.
#ifndef BRINDLED_APP_CONSOLE_QUEUE_H_
#define BRINDLED_APP_CONSOLE_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class ConsoleQueue {
 public:
  // Lines waiting at most; a line's text is bounded by its caller.
  static constexpr size_t kMaxLines = 1024;

  // The queue in front of standard output.
  static ConsoleQueue& Instance();

  explicit ConsoleQueue(int fd);
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;
  ~ConsoleQueue();

  // Writes text now when nothing waits and the descriptor takes it without
  // blocking; else queues it, or drops and counts it when kMaxLines are
  // waiting. Never waits for the output.
  void Push(std::string_view text);
  // Queues text, waiting for room instead of dropping it: for the main
  // thread's own output (start-up lines, replies to console commands), which
  // must not go missing and may wait for a slow console.
  void PushWaiting(std::string_view text);
  // Waits until everything queued is written, the count of dropped lines
  // first queued, for at most timeout. True when all was written.
  bool Drain(std::chrono::milliseconds timeout);

 private:
  void Run();
  // Writes what the descriptor takes now without blocking, from the front
  // of text; returns the count written.
  size_t WriteWhileWritable(std::string_view text) REQUIRES(mutex_);
  void Queue(std::string_view text) REQUIRES(mutex_);
  // Queues the count of lines dropped since the last one written.
  void QueueDroppedNote() REQUIRES(mutex_);

  const int fd_;
  Mutex mutex_;
  CondVar changed_;
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  // Dropped since the last note was queued.
  uint64_t droppedPending_ GUARDED_BY(mutex_) = 0;
  // The writer holds a line taken off the queue and not yet written.
  bool writing_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};

}  // namespace brindled

#endif  // BRINDLED_APP_CONSOLE_QUEUE_H_
