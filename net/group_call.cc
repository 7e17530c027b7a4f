#include "net/group_call.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "commands/replies.h"
#include "commands/resp_writer.h"
#include "commands/script_cache.h"
#include "commands/server_services.h"
#include "resp/decimal.h"
#include "resp/resp_value.h"

namespace brindled {

namespace {

bool Present(const RespBulkString* arg) {
  return arg != nullptr && !arg->IsNil();
}

bool ArgIs(const RespArray& request, int i, std::string_view word) {
  const RespBulkString* arg = request.BulkItem(i);
  return Present(arg) && IsCommand(arg->data(), arg->length(), word);
}

void AppendRequest(std::string* records, const RespArray& request) {
  const size_t at = records->size();
  records->resize(at + request.encodedLength());
  if (request.EncodeTo(records->data() + at) != 1) records->resize(at);
}

// The milliseconds of a LOCK's WAIT option; -1 without one, 0 for a wait
// without end. A value the handler refuses counts as none: its error is
// the answer.
int64_t LockWaitMs(const RespArray& request) {
  for (int i = 3; i + 1 < request.Count(); ++i) {
    if (!ArgIs(request, i, "WAIT")) continue;
    const RespBulkString* value = request.BulkItem(i + 1);
    int64_t ms = 0;
    if (!Present(value) || value->length() == 0 ||
        ReadCheckedDigits(value->data(), 0,
                          static_cast<size_t>(value->length()), false,
                          &ms) != 1) {
      return -1;
    }
    return ms;
  }
  return -1;
}

// The script EVALSHA names, when this node knows it.
std::shared_ptr<ScriptEntry> ScriptOf(const RespArray& request,
                                      const ServerServices& services) {
  const RespBulkString* sha = request.BulkItem(1);
  ScriptId id;
  if (services.scripts == nullptr || sha == nullptr || sha->IsNil() ||
      !ReadScriptId(sha->view(), &id)) {
    return nullptr;
  }
  return services.scripts->Find(id);
}

// EVALSHA as the EVAL of its script's text, so that an entry runs alike on
// every node whatever scripts each has seen (a node started from a
// snapshot has seen none).
void AppendAsEval(std::string* records, const RespArray& request,
                  const std::string& text) {
  for (int i = 2; i < request.Count(); ++i) {
    if (!Present(request.BulkItem(i))) {
      AppendRequest(records, request);
      return;
    }
  }
  RespWriter out(2, records);
  out.Array(static_cast<size_t>(request.Count()));
  out.Bulk("EVAL");
  out.Bulk(text);
  for (int i = 2; i < request.Count(); ++i) {
    const RespBulkString* arg = request.BulkItem(i);
    out.Bulk(arg->view());
  }
}

// A request as the group decides it.
void AppendDecided(std::string* records, const RespArray& request,
                   const CommandRow* row, const ServerServices& services) {
  std::shared_ptr<ScriptEntry> script;
  if (row != nullptr && row->name == "EVALSHA" &&
      (script = ScriptOf(request, services))) {
    AppendAsEval(records, request, script->text);
  } else {
    AppendRequest(records, request);
  }
}

// A request that reads data (a key, or the keyspace).
bool ReadsData(const CommandRow& row) {
  return row.keys.first > 0 || row.name == "KEYS" || row.name == "SCAN" ||
         row.name == "DBSIZE" || row.name == "RANDOMKEY" ||
         row.name == "EVAL_RO" || row.name == "EVALSHA_RO";
}

// A write of this connection was forwarded and answered at an entry this
// node has not applied yet: what it reads here may not show it.
bool BehindItsWrite(const ConnectionState& connection, const GroupGate* group) {
  return connection.groupReadFence != 0 && group != nullptr &&
         group->lastApplied() < connection.groupReadFence;
}

}  // namespace

bool GroupCall::Decides(const FramedRequest& framed,
                        const CommandExecutor& executor,
                        const ConnectionState& connection) {
  const CommandRow* row = framed.row;
  // Refused here as anywhere: unknown, or before the password.
  if (row == nullptr || MustAuthenticate(connection)) return false;
  if (executor.inTransaction()) {
    // Queued here; the group decides them all at EXEC.
    return row->name == "EXEC" && !executor.transactionFailed();
  }
  // Lock state is the group's everywhere.
  if (row->name == "LOCK" || row->name == "UNLOCK" || row->name == "RENEWEX" ||
      row->name == "RENEWPX" || row->name == "LOCKINFO") {
    return true;
  }
  const uint32_t local = executor.services().settings->nodeLocalDatabases;
  if (executor.selectedDb >= 0 && executor.selectedDb < 32 &&
      ((local >> executor.selectedDb) & 1u) != 0) {
    return false;
  }
  const GroupGate* group = executor.services().group;
  if (ReadsData(*row) && group != nullptr) {
    // A follower hands reads to the leader, unless set to serve them; reads
    // behind a forwarded write go where it went until this node has caught
    // up with it.
    if (!executor.services().settings->followerReadsLocal &&
        group->forwards()) {
      return true;
    }
    if (BehindItsWrite(connection, group)) return true;
  }
  // A script this node does not know is answered NOSCRIPT here, but while
  // its reads go to the leader: the SCRIPT LOAD it just sent there may not
  // have reached this node yet. The leader runs it by its own scripts.
  if (row->name == "EVALSHA") {
    if (ScriptOf(*framed.request, executor.services()) != nullptr) return true;
    return BehindItsWrite(connection, group);
  }
  if (row->writesLog) return true;
  if (row->name == "SCRIPT") {
    const RespArray& request = *framed.request;
    return ArgIs(request, 1, "LOAD") || ArgIs(request, 1, "FLUSH");
  }
  return false;
}

size_t GroupCall::Submit(std::deque<FramedRequest>* queue,
                         CommandExecutor& executor,
                         const ConnectionState& connection, int64_t now) {
  records_.clear();
  RespWriter out(2, &records_);
  out.Array(2);
  out.Bulk("SELECT");
  out.Bulk(std::to_string(executor.selectedDb));
  count_ = 1;
  transaction_ = false;
  lockWait_ = false;
  retryAt_ = 0;
  resp3_ = executor.protocol() == 3;
  size_t bytes = 0;
  if (executor.inTransaction()) {
    // EXEC of the open transaction: MULTI, what it queued, EXEC.
    FramedRequest exec = std::move(queue->front());
    queue->pop_front();
    bytes += exec.bytes;
    std::vector<Transaction::Queued> queued;
    executor.TakeTransaction(&queued);
    out.Array(1);
    out.Bulk("MULTI");
    for (const Transaction::Queued& request : queued) {
      AppendDecided(&records_, *request.request, request.row,
                    executor.services());
    }
    AppendRequest(&records_, *exec.request);
    count_ += queued.size() + 2;
    transaction_ = true;
  } else {
    size_t taken = 0;
    while (!queue->empty() && taken < kMaxRequests &&
           Decides(queue->front(), executor, connection)) {
      const FramedRequest& framed = queue->front();
      if (framed.row->name == "LOCK") {
        const int64_t wait = LockWaitMs(*framed.request);
        // A waiting LOCK goes alone, to be submitted again by itself.
        if (wait >= 0) {
          if (taken > 0) break;
          lockWait_ = true;
          waitEnds_ = wait == 0 ? -1 : now + wait;
          // In line before the first try: a release applied while it is on
          // its way still wakes it.
          const RespBulkString* key = framed.request->BulkItem(1);
          if (lines_ != nullptr && waiter_ != nullptr && key != nullptr) {
            lines_->Join(waiter_, executor.selectedDb, key->view());
          }
        }
      }
      AppendDecided(&records_, *framed.request, framed.row,
                    executor.services());
      bytes += framed.bytes;
      ++taken;
      queue->pop_front();
      if (lockWait_) break;
    }
    count_ += taken;
  }
  active_ = true;
  SubmitRecords();
  return bytes;
}

void GroupCall::SubmitRecords() {
  shared_ = std::make_shared<Shared>();
  const bool submitted = gate_->Submit(
      records_, count_,
      [shared = shared_, waker = waker_](GroupGate::Result result) {
        {
          MutexLock hold(&shared->mutex);
          shared->result = std::move(result);
          shared->done = true;
        }
        if (waker) waker->Wake();
      });
  if (!submitted) {
    MutexLock hold(&shared_->mutex);
    shared_->result.outcome = GroupGate::Outcome::kNoLeader;
    shared_->done = true;
  }
}

bool GroupCall::Advance(int64_t now, std::string* replies, int* parkMs) {
  *parkMs = -1;
  if (retryAt_ != 0) {
    const bool woken = waiter_ != nullptr && waiter_->TakeWoken();
    if (!woken && now < retryAt_) {
      *parkMs = static_cast<int>(std::min<int64_t>(retryAt_ - now, INT_MAX));
      return false;
    }
    retryAt_ = 0;
    SubmitRecords();
    return false;
  }
  GroupGate::Result result;
  {
    MutexLock hold(&shared_->mutex);
    if (!shared_->done) return false;
    result = std::move(shared_->result);
  }
  if (lockWait_) {
    const bool refused = result.outcome == GroupGate::Outcome::kApplied &&
                         result.replies.size() == 2 &&
                         result.replies[1] == reply::kNil;
    if (refused && (waitEnds_ < 0 || now < waitEnds_)) {
      retryAt_ = now + kLockRetryMs;
      if (waitEnds_ >= 0) retryAt_ = std::min(retryAt_, waitEnds_);
      if (waiter_ != nullptr) {
        waiter_->SetRetryAt(retryAt_);
        // Changed since this try was decided: at once.
        if (waiter_->TakeWoken()) retryAt_ = now;
      }
      *parkMs = static_cast<int>(retryAt_ - now);
      if (*parkMs == 0) return Advance(now, replies, parkMs);
      return false;
    }
    if (refused && lines_ != nullptr) {
      lines_->waitTimeouts.fetch_add(1, std::memory_order_relaxed);
    }
    LeaveLine(result.outcome == GroupGate::Outcome::kApplied && !refused);
  }
  *replies = RepliesOf(result);
  if (result.appliedAt != 0) readFence_ = result.appliedAt;
  active_ = false;
  shared_.reset();
  return true;
}

void GroupCall::LeaveLine(bool granted) {
  if (waiter_ == nullptr) return;
  if (granted) {
    // Its expiry is the group's to judge: the next waiter tries on its own
    // timer, or when the key changes.
    waiter_->LeaveGranted(0);
  } else {
    waiter_->Leave();
  }
  (void)waiter_->TakeWoken();
}

std::string GroupCall::RepliesOf(const GroupGate::Result& result) const {
  const size_t clientReplies = transaction_ ? 1 : count_ - 1;
  std::string error;
  switch (result.outcome) {
    case GroupGate::Outcome::kApplied:
      break;
    case GroupGate::Outcome::kNotLeader:
      error = result.leader.empty() ? std::string(kNoLeader)
                                    : "-READONLY " + result.leader + "\r\n";
      break;
    case GroupGate::Outcome::kNoLeader:
      error = kNoLeader;
      break;
    case GroupGate::Outcome::kUnknown:
      error = kUnknown;
      break;
  }
  std::string text;
  if (!error.empty()) {
    for (size_t i = 0; i < clientReplies; ++i) text += error;
    return text;
  }
  // SELECT's reply, and in a transaction every one before EXEC's, are
  // not the client's.
  for (size_t i = result.replies.size() - clientReplies;
       i < result.replies.size(); ++i) {
    const std::string& reply = result.replies[i];
    if (resp3_ && reply == reply::kNil) {
      text += reply::kNull;
    } else {
      text += reply;
    }
  }
  return text;
}

}  // namespace brindled
