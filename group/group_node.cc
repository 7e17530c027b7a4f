#include "group/group_node.h"

#include <time.h>

#include <cstring>
#include <future>
#include <utility>

#include "base/clock.h"
#include "group/entry_codec.h"

namespace brindled {

namespace {

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* RoleName(int state) {
  switch (state) {
    case RAFT_FOLLOWER:
      return "follower";
    case RAFT_CANDIDATE:
      return "candidate";
    case RAFT_LEADER:
      return "leader";
    default:
      return "unavailable";
  }
}

struct Barrier {
  struct raft_barrier barrier;
  std::function<void(int)> done;
};

}  // namespace

// An entry under way: the submissions it holds, in order.
struct GroupNode::Proposal {
  struct raft_apply apply;
  GroupNode* node;
  std::vector<Pending> pendings;
};

GroupNode::GroupNode(const ServerServices& services)
    : services_(&services), applier_(services) {
  fsm_.version = 3;
  fsm_.data = this;
  fsm_.apply = ApplyEntry;
  fsm_.snapshot = BeginSnapshot;
  fsm_.snapshot_async = FinishSnapshot;
  fsm_.snapshot_finalize = ReleaseSnapshot;
  fsm_.restore = RestoreSnapshot;
}

int GroupNode::Start(Options options, std::string* error) {
  options_ = std::move(options);
  snapshot_ = std::make_unique<GroupSnapshot>(services_->store,
                                              options_.raft.directory);
  RaftThread::Options raft = options_.raft;
  raft.fsm = &fsm_;
  raft.tick = [this](struct raft* r) { Tick(r); };
  // The link's connection is a handle on the loop: it goes before the loop.
  raft.closing = [this] { link_.reset(); };
  return thread_.Start(raft, error);
}

void GroupNode::Stop() {
  thread_.Stop();
  // The thread is joined: what it left unproposed is answered here.
  AnswerAll(&barrierWait_, Outcome::kNoLeader);
  AnswerAll(&leaderWait_, Outcome::kNoLeader);
  AnswerAll(&queued_, Outcome::kNoLeader);
  AnswerAll(&retry_, Outcome::kNoLeader);
}

void GroupNode::Answer(Pending& pending, Outcome outcome) {
  Result result;
  result.outcome = outcome;
  pending.done(std::move(result));
}

void GroupNode::AnswerAll(std::deque<Pending>* pendings, Outcome outcome) {
  std::deque<Pending> answering;
  answering.swap(*pendings);
  for (Pending& pending : answering) Answer(pending, outcome);
}

void GroupNode::NoteApplied(uint64_t index) {
  if (index > lastApplied_.load(std::memory_order_relaxed)) {
    lastApplied_.store(index, std::memory_order_release);
  }
}

namespace {

// The voter to hand leadership to: heard from lately, connected to now,
// and the furthest along; 0 for none. A transfer to a peer without a
// connection is not tried: in this library version a transfer whose
// message waits for a connection, and times out, leaves a freed request in
// the send queue, and the node crashes when it closes.
raft_id TransferTarget(const raft* r, RaftThread* thread) {
  raft_id target = 0;
  raft_index furthest = 0;
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    const raft_server& server = r->configuration.servers[i];
    if (server.id == r->id || server.role != RAFT_VOTER) continue;
    const raft_progress& progress = r->leader_state.progress[i];
    if (!progress.recent_recv || progress.match_index < furthest ||
        !thread->ConnectedTo(server.address)) {
      continue;
    }
    furthest = progress.match_index;
    target = server.id;
  }
  return target;
}

}  // namespace

void GroupNode::TransferLeadership(std::chrono::milliseconds wait) {
  struct Transfer {
    struct raft_transfer transfer;
    std::promise<void> done;
  };
  auto* transfer = new Transfer{};
  std::future<void> done = transfer->done.get_future();
  const bool posted = thread_.Post([this, transfer](raft* r) {
    transfer->transfer.data = transfer;
    const raft_id target =
        raft_state(r) == RAFT_LEADER ? TransferTarget(r, &thread_) : 0;
    if (target == 0 || raft_transfer(r, &transfer->transfer, target,
                                     [](struct raft_transfer* req) {
                                       auto* owner =
                                           static_cast<Transfer*>(req->data);
                                       owner->done.set_value();
                                       delete owner;
                                     }) != 0) {
      transfer->done.set_value();
      delete transfer;
    }
  });
  if (!posted) {
    delete transfer;
    return;
  }
  // A transfer the library never ends is freed with it: a small leak at
  // the process's end rather than a use after free.
  (void)done.wait_for(wait);
}

namespace {

// One step of a change of voters: its request and who waits for it.
struct VoterChange {
  struct raft_change change;
  std::function<void(int)> done;
};

int StartChange(
    raft* r, std::function<void(int)> done,
    const std::function<int(raft*, raft_change*, raft_change_cb)>& call) {
  auto* step = new VoterChange{{}, std::move(done)};
  step->change.data = step;
  const int rv = call(r, &step->change, [](raft_change* req, int status) {
    auto* owner = static_cast<VoterChange*>(req->data);
    owner->done(status);
    delete owner;
  });
  if (rv != 0) delete step;
  return rv;
}

}  // namespace

std::string GroupNode::ChangeVoters(Change change, raft_id id,
                                    const std::string& groupAddress,
                                    const std::string& clientAddress,
                                    std::chrono::milliseconds wait) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = outcome->get_future();
  auto fail = [outcome](const char* step, int rv) {
    outcome->set_value(std::string(step) + " failed: " + raft_strerror(rv));
  };
  const bool posted = thread_.Post([=, this](raft* r) {
    if (raft_state(r) != RAFT_LEADER) {
      outcome->set_value("this node does not lead the group");
      return;
    }
    if (change == Change::kRemove) {
      const int rv = StartChange(
          r,
          [outcome, fail](int status) {
            if (status == 0) {
              outcome->set_value("");
            } else {
              fail("raft_remove", status);
            }
          },
          [id](raft* r, raft_change* req, raft_change_cb cb) {
            return raft_remove(r, req, id, cb);
          });
      if (rv != 0) fail("raft_remove", rv);
      return;
    }
    options_.clientAddresses[id] = clientAddress;
    // Added first, then made a voter: the leader waits for it to catch up.
    const int rv = StartChange(
        r,
        [this, id, outcome, fail](int status) {
          if (status != 0) {
            fail("raft_add", status);
            return;
          }
          // Not from inside the add's callback: on the loop's next turn.
          const bool posted = thread_.Post([id, outcome, fail](raft* node) {
            const int assigned = StartChange(
                node,
                [outcome, fail](int assignStatus) {
                  if (assignStatus == 0) {
                    outcome->set_value("");
                  } else {
                    fail("raft_assign", assignStatus);
                  }
                },
                [id](raft* r, raft_change* req, raft_change_cb cb) {
                  return raft_assign(r, req, id, RAFT_VOTER, cb);
                });
            if (assigned != 0) fail("raft_assign", assigned);
          });
          if (!posted) outcome->set_value("the node is stopping");
        },
        [id, groupAddress](raft* r, raft_change* req, raft_change_cb cb) {
          return raft_add(r, req, id, groupAddress.c_str(), cb);
        });
    if (rv != 0) fail("raft_add", rv);
  });
  if (!posted) return "the node is not running";
  if (result.wait_for(wait) != std::future_status::ready) {
    return "no outcome within the wait; see INFO group";
  }
  return result.get();
}

bool GroupNode::Submit(std::string records, size_t count, Done done) {
  auto pending = std::make_shared<Pending>(
      Pending{std::move(records), count, std::move(done), 0});
  return thread_.Post(
      [this, pending](raft* r) { Propose(r, std::move(*pending)); });
}

void GroupNode::Propose(raft* r, Pending pending) {
  raft_ = r;
  if (raft_state(r) != RAFT_LEADER) {
    Refuse(r, pending);
    return;
  }
  if (readyTerm_ == r->current_term) {
    queued_.push_back(std::move(pending));
    Flush(r);
    return;
  }
  barrierWait_.push_back(std::move(pending));
  if (barrierTerm_ == r->current_term) return;
  barrierTerm_ = r->current_term;
  auto* barrier = new Barrier{{}, [this](int status) { OnBarrier(status); }};
  barrier->barrier.data = barrier;
  const int rv = raft_barrier(r, &barrier->barrier,
                              [](struct raft_barrier* req, int status) {
                                auto* owner = static_cast<Barrier*>(req->data);
                                owner->done(status);
                                delete owner;
                              });
  if (rv != 0) {
    delete barrier;
    OnBarrier(rv);
  }
}

void GroupNode::Refuse(raft* r, Pending& pending) {
  raft_id leader = 0;
  const char* address = nullptr;
  raft_leader(r, &leader, &address);
  if (leader != 0 && leader != r->id) {
    Result result;
    result.outcome = Outcome::kNotLeader;
    auto known = options_.clientAddresses.find(leader);
    if (known != options_.clientAddresses.end()) result.leader = known->second;
    if (options_.forwardToLeader && !result.leader.empty()) {
      Forward(result.leader, std::move(pending));
      return;
    }
    pending.done(std::move(result));
    return;
  }
  // An election is under way: the submission waits for its outcome.
  if (pending.deadline == 0) {
    pending.deadline = MonotonicMs() + 2 * static_cast<int64_t>(
                                               options_.raft.electionTimeoutMs);
  }
  leaderWait_.push_back(std::move(pending));
}

void GroupNode::Forward(const std::string& address, Pending pending) {
  if (!link_) {
    link_ = std::make_unique<LeaderLink>(thread_.loop(), options_.password);
  }
  link_->Forward(address, std::move(pending.records), pending.count,
                 [address, done = std::move(pending.done)](
                     LeaderLink::Outcome outcome,
                     std::vector<std::string> replies, uint64_t appliedAt) {
                   Result result;
                   result.appliedAt = appliedAt;
                   switch (outcome) {
                     case LeaderLink::Outcome::kReplied:
                       result.outcome = Outcome::kApplied;
                       result.replies = std::move(replies);
                       break;
                     case LeaderLink::Outcome::kNotSent:
                       // Nothing changed: the client may go to the leader
                       // itself.
                       result.outcome = Outcome::kNotLeader;
                       result.leader = address;
                       break;
                     case LeaderLink::Outcome::kUncertain:
                       result.outcome = Outcome::kUnknown;
                       break;
                   }
                   done(std::move(result));
                 });
}

GroupGate::Status GroupNode::status() const {
  MutexLock hold(&statusMutex_);
  return status_;
}

void GroupNode::Tick(raft* r) {
  raft_ = r;
  raft_id leader = 0;
  const char* address = nullptr;
  raft_leader(r, &leader, &address);
  auto known = options_.clientAddresses.find(leader);
  const bool knownLeader = known != options_.clientAddresses.end();
  NoteApplied(raft_last_applied(r));
  forwards_.store(options_.forwardToLeader && leader != r->id && knownLeader,
                  std::memory_order_release);
  {
    MutexLock hold(&statusMutex_);
    status_.node = r->id;
    status_.role = RoleName(raft_state(r));
    status_.term = r->current_term;
    status_.lastApplied = raft_last_applied(r);
    status_.leader = knownLeader ? known->second : "";
    status_.nodes = options_.clientAddresses.size();
  }
  // A link to a node that no longer leads: what went over it is uncertain,
  // and the next forward goes to the new leader.
  if (link_ && !link_->address().empty() &&
      (leader == r->id || !knownLeader || known->second != link_->address())) {
    link_->Close();
  }
  SweepIfDue(r);
  if (leaderWait_.empty()) return;
  std::deque<Pending> waiting;
  waiting.swap(leaderWait_);
  const int64_t now = MonotonicMs();
  for (Pending& pending : waiting) {
    if (now >= pending.deadline) {
      Answer(pending, Outcome::kNoLeader);
    } else {
      Propose(r, std::move(pending));
    }
  }
}

void GroupNode::SweepIfDue(raft* r) {
  if (options_.sweepEveryMs <= 0 || sweeping_ || raft_state(r) != RAFT_LEADER ||
      readyTerm_ != r->current_term) {
    return;
  }
  const int64_t now = MonotonicMs();
  if (now - lastSweepMs_ < options_.sweepEveryMs) return;
  lastSweepMs_ = now;
  sweeping_ = true;
  Pending sweep{EntryApplier::SweepRecord(options_.sweepLimit), 1,
                [this](Result) { sweeping_ = false; }, 0};
  Propose(r, std::move(sweep));
}

void GroupNode::OnBarrier(int status) {
  std::deque<Pending> waiting;
  waiting.swap(barrierWait_);
  raft* r = raft_;
  const bool ready = status == 0 && raft_state(r) == RAFT_LEADER &&
                     r->current_term == barrierTerm_;
  if (ready) {
    readyTerm_ = barrierTerm_;
    // Every entry before this term's is applied: the clock counts on from
    // the last of their stamps, from now. A group's first leader starts
    // it at the wall clock, the epoch of the expiries the store keeps.
    const int64_t now = MonotonicMs();
    if (clock_.last() == 0) clock_.Observe(static_cast<uint64_t>(NowMs()), now);
    clock_.BecomeLeader(now);
  } else {
    barrierTerm_ = 0;
  }
  // Nothing of theirs was proposed: they go where a fresh submission would,
  // on the loop's next turn (below).
  for (Pending& pending : waiting) retry_.push_back(std::move(pending));
  ScheduleResume();
}

void GroupNode::ScheduleResume() {
  // Never from inside the library's own callbacks: a leader that steps
  // down fails its requests' callbacks while it still says it leads, and
  // a request made then uses what it has already freed (it crashed a
  // leader cut off by a firewall nearly every time).
  if (resumePosted_) return;
  resumePosted_ = thread_.Post([this](raft* r) {
    resumePosted_ = false;
    Resume(r);
  });
}

void GroupNode::Resume(raft* r) {
  raft_ = r;
  std::deque<Pending> again;
  again.swap(retry_);
  if (raft_state(r) == RAFT_LEADER && readyTerm_ == r->current_term) {
    for (Pending& pending : again) queued_.push_back(std::move(pending));
    Flush(r);
    return;
  }
  // Queued behind entries of a term that ended: not proposed.
  for (Pending& pending : queued_) again.push_back(std::move(pending));
  queued_.clear();
  for (Pending& pending : again) Propose(r, std::move(pending));
}

void GroupNode::Flush(raft* r) {
  while (!queued_.empty() && inFlight_ < options_.entriesInFlight) {
    auto* proposal = new Proposal{{}, this, {}};
    std::string records;
    size_t requests = 0;
    while (!queued_.empty()) {
      Pending& next = queued_.front();
      if (!proposal->pendings.empty() &&
          (requests + next.count > options_.entryRequests ||
           records.size() + next.records.size() > options_.entryBytes)) {
        break;
      }
      records += next.records;
      requests += next.count;
      proposal->pendings.push_back(std::move(next));
      queued_.pop_front();
    }
    const std::string entry = EncodeEntry(clock_.Stamp(MonotonicMs()), records);
    raft_buffer buffer;
    buffer.len = entry.size();
    buffer.base = entry.empty() ? nullptr : raft_malloc(entry.size());
    int rv = RAFT_NOMEM;
    if (buffer.base != nullptr) {
      std::memcpy(buffer.base, entry.data(), entry.size());
      proposal->apply.data = proposal;
      rv = raft_apply(r, &proposal->apply, &buffer, 1,
                      [](struct raft_apply* req, int status, void* result) {
                        auto* owner = static_cast<Proposal*>(req->data);
                        owner->node->OnApplied(
                            owner, status,
                            static_cast<std::vector<std::string>*>(result));
                      });
    }
    if (rv != 0) {
      raft_free(buffer.base);
      // Not proposed: nothing changed.
      for (Pending& pending : proposal->pendings) {
        Answer(pending,
               rv == RAFT_NOTLEADER ? Outcome::kNoLeader : Outcome::kUnknown);
      }
      delete proposal;
      continue;
    }
    ++inFlight_;
  }
}

void GroupNode::OnApplied(Proposal* proposal, int status,
                          std::vector<std::string>* replies) {
  --inFlight_;
  // What a reply's reader asks next (a follower's INFO behind its
  // forwarded writes) sees this entry applied: the library may count it
  // only after this call.
  NoteApplied(proposal->apply.index);
  size_t next = 0;
  for (Pending& pending : proposal->pendings) {
    Result result;
    if (status == 0 && replies != nullptr &&
        next + pending.count <= replies->size()) {
      result.outcome = Outcome::kApplied;
      result.replies.assign(
          std::make_move_iterator(replies->begin() + next),
          std::make_move_iterator(replies->begin() + next + pending.count));
    }
    next += pending.count;
    pending.done(std::move(result));
  }
  delete proposal;
  // The next entries go on the loop's next turn.
  ScheduleResume();
}

int GroupNode::ApplyEntry(raft_fsm* fsm, const raft_buffer* buffer,
                          void** result) {
  auto* self = static_cast<GroupNode*>(fsm->data);
  const std::string_view entry(static_cast<const char*>(buffer->base),
                               buffer->len);
  self->applied_.clear();
  uint64_t stamp = 0;
  if (self->applier_.Apply(entry, &self->applied_, &stamp) == 1) {
    self->clock_.Observe(stamp, MonotonicMs());
    self->appliedStamp_ = stamp;
  }
  // The library hands result to the proposal's callback right after this
  // apply, on the leader; elsewhere it drops it. So the replies stay here
  // until the next entry, and the callback takes them.
  *result = &self->applied_;
  // The library may count this entry only after the call: what it says
  // now is at most one behind, which only keeps a fence a little longer
  // (the tick sets the exact count).
  if (self->raft_ != nullptr) self->NoteApplied(raft_last_applied(self->raft_));
  return 0;
}

int GroupNode::BeginSnapshot(raft_fsm* fsm, raft_buffer* buffers[],
                             unsigned* count) {
  auto* self = static_cast<GroupNode*>(fsm->data);
  *buffers = nullptr;
  *count = 0;
  return self->snapshot_->Begin(self->appliedStamp_);
}

int GroupNode::FinishSnapshot(raft_fsm* fsm, raft_buffer* buffers[],
                              unsigned* count) {
  auto* self = static_cast<GroupNode*>(fsm->data);
  auto* buffer = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
  if (buffer == nullptr) return RAFT_NOMEM;
  const int rv = self->snapshot_->Finish(buffer);
  if (rv != 0) {
    raft_free(buffer);
    return rv;
  }
  *buffers = buffer;
  *count = 1;
  return 0;
}

int GroupNode::ReleaseSnapshot(raft_fsm* fsm, raft_buffer* buffers[],
                               unsigned* count) {
  auto* self = static_cast<GroupNode*>(fsm->data);
  self->snapshot_->Release(*count > 0 ? *buffers : nullptr);
  raft_free(*buffers);
  *buffers = nullptr;
  *count = 0;
  return 0;
}

int GroupNode::RestoreSnapshot(raft_fsm* fsm, raft_buffer* buffer) {
  auto* self = static_cast<GroupNode*>(fsm->data);
  // The image replaces everything: what the entries before it made here.
  self->applier_.Clear();
  uint64_t stamp = 0;
  const int rv = self->snapshot_->Install(*buffer, &stamp);
  if (rv != 0) return rv;
  self->clock_.Observe(stamp, MonotonicMs());
  self->appliedStamp_ = stamp;
  raft_free(buffer->base);
  return 0;
}

}  // namespace brindled
