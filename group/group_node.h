// GroupNode: one node of a replicated group. It runs the consensus on its
// RaftThread, applies every committed entry on its store (EntryApplier) at
// the entry's stamp, and keeps the group's clock. On the leader, Submit
// turns requests into an entry stamped by the group's clock, and hands the
// requests' replies back once the entry is committed and applied here.
//
// A new leader decides nothing before a barrier of its own term is
// applied: the consensus library's new leader appends nothing by itself,
// and a leader that stamped entries before applying its predecessors'
// would stamp below them, and judge locks at a time the group has passed.
// Submits that arrive meanwhile wait for the barrier.
//
// Threading: Start and Stop from one owning thread; Submit from any
// thread. Done callbacks run on the raft thread and must only hand the
// replies on.
// Ownership: owns its thread and applier; the services (with no command
// log) must outlive Stop.
#ifndef BRINDLED_GROUP_GROUP_NODE_H_
#define BRINDLED_GROUP_GROUP_NODE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/server_services.h"
#include "group/entry_applier.h"
#include "group/raft_thread.h"
#include "group/replicated_clock.h"

namespace brindled {

class GroupNode {
 public:
  // status 0 with the replies of the submitted requests, in order; else
  // the consensus library's error (RAFT_NOTLEADER, RAFT_LEADERSHIPLOST,
  // RAFT_SHUTDOWN, ...), and the requests may or may not have been
  // applied: only a leader's later answer can tell.
  using Done =
      std::function<void(int status, std::vector<std::string> replies)>;

  explicit GroupNode(const ServerServices& services);
  GroupNode(const GroupNode&) = delete;
  GroupNode& operator=(const GroupNode&) = delete;
  ~GroupNode() { Stop(); }

  // options.fsm is the node's own and is ignored. 1 running; 0 failed,
  // with *error.
  [[nodiscard]] int Start(RaftThread::Options options, std::string* error);
  void Stop();

  // Proposes records (whole requests in the command log's form) as one
  // entry; false when the node is not running (done is not called).
  bool Submit(std::string records, Done done);
  // Runs a task on the raft thread, as Submit's work does (for tests and
  // the console: the state of the node).
  bool Post(RaftThread::Task task) { return thread_.Post(std::move(task)); }

 private:
  struct Pending {
    std::string records;
    Done done;
  };
  static int ApplyEntry(raft_fsm* fsm, const raft_buffer* buffer,
                        void** result);
  // On the raft thread.
  void Propose(raft* r, Pending pending);
  void ProposeNow(raft* r, Pending pending);
  void OnBarrier(int status);

  EntryApplier applier_;
  ReplicatedClock clock_;
  raft_fsm fsm_{};
  RaftThread thread_;
  // The raft thread's alone: the term whose barrier is applied, the
  // barrier under way, and what waits for it.
  raft_term readyTerm_ = 0;
  raft_term barrierTerm_ = 0;
  raft* raft_ = nullptr;
  std::vector<Pending> waiting_;
  // The replies of the entry applied last, for its proposal's callback.
  std::vector<std::string> applied_;
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_GROUP_NODE_H_
