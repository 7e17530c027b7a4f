#include "group/group_node.h"

#include <time.h>

#include <cstring>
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

// A proposal under way: its request, and who waits for its replies.
struct Proposal {
  struct raft_apply apply;
  GroupNode::Done done;
};

struct Barrier {
  struct raft_barrier barrier;
  std::function<void(int)> done;
};

}  // namespace

GroupNode::GroupNode(const ServerServices& services) : applier_(services) {
  fsm_.version = 1;
  fsm_.data = this;
  fsm_.apply = ApplyEntry;
}

int GroupNode::Start(RaftThread::Options options, std::string* error) {
  options.fsm = &fsm_;
  return thread_.Start(options, error);
}

void GroupNode::Stop() { thread_.Stop(); }

bool GroupNode::Submit(std::string records, Done done) {
  auto pending =
      std::make_shared<Pending>(Pending{std::move(records), std::move(done)});
  return thread_.Post(
      [this, pending](raft* r) { Propose(r, std::move(*pending)); });
}

void GroupNode::Propose(raft* r, Pending pending) {
  raft_ = r;
  if (raft_state(r) != RAFT_LEADER) {
    pending.done(RAFT_NOTLEADER, {});
    return;
  }
  if (readyTerm_ == r->current_term) {
    ProposeNow(r, std::move(pending));
    return;
  }
  waiting_.push_back(std::move(pending));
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

void GroupNode::OnBarrier(int status) {
  std::vector<Pending> waiting;
  waiting.swap(waiting_);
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
  for (Pending& pending : waiting) {
    if (ready) {
      ProposeNow(r, std::move(pending));
    } else {
      pending.done(status != 0 ? status : RAFT_LEADERSHIPLOST, {});
    }
  }
}

void GroupNode::ProposeNow(raft* r, Pending pending) {
  const std::string entry =
      EncodeEntry(clock_.Stamp(MonotonicMs()), pending.records);
  raft_buffer buffer;
  buffer.len = entry.size();
  buffer.base = raft_malloc(entry.size());
  if (entry.empty() || buffer.base == nullptr) {
    raft_free(buffer.base);
    pending.done(RAFT_NOMEM, {});
    return;
  }
  std::memcpy(buffer.base, entry.data(), entry.size());
  auto* proposal = new Proposal{{}, std::move(pending.done)};
  proposal->apply.data = proposal;
  const int rv = raft_apply(
      r, &proposal->apply, &buffer, 1,
      [](struct raft_apply* req, int status, void* result) {
        auto* owner = static_cast<Proposal*>(req->data);
        auto* replies = static_cast<std::vector<std::string>*>(result);
        owner->done(status, status == 0 && replies != nullptr
                                ? std::move(*replies)
                                : std::vector<std::string>());
        delete owner;
      });
  if (rv != 0) {
    raft_free(buffer.base);
    proposal->done(rv, {});
    delete proposal;
  }
}

int GroupNode::ApplyEntry(raft_fsm* fsm, const raft_buffer* buffer,
                          void** result) {
  auto* self = static_cast<GroupNode*>(fsm->data);
  const std::string_view entry(static_cast<const char*>(buffer->base),
                               buffer->len);
  self->applied_.clear();
  (void)self->applier_.Apply(entry, &self->applied_);
  EntryView view;
  if (DecodeEntry(entry, &view) == 1) {
    self->clock_.Observe(view.stamp, MonotonicMs());
  }
  // The library hands result to the proposal's callback right after this
  // apply, on the leader; elsewhere it drops it. So the replies stay here
  // until the next entry, and the callback takes them.
  *result = &self->applied_;
  return 0;
}

}  // namespace brindled
