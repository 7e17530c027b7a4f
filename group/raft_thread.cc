#include "group/raft_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <climits>
#include <utility>

namespace brindled {

namespace {

std::string Failed(const char* step, int code) {
  return std::string(step) + " failed: " + raft_strerror(code);
}

}  // namespace

int RaftThread::Start(const Options& options, std::string* error) {
  error->clear();
  if (thread_.joinable()) return 1;
  if (uv_loop_init(&loop_) != 0) {
    *error = "uv_loop_init failed";
    return 0;
  }
  loopOpen_ = true;
  wake_.data = this;
  if (uv_async_init(&loop_, &wake_, OnWake) != 0) {
    *error = "uv_async_init failed";
    CloseOpened();
    return 0;
  }
  tick_ = options.tick;
  closing_ = options.closing;
  if (tick_) {
    tickTimer_.data = this;
    tickOpen_ = uv_timer_init(&loop_, &tickTimer_) == 0;
    if (!tickOpen_ || uv_timer_start(&tickTimer_, OnTick, options.tickMs,
                                     options.tickMs) != 0) {
      *error = "the tick's timer failed";
      CloseOpened();
      return 0;
    }
  }
  int rv = transport_.Init(&loop_);
  if (rv != 0) {
    *error = Failed("the transport", rv);
    CloseOpened();
    return 0;
  }
  rv = raft_uv_init(&io_, &loop_, options.directory.c_str(),
                    transport_.transport());
  if (rv != 0) {
    *error = Failed("raft_uv_init", rv);
    CloseOpened();
    return 0;
  }
  ioOpen_ = true;
  if (options.segmentSize != 0)
    raft_uv_set_segment_size(&io_, options.segmentSize);
  // This library version's raft_uv has the worker-thread call a state
  // machine's async snapshot needs but reports the version before it; the
  // library then refuses such a state machine.
  if (io_.version < 2 && io_.async_work != nullptr) io_.version = 2;
  address_ = options.address;
  rv = raft_init(&raft_, &io_, options.fsm, options.id, address_.c_str());
  if (rv != 0) {
    *error = Failed("raft_init", rv);
    CloseOpened();
    return 0;
  }
  raftOpen_ = true;
  raft_set_election_timeout(&raft_, options.electionTimeoutMs);
  raft_set_heartbeat_timeout(&raft_, options.heartbeatTimeoutMs);
  // The library snapshots every 1024 entries by default, through the
  // state machine's snapshot call: none without one.
  raft_set_snapshot_threshold(
      &raft_, options.fsm != nullptr && options.fsm->snapshot != nullptr
                  ? options.snapshotThreshold
                  : UINT_MAX);
  raft_set_snapshot_trailing(&raft_, options.snapshotTrailing);
  if (!options.voters.empty()) {
    raft_configuration configuration;
    raft_configuration_init(&configuration);
    for (const Member& voter : options.voters) {
      rv = raft_configuration_add(&configuration, voter.id,
                                  voter.address.c_str(), RAFT_VOTER);
      if (rv != 0) break;
    }
    const char* step = options.recover ? "raft_recover" : "raft_bootstrap";
    if (rv == 0) {
      rv = options.recover ? raft_recover(&raft_, &configuration)
                           : raft_bootstrap(&raft_, &configuration);
    }
    raft_configuration_close(&configuration);
    // A directory that already holds a log is not bootstrapped again.
    if (rv != 0 && (options.recover || rv != RAFT_CANTBOOTSTRAP)) {
      *error = Failed(step, rv);
      CloseOpened();
      return 0;
    }
  }
  rv = raft_start(&raft_);
  if (rv != 0) {
    *error = Failed("raft_start", rv);
    CloseOpened();
    return 0;
  }
  {
    MutexLock hold(&mutex_);
    running_ = true;
    stopping_ = false;
  }
  thread_ = std::thread([this] {
    // libuv writes to peers without MSG_NOSIGNAL: a peer gone must give
    // EPIPE on this thread, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
  });
  return 1;
}

void RaftThread::CloseOpened() {
  // Closes run through the loop: run it until they are done (at once when
  // the raft thread already ran them).
  if (raftOpen_) {
    raft_close(&raft_, nullptr);
    raftOpen_ = false;
  }
  if (loopOpen_) {
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&wake_)) &&
        wake_.loop == &loop_) {
      uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
    }
    CloseTick();
    uv_run(&loop_, UV_RUN_DEFAULT);
  }
  if (ioOpen_) {
    raft_uv_close(&io_);
    ioOpen_ = false;
  }
  transport_.Release();
  if (loopOpen_) {
    (void)uv_loop_close(&loop_);
    loopOpen_ = false;
  }
}

bool RaftThread::Post(Task task) {
  {
    MutexLock hold(&mutex_);
    if (!running_ || stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  return uv_async_send(&wake_) == 0;
}

void RaftThread::Stop() {
  {
    MutexLock hold(&mutex_);
    if (!running_ || stopping_) return;
    stopping_ = true;
  }
  (void)uv_async_send(&wake_);
  thread_.join();
  {
    MutexLock hold(&mutex_);
    running_ = false;
  }
  // The loop has run the closes; what is left is the memory.
  CloseOpened();
}

bool RaftThread::ConnectedTo(const std::string& address) {
  struct Search {
    const std::string* address;
    bool found;
  } search{&address, false};
  uv_walk(
      &loop_,
      [](uv_handle_t* handle, void* arg) {
        auto* search = static_cast<Search*>(arg);
        if (search->found || handle->type != UV_TCP ||
            uv_is_closing(handle) != 0) {
          return;
        }
        sockaddr_storage peer{};
        int length = sizeof(peer);
        if (uv_tcp_getpeername(reinterpret_cast<uv_tcp_t*>(handle),
                               reinterpret_cast<sockaddr*>(&peer),
                               &length) != 0 ||
            peer.ss_family != AF_INET) {
          return;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        char ip[INET_ADDRSTRLEN] = {};
        uv_ip4_name(in, ip, sizeof(ip));
        search->found =
            *search->address ==
            std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
      },
      &search);
  return search.found;
}

void RaftThread::OnWake(uv_async_t* handle) {
  auto* self = static_cast<RaftThread*>(handle->data);
  self->RunTasks();
}

void RaftThread::RunTasks() {
  std::vector<Task> tasks;
  bool stopping = false;
  {
    MutexLock hold(&mutex_);
    tasks.swap(tasks_);
    stopping = stopping_;
  }
  for (Task& task : tasks) task(&raft_);
  if (!stopping || !raftOpen_) return;
  if (closing_) closing_();
  raftOpen_ = false;
  // The loop ends once raft has closed its log and connections and the
  // wake handle is closed.
  raft_close(&raft_, OnRaftClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
  CloseTick();
}

void RaftThread::CloseTick() {
  if (!tickOpen_) return;
  tickOpen_ = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&tickTimer_), nullptr);
}

void RaftThread::OnTick(uv_timer_t* handle) {
  auto* self = static_cast<RaftThread*>(handle->data);
  if (self->raftOpen_) self->tick_(&self->raft_);
}

void RaftThread::OnRaftClosed(raft* /*r*/) {}

}  // namespace brindled
