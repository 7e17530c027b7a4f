// GroupNode: one node of a replicated group. It runs the consensus on its
// RaftThread, applies every committed entry on its store (EntryApplier) at
// the entry's stamp, and keeps the group's clock. On the leader, Submit
// queues requests; the queued submissions of many connections are stamped
// by the group's clock into one entry while earlier entries are in flight,
// and each submission gets the replies of its requests once the entry is
// committed and applied here.
//
// A new leader decides nothing before a barrier of its own term is
// applied: the consensus library's new leader appends nothing by itself,
// and a leader that stamped entries before applying its predecessors'
// would stamp below them, and judge locks at a time the group has passed.
// Submits that arrive meanwhile wait for the barrier. A node that knows of
// no leader keeps submissions up to twice the election timeout, then
// answers kNoLeader; a follower that knows the leader answers kNotLeader
// with the leader's client address.
//
// Threading: Start and Stop from one owning thread; Submit from any
// thread. Done callbacks run on the raft thread and must only hand the
// result on.
// Ownership: owns its thread and applier; the services (with no command
// log) must outlive Stop.
#ifndef BRINDLED_GROUP_GROUP_NODE_H_
#define BRINDLED_GROUP_GROUP_NODE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "commands/group_gate.h"
#include "commands/server_services.h"
#include "group/entry_applier.h"
#include "group/group_snapshot.h"
#include "group/leader_link.h"
#include "group/raft_thread.h"
#include "group/replicated_clock.h"

namespace brindled {

class GroupNode : public GroupGate {
 public:
  struct Options {
    // options.raft.fsm and tick are the node's own and are ignored.
    RaftThread::Options raft;
    // Each voter's client address, for kNotLeader.
    std::map<raft_id, std::string> clientAddresses;
    // Bounds of one entry: requests and bytes (one submission larger than
    // that is an entry of its own).
    size_t entryRequests = 256;
    size_t entryBytes = size_t{1} << 20;
    // Entries proposed and not yet applied at most.
    size_t entriesInFlight = 4;
    // A follower forwards submissions to the leader's client port (else it
    // answers kNotLeader), authenticating with password when there is one.
    bool forwardToLeader = true;
    std::string password;
    // The leader proposes a sweep of expired rows every sweepEveryMs (0:
    // never), each shard deleting up to sweepLimit of them.
    int64_t sweepEveryMs = 0;
    int sweepLimit = 50;
  };

  explicit GroupNode(const ServerServices& services);
  GroupNode(const GroupNode&) = delete;
  GroupNode& operator=(const GroupNode&) = delete;
  ~GroupNode() override { Stop(); }

  // 1 running; 0 failed, with *error.
  [[nodiscard]] int Start(Options options, std::string* error);
  [[nodiscard]] int Start(const RaftThread::Options& raft, std::string* error) {
    Options options;
    options.raft = raft;
    return Start(std::move(options), error);
  }
  // Submissions not yet answered are answered kUnknown (or kNoLeader when
  // they were never proposed).
  void Stop();

  // When this node leads: hands leadership to the most up-to-date
  // follower and waits for it, at most wait. For an orderly stop.
  void TransferLeadership(std::chrono::milliseconds wait);

  // A change of the group's voters, made on the leader, one at a time:
  // kAdd adds node id at groupAddress and makes it a voter once it has
  // caught up (clientAddress is where this node forwards to it); kRemove
  // takes it out. Waits up to wait. "" done, else why not.
  enum class Change { kAdd, kRemove };
  std::string ChangeVoters(Change change, raft_id id,
                           const std::string& groupAddress,
                           const std::string& clientAddress,
                           std::chrono::milliseconds wait);

  bool Submit(std::string records, size_t count, Done done) override;
  Status status() const override EXCLUDES(statusMutex_);
  uint64_t lastApplied() const override {
    return lastApplied_.load(std::memory_order_acquire);
  }
  bool forwards() const override {
    return forwards_.load(std::memory_order_acquire);
  }
  // Runs a task on the raft thread, as Submit's work does (for tests and
  // the console: the state of the node).
  bool Post(RaftThread::Task task) { return thread_.Post(std::move(task)); }

 private:
  struct Pending {
    std::string records;
    size_t count = 0;
    Done done;
    // Monotonic milliseconds after which a wait for a leader ends.
    int64_t deadline = 0;
  };
  struct Proposal;
  static int ApplyEntry(raft_fsm* fsm, const raft_buffer* buffer,
                        void** result);
  // The snapshot calls: the copy forked on the raft thread, read on the
  // library's worker, freed on the raft thread; and the install.
  static int BeginSnapshot(raft_fsm* fsm, raft_buffer* buffers[],
                           unsigned* count);
  static int FinishSnapshot(raft_fsm* fsm, raft_buffer* buffers[],
                            unsigned* count);
  static int ReleaseSnapshot(raft_fsm* fsm, raft_buffer* buffers[],
                             unsigned* count);
  static int RestoreSnapshot(raft_fsm* fsm, raft_buffer* buffer);
  // On the raft thread.
  void Propose(raft* r, Pending pending);
  void Flush(raft* r);
  void OnBarrier(int status);
  void OnApplied(Proposal* proposal, int status,
                 std::vector<std::string>* replies);
  void Tick(raft* r);
  // Goes on with what waits (retry_, queued_) on the loop's next turn.
  void ScheduleResume();
  void Resume(raft* r);
  void SweepIfDue(raft* r);
  void Refuse(raft* r, Pending& pending);
  // Hands pending to the leader at address over the link.
  void Forward(const std::string& address, Pending pending);
  static void Answer(Pending& pending, Outcome outcome);
  void AnswerAll(std::deque<Pending>* pendings, Outcome outcome);
  // lastApplied_ moves to index when that is further.
  void NoteApplied(uint64_t index);

  const ServerServices* services_;
  EntryApplier applier_;
  ReplicatedClock clock_;
  // The stamp of the last entry applied, which a snapshot carries.
  uint64_t appliedStamp_ = 0;
  std::unique_ptr<GroupSnapshot> snapshot_;
  raft_fsm fsm_{};
  RaftThread thread_;
  Options options_;
  // The raft thread's alone from here on.
  // The term whose barrier is applied, and the barrier under way.
  raft_term readyTerm_ = 0;
  raft_term barrierTerm_ = 0;
  raft* raft_ = nullptr;
  // Waiting for this term's barrier; for a leader; for room in flight.
  std::deque<Pending> barrierWait_;
  std::deque<Pending> leaderWait_;
  std::deque<Pending> queued_;
  // Not proposed after all (a barrier failed): proposed afresh.
  std::deque<Pending> retry_;
  bool resumePosted_ = false;
  size_t inFlight_ = 0;
  // When the leader last proposed a sweep, and whether it is under way.
  int64_t lastSweepMs_ = 0;
  bool sweeping_ = false;
  // A follower's connection to its leader; made when first needed.
  std::unique_ptr<LeaderLink> link_;
  // The replies of the entry applied last, for its proposal's callback.
  std::vector<std::string> applied_;

  std::atomic<uint64_t> lastApplied_{0};
  std::atomic<bool> forwards_{false};
  // Taken by Tick, read by INFO.
  mutable Mutex statusMutex_;
  Status status_ GUARDED_BY(statusMutex_);
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_GROUP_NODE_H_
