/*
 * Runs one epoll loop that serves many connections on a single thread. Run waits for events,
 * passes each to the handler stored in its epoll data, then lets AfterBatch do the deferred work:
 * repeated reads, posted tasks, flushes and finally the deletion of closed channels. Other threads
 * reach the loop through Post and Quit, which can end the wait through an eventfd. Init must
 * succeed before Run, and DrainAfterJoin belongs after the thread has ended.
 */
#include "netloom/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "netloom/tcp_channel.h"
#include "netloom/tls_context.h"

namespace netloom {

namespace {
constexpr int kMaxEvents = 256;
}  // namespace

EventLoop::EventLoop(ServerContext* context, int index)
    : context_(context), index_(index) {}

EventLoop::~EventLoop() {
  // Tasks go first, since they may still hold accepted sockets: off the loop thread, Adopt closes
  // them and lowers the count.
  DrainAfterJoin();
  for (TcpChannel* channel : channels_) delete channel;
  for (TcpChannel* channel : graveyard_) delete channel;
  if (tick_fd_ >= 0) close(tick_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool EventLoop::Init() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  tick_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || tick_fd_ < 0) return false;
  itimerspec tick{};
  tick.it_interval.tv_nsec = TimerWheel::kTickMs * 1000000L;
  tick.it_value = tick.it_interval;
  if (timerfd_settime(tick_fd_, 0, &tick, nullptr) != 0) return false;
  read_buffer_.reset(new (std::nothrow) char[kReadBufferSize]);
  if (!read_buffer_) return false;
  return park_timer_.Init() && Add(wake_fd_, EPOLLIN, &wake_handler_) &&
         Add(tick_fd_, EPOLLIN, &tick_handler_) &&
         Add(park_timer_.fd(), EPOLLIN, &park_timer_);
}

bool EventLoop::Add(int fd, uint32_t events, IoHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::Modify(int fd, uint32_t events, IoHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::Remove(int fd) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

int64_t EventLoop::NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void EventLoop::Run() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  char name[16];
  std::snprintf(name, sizeof(name), "netloom-io-%d", index_);
  pthread_setname_np(pthread_self(), name);

  epoll_event events[kMaxEvents];
  turned_at_ms_.store(NowMs(), std::memory_order_relaxed);
  while (!quit_.load(std::memory_order_acquire)) {
    // Channels waiting for another read may get no event from epoll, so the wait must not block
    // while some are listed.
    int timeout = read_again_.empty() ? -1 : 0;
    int count = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    turned_at_ms_.store(NowMs(), std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      static_cast<IoHandler*>(events[i].data.ptr)
          ->HandleEvents(events[i].events);
    }
    AfterBatch();
    OnIoIdleFunc on_idle = context_->on_idle.load(std::memory_order_acquire);
    if (on_idle) on_idle();
  }
  // Tasks first, so that a connection still queued for Adopt becomes a channel and is shut down by
  // CloseAll; AfterBatch then deletes what was retired.
  RunTasks();
  CloseAll();
  AfterBatch();
}

void EventLoop::AfterBatch() {
  if (!read_again_.empty()) {
    // After the swap, a channel that asks again during ReadAgain lands in the empty read_again_
    // and waits for the next batch, so it cannot hold up the others.
    scratch_.swap(read_again_);
    for (TcpChannel* channel : scratch_) channel->ReadAgain();
    scratch_.clear();
  }
  RunTasks();
  // Repeats until nothing is dirty: Retire does not take a channel out of dirty_, so an entry left
  // here could point at a channel deleted below.
  while (!dirty_.empty()) {
    scratch_.swap(dirty_);
    for (TcpChannel* channel : scratch_) channel->FlushDirty();
    scratch_.clear();
  }
  // Only now, with no event of this batch left to name them.
  for (TcpChannel* channel : graveyard_) delete channel;
  graveyard_.clear();
}

void EventLoop::Quit() {
  quit_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void EventLoop::Post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // A non-empty queue has already woken the loop, or is being run and the
  // loop will look again before it sleeps.
  if (wake) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  }
}

void EventLoop::RunTasks() {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    if (tasks_.empty()) return;
    // Swapping lets the tasks run without the mutex, so a task can Post without deadlock; what it
    // queues waits for the next call.
    running_.swap(tasks_);
  }
  for (std::function<void()>& task : running_) task();
  running_.clear();
}

void EventLoop::DrainAfterJoin() {
  // Unlike RunTasks, goes round until the queue is empty, because no later batch will pick up what
  // a task queues.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      if (tasks_.empty()) return;
      running_.swap(tasks_);
    }
    for (std::function<void()>& task : running_) task();
    running_.clear();
  }
}

void EventLoop::Adopt(int fd, const sockaddr_storage& peer) {
  if (!InLoopThread()) {
    // The loop has finished: nobody is left to serve this connection.
    close(fd);
    int open =
        context_->open_connections.fetch_sub(1, std::memory_order_acq_rel) - 1;
    context_->ReportConnections(open);
    return;
  }
  SSL* ssl = nullptr;
  if (context_->ssl_ctx) {
    ssl = NewTlsSession(context_->ssl_ctx, fd);
    if (ssl == nullptr) {
      close(fd);
      int open =
          context_->open_connections.fetch_sub(1, std::memory_order_acq_rel) -
          1;
      context_->ReportConnections(open);
      return;
    }
  }
  auto* channel = new TcpChannel(this, fd, peer, ssl);
  channel->slot = channels_.size();
  channels_.push_back(channel);
  if (!channel->Start()) {
    // Never reached the host: no disconnect callback either.
    Retire(channel);
    int open =
        context_->open_connections.fetch_sub(1, std::memory_order_acq_rel) - 1;
    context_->ReportConnections(open);
  }
}

void EventLoop::Retire(TcpChannel* channel) {
  size_t slot = channel->slot;
  if (slot < channels_.size() && channels_[slot] == channel) {
    // The last channel fills the gap, so this step costs the same at any size: with five channels,
    // retiring slot 1 moves slot 4 there.
    channels_[slot] = channels_.back();
    channels_[slot]->slot = slot;
    channels_.pop_back();
  }
  // A channel may close after asking to be read again in the next batch;
  // it is deleted before that batch runs.
  read_again_.erase(
      std::remove(read_again_.begin(), read_again_.end(), channel),
      read_again_.end());
  graveyard_.push_back(channel);
}

void EventLoop::CloseAll() {
  // A copy, because Retire reorders channels_ as channels close.
  std::vector<TcpChannel*> open = channels_;
  for (TcpChannel* channel : open) channel->Shutdown();
}

void EventLoop::WakeHandler::HandleEvents(uint32_t) {
  uint64_t count;
  // Reading resets the eventfd to zero; otherwise level-triggered epoll would report it again at
  // once.
  ssize_t ignored = read(loop_->wake_fd_, &count, sizeof(count));
  (void)ignored;
}

void EventLoop::TickHandler::HandleEvents(uint32_t) {
  // The timerfd counts the ticks since the last read: after a callback that held the loop for
  // three, the wheel advances by 3.
  uint64_t expirations = 0;
  if (read(loop_->tick_fd_, &expirations, sizeof(expirations)) ==
          sizeof(expirations) &&
      expirations > 0) {
    loop_->wheel_.Advance(expirations);
  }
}

}  // namespace netloom
