// GroupCall: a connection's requests that its replicated group decides,
// from their submission to the replies the client gets. The connection
// parks meanwhile; the group's thread hands the result over and wakes it.
//
// What the group decides (Decides): every request that changes data (the
// command table's writesLog rows), LOCKINFO (lock state is read where it
// is decided), SCRIPT LOAD and SCRIPT FLUSH (every node's scripts), and
// the EXEC of an open transaction, which goes as MULTI, the queued
// requests and EXEC in one submission. Everything else runs on the node
// that received it: reads, possibly stale on a follower.
//
// A LOCK with WAIT that the group answers nil is submitted again when its
// key changes on this node (its connection waits in the key's line, which
// in a group only wakes, the group's order decides who is granted), and at
// the latest every kLockRetryMs, until its wait ends.
//
// Threading: caller serializes (the connection's loop thread); the
// group's thread only touches the shared result, under its mutex.
// Ownership: the gate and the executor are the session's; the result is
// shared with the group's callback, which may outlive the session.
#ifndef BRINDLED_NET_GROUP_CALL_H_
#define BRINDLED_NET_GROUP_CALL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "commands/command_executor.h"
#include "commands/connection_state.h"
#include "commands/group_gate.h"
#include "commands/lock_waiters.h"
#include "commands/request_batch.h"
#include "netloom/netloom.h"

namespace brindled {

class GroupCall {
 public:
  // Requests of one connection in one submission at most.
  static constexpr size_t kMaxRequests = 64;
  static constexpr int64_t kLockRetryMs = 50;

  // What a connection's request is answered when the group cannot decide it.
  static constexpr std::string_view kNoLeader =
      "-TRYAGAIN the group has no leader; nothing was changed\r\n";
  static constexpr std::string_view kUnknown =
      "-ERR the group's leader changed before it answered; the request may "
      "or may not have taken effect\r\n";

  // waiter: the connection's place in the lines of lock waiters (null:
  // none, a waiting LOCK only retries on its timer).
  GroupCall(GroupGate* gate, std::shared_ptr<ChannelWaker> waker,
            LockWaiters* lines, LockWaiters::Waiter* waiter)
      : gate_(gate), waker_(std::move(waker)), lines_(lines), waiter_(waiter) {}
  GroupCall(const GroupCall&) = delete;
  GroupCall& operator=(const GroupCall&) = delete;

  // RequestBatch::StopBefore: whether the group decides framed now.
  static bool Decides(const FramedRequest& framed,
                      const CommandExecutor& executor,
                      const ConnectionState& connection);

  // Submits the requests the group decides off the front of queue (the
  // first must be one), up to kMaxRequests; returns the bytes they came
  // from. now: wall-clock milliseconds, where a LOCK's WAIT begins.
  size_t Submit(std::deque<FramedRequest>* queue, CommandExecutor& executor,
                const ConnectionState& connection, int64_t now);

  // A submission is under way, or a LOCK waits to be submitted again.
  bool active() const { return active_; }
  // The leader's entry the last forwarded call was answered at (0: none
  // since the last call), for the connection's read fence.
  uint64_t TakeReadFence() {
    const uint64_t fence = readFence_;
    readFence_ = 0;
    return fence;
  }
  // Goes on with the call at wall-clock now: true with *replies (for the
  // client, in order) once it has ended; false while it waits, with
  // *parkMs how long the connection parks (-1: until woken).
  bool Advance(int64_t now, std::string* replies, int* parkMs);

 private:
  struct Shared {
    Mutex mutex;
    bool done GUARDED_BY(mutex) = false;
    GroupGate::Result result GUARDED_BY(mutex);
  };
  void SubmitRecords();
  std::string RepliesOf(const GroupGate::Result& result) const;

  // Ends a waiting LOCK's place in line.
  void LeaveLine(bool granted);

  GroupGate* const gate_;
  const std::shared_ptr<ChannelWaker> waker_;
  LockWaiters* const lines_;
  LockWaiters::Waiter* const waiter_;
  bool active_ = false;
  uint64_t readFence_ = 0;
  std::shared_ptr<Shared> shared_;
  // What was submitted: SELECT, then the requests.
  std::string records_;
  size_t count_ = 0;
  // The transaction's EXEC: only the last reply is the client's.
  bool transaction_ = false;
  // The connection's protocol: a nil reply is RESP3's null there.
  bool resp3_ = false;
  // A lone LOCK ... WAIT: when its wait ends (-1: never), and when it is
  // submitted again (0: it is not waiting for that).
  bool lockWait_ = false;
  int64_t waitEnds_ = -1;
  int64_t retryAt_ = 0;
};

}  // namespace brindled

#endif  // BRINDLED_NET_GROUP_CALL_H_
