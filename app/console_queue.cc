#include "app/console_queue.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brindled {

namespace {

// Writes all of text, or gives up at an error other than an interrupt (a
// closed console): nothing else can be done with the line.
void WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

ConsoleQueue& ConsoleQueue::Instance() {
  // Never destroyed: see the class comment.
  static ConsoleQueue* const queue = new ConsoleQueue(STDOUT_FILENO);
  return *queue;
}

ConsoleQueue::ConsoleQueue(int fd) : fd_(fd), writer_([this] { Run(); }) {}

ConsoleQueue::~ConsoleQueue() {
  {
    MutexLock lock(&mutex_);
    if (droppedPending_ > 0) QueueDroppedNote();
    stopping_ = true;
  }
  changed_.SignalAll();
  writer_.join();
}

void ConsoleQueue::QueueDroppedNote() {
  lines_.push_back(std::to_string(droppedPending_) + " log lines dropped.\r\n");
  droppedPending_ = 0;
}

size_t ConsoleQueue::WriteWhileWritable(std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    struct pollfd out = {fd_, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) break;
    // A pipe with room for one write of PIPE_BUF bytes takes it whole.
    size_t chunk = text.size() - written;
    if (chunk > PIPE_BUF) chunk = PIPE_BUF;
    const ssize_t n = ::write(fd_, text.data() + written, chunk);
    if (n < 0 && errno == EINTR) continue;
    // A console that fails (closed) loses the text, as a direct write
    // always did.
    if (n <= 0) return text.size();
    written += static_cast<size_t>(n);
  }
  return written;
}

void ConsoleQueue::Queue(std::string_view text) {
  // The note goes where the lines went missing, so it may pass the bound by
  // one.
  if (droppedPending_ > 0) QueueDroppedNote();
  if (lines_.empty() && !writing_) {
    text.remove_prefix(WriteWhileWritable(text));
    if (text.empty()) return;
  }
  lines_.emplace_back(text);
}

void ConsoleQueue::Push(std::string_view text) {
  {
    MutexLock lock(&mutex_);
    if (lines_.size() >= kMaxLines) {
      ++droppedPending_;
      return;
    }
    Queue(text);
  }
  changed_.SignalAll();
}

void ConsoleQueue::PushWaiting(std::string_view text) {
  {
    MutexLock lock(&mutex_);
    while (lines_.size() >= kMaxLines && !stopping_) changed_.Wait(&mutex_);
    Queue(text);
  }
  changed_.SignalAll();
}

bool ConsoleQueue::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mutex_);
  if (droppedPending_ > 0) {
    QueueDroppedNote();
    changed_.SignalAll();
  }
  while (!lines_.empty() || writing_) {
    if (!changed_.WaitUntil(&mutex_, deadline) &&
        std::chrono::steady_clock::now() >= deadline) {
      return lines_.empty() && !writing_;
    }
  }
  return true;
}

void ConsoleQueue::Run() {
  for (;;) {
    std::string line;
    {
      MutexLock lock(&mutex_);
      // Writing has caught up: say what went missing meanwhile.
      if (lines_.empty() && droppedPending_ > 0) QueueDroppedNote();
      while (lines_.empty() && !stopping_) changed_.Wait(&mutex_);
      if (lines_.empty()) return;
      line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
    }
    // Room was made: a waiting push may go on.
    changed_.SignalAll();
    WriteAll(fd_, line);
    {
      MutexLock lock(&mutex_);
      writing_ = false;
    }
    changed_.SignalAll();
  }
}

}  // namespace brindled
