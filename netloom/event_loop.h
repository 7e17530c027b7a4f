// EventLoop: one epoll loop, run by one I/O thread.
#ifndef BRINDLED_NETLOOM_EVENT_LOOP_H_
#define BRINDLED_NETLOOM_EVENT_LOOP_H_

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "netloom/io_handler.h"
#include "netloom/park_timer.h"
#include "netloom/server_context.h"
#include "netloom/timer_wheel.h"

namespace netloom {

class TcpChannel;

// An epoll loop with a cross-thread task queue (swapped under a mutex,
// woken through an eventfd), a timerfd-driven TimerWheel, a ParkTimer for
// the precise deadlines of parked channels and one shared read buffer for
// all its channels.
// Threading: Run and everything not marked otherwise are loop thread only;
// Post, Quit and InLoopThread are safe from any thread.
// Ownership: owns its channels (deleted after the event batch in which they
// closed, or when the loop shuts down). *context must outlive the loop.
class EventLoop {
 public:
  EventLoop(ServerContext* context, int index);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the loop's descriptors could not be created.
  [[nodiscard]] bool Init();
  // Serves until Quit; then closes every channel (each gets its
  // disconnect callback) and runs the tasks still queued.
  void Run();
  // Safe from any thread.
  void Quit();
  // Queues task to run on the loop thread; a task may queue more. Safe from
  // any thread.
  void Post(std::function<void()> task);
  // Runs what is still queued on the calling thread; for use once the loop
  // thread has been joined.
  void DrainAfterJoin();
  // True when the loop has not come back to its events for kStalledMs (a
  // long request holds it; an idle loop still wakes for its ticks): new
  // connections go elsewhere. Safe from any thread.
  static constexpr int64_t kStalledMs = 500;
  bool Stalled(int64_t now_ms) const {
    return now_ms - turned_at_ms_.load(std::memory_order_relaxed) >
           kStalledMs;
  }
  // The clock Stalled reads: coarse monotonic milliseconds.
  static int64_t NowMs();
  // Safe from any thread.
  bool InLoopThread() const {
    return thread_id_.load(std::memory_order_acquire) ==
           std::this_thread::get_id();
  }

  // Takes over an accepted, non-blocking socket: a new channel.
  void Adopt(int fd, const sockaddr_storage& peer);

  // epoll registration of a descriptor with its handler.
  [[nodiscard]] bool Add(int fd, uint32_t events, IoHandler* handler);
  [[nodiscard]] bool Modify(int fd, uint32_t events, IoHandler* handler);
  void Remove(int fd);

  ServerContext* context() const { return context_; }
  TimerWheel& wheel() { return wheel_; }
  ParkTimer& park_timer() { return park_timer_; }
  char* read_buffer() { return read_buffer_.get(); }
  static constexpr size_t kReadBufferSize = 128 * 1024;
  int index() const { return index_; }

  // Channel bookkeeping, used by TcpChannel.
  void Retire(TcpChannel* channel);
  // Flush after this batch: output written outside the channel's callbacks.
  void MarkDirty(TcpChannel* channel) { dirty_.push_back(channel); }
  // Read again after this batch without waiting for readiness (TLS keeps
  // decrypted bytes the socket no longer signals).
  void MarkReadAgain(TcpChannel* channel) { read_again_.push_back(channel); }

 private:
  class WakeHandler : public IoHandler {
   public:
    explicit WakeHandler(EventLoop* loop) : loop_(loop) {}
    void HandleEvents(uint32_t events) override;

   private:
    EventLoop* loop_;
  };
  class TickHandler : public IoHandler {
   public:
    explicit TickHandler(EventLoop* loop) : loop_(loop) {}
    void HandleEvents(uint32_t events) override;

   private:
    EventLoop* loop_;
  };

  void RunTasks();
  void AfterBatch();
  void CloseAll();

  ServerContext* context_;
  int index_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int tick_fd_ = -1;
  WakeHandler wake_handler_{this};
  TickHandler tick_handler_{this};
  std::atomic<bool> quit_{false};
  // When the loop last came back from epoll_wait (NowMs).
  std::atomic<int64_t> turned_at_ms_{0};
  std::atomic<std::thread::id> thread_id_{};
  std::unique_ptr<char[]> read_buffer_;
  TimerWheel wheel_;
  ParkTimer park_timer_;

  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;  // guarded by tasks_mutex_
  std::vector<std::function<void()>> running_;

  std::vector<TcpChannel*> channels_;  // open or closing, owned
  std::vector<TcpChannel*> graveyard_;
  std::vector<TcpChannel*> dirty_;
  std::vector<TcpChannel*> read_again_;
  std::vector<TcpChannel*> scratch_;
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_EVENT_LOOP_H_
