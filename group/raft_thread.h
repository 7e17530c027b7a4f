// RaftThread: the one thread that runs a group node's consensus: a libuv
// loop with libraft's disk log (in a directory of its own) and its TCP
// transport with TCP_NODELAY (group/nodelay_transport.h). Nothing else
// calls the library; other threads hand it work with Post, which runs on
// this thread with the node's raft instance, as the state machine's apply
// does.
//
// Threading: Start and Stop from one owning thread; Post from any thread.
// Ownership: owns the loop, the raft instance and its I/O; the state
// machine given in Options must outlive Stop.
#ifndef BRINDLED_GROUP_RAFT_THREAD_H_
#define BRINDLED_GROUP_RAFT_THREAD_H_

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include <uv.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "group/nodelay_transport.h"

namespace brindled {

class RaftThread {
 public:
  struct Member {
    raft_id id = 0;
    std::string address;  // "host:port"
  };
  struct Options {
    raft_id id = 0;
    std::string address;
    // The raft log's directory; it must exist.
    std::string directory;
    // The voters a fresh directory is bootstrapped with; a directory that
    // already holds a log keeps its own. None: a node joining a running
    // group, which the leader adds.
    std::vector<Member> voters;
    // Forces the voters on the log before the start (the recovery of a
    // group that lost its majority for good): the node then leads them.
    bool recover = false;
    unsigned electionTimeoutMs = 1000;
    unsigned heartbeatTimeoutMs = 100;
    raft_fsm* fsm = nullptr;
    // Entries between snapshots, where the state machine takes them, and
    // the entries a snapshot leaves in the log behind it (for followers a
    // little behind, who then need no snapshot).
    unsigned snapshotThreshold = 16384;
    unsigned snapshotTrailing = 4096;
    // Bytes of a log segment (the library's default: 8 MiB).
    size_t segmentSize = 0;
    // Runs on the raft thread every tickMs while the node runs; none when
    // empty.
    std::function<void(raft* r)> tick;
    unsigned tickMs = 10;
    // Runs on the raft thread once, as the node begins to close: handles
    // of the host's own on the loop close there.
    std::function<void()> closing;
  };
  using Task = std::function<void(raft* r)>;

  RaftThread() = default;
  RaftThread(const RaftThread&) = delete;
  RaftThread& operator=(const RaftThread&) = delete;
  ~RaftThread() { Stop(); }

  // 1 running; 0 failed, with *error saying which step, and nothing left
  // running.
  [[nodiscard]] int Start(const Options& options, std::string* error);
  // Runs task on the raft thread, in the order posted; false once stopping
  // or not running (the task is dropped).
  bool Post(Task task) EXCLUDES(mutex_);
  // On the raft thread (a Task): whether a TCP connection this node opened
  // to address ("ip:port", numeric) is established.
  bool ConnectedTo(const std::string& address);
  // The loop, for handles of the host's own (raft thread only).
  uv_loop_t* loop() { return &loop_; }
  // Closes the node (an orderly close of its log and connections) and
  // joins the thread. Safe when not started, and more than once.
  void Stop() EXCLUDES(mutex_);

 private:
  static void OnWake(uv_async_t* handle);
  static void OnTick(uv_timer_t* handle);
  static void OnRaftClosed(raft* r);
  void RunTasks() EXCLUDES(mutex_);
  // Closes and frees what Start opened, on the calling thread, while no
  // other thread runs the loop.
  void CloseOpened();
  void CloseTick();

  uv_loop_t loop_{};
  uv_async_t wake_{};
  uv_timer_t tickTimer_{};
  std::function<void(raft* r)> tick_;
  std::function<void()> closing_;
  bool tickOpen_ = false;
  raft_io io_{};
  raft raft_{};
  NodelayTransport transport_;
  std::string address_;
  std::thread thread_;
  bool loopOpen_ = false;
  bool ioOpen_ = false;
  bool raftOpen_ = false;

  Mutex mutex_;
  std::vector<Task> tasks_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_RAFT_THREAD_H_
