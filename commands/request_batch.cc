#include "commands/request_batch.h"

#include "cmdlog/command_log_sink.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

// A reply text that grew past this is given back rather than kept.
constexpr size_t kKeepTextCapacity = 256 * 1024;

// Whether a LOCK request names the WAIT option.
bool MayWait(const RespArray& request) {
  for (int i = 3; i < request.Count(); ++i) {
    const RespBulkString* option = request.BulkItem(i);
    if (option != nullptr && !option->IsNil() &&
        IsCommand(option->data(), option->length(), "WAIT")) {
      return true;
    }
  }
  return false;
}

}  // namespace

int RequestBatch::Run(std::deque<FramedRequest>* queue, size_t budget,
                      size_t* ranBytes) {
  // A script past its time answers the requests for its shards "-BUSY"
  // rather than stalling this thread's other connections.
  const BusyRefusal refusal;
  RetryFailingLog(*queue);
  closeAfter_ = false;
  lastPending_ = false;
  lastLogged_ = false;
  lastRefused_ = false;
  size_t collected = 0;
  // The shard of the request that ended the last group, found while
  // forming it: a group of one-key requests changes neither the database
  // nor the password state that ShardOf reads, so it still holds.
  StoreShard* nextShard = nullptr;
  bool nextKnown = false;
  while (!queue->empty()) {
    if (collected >= budget) break;
    if (Stops(queue->front())) break;
    // The reply before this one moves into the text; the last one stays
    // where the executor left it and is written from there.
    MoveLastReplyToText();
    // Requests next to each other on one shard share its hold; any other
    // request runs alone, holding no shard.
    StoreShard* shard = nextKnown ? nextShard : ShardOf(queue->front());
    nextKnown = false;
    size_t group = 1;
    if (shard != nullptr) {
      while (group < queue->size() && group < kMaxGroup) {
        if (Stops((*queue)[group])) break;
        nextShard = ShardOf((*queue)[group]);
        if (nextShard != shard) {
          nextKnown = true;
          break;
        }
        ++group;
      }
    }
    if (group >= 2) {
      if (RunGroup(queue, group, shard, ranBytes) == 0) return 0;
      collected = text_.size();
      continue;
    }
    FramedRequest framed = std::move(queue->front());
    queue->pop_front();
    *ranBytes += framed.bytes;
    executor_->Execute(*framed.request, framed.row, *connection_);
    lastLogged_ = executor_->touchedLog();
    if (lastLogged_) touchedLog_ = true;
    if (executor_->CloseAfterRequest(*connection_)) {
      closeAfter_ = true;
      break;
    }
    if (executor_->unfinished()) {
      // The batch ends here: what the request made of its reply goes out
      // now, the rest on later turns, before any request behind it runs.
      lastPending_ = !executor_->reply().empty();
      break;
    }
    if (executor_->parked()) {
      // A LOCK waiting in line: it stays first, to run again once woken,
      // and nothing behind it runs before.
      *ranBytes -= framed.bytes;
      queue->push_front(std::move(framed));
      break;
    }
    lastPending_ = true;
    collected = text_.size() + executor_->reply().size();
  }
  if (!text_.empty()) MoveLastReplyToText();
  if (deferLog_) {
    awaitsLog_ = touchedLog_;
    touchedLog_ = false;
  } else {
    WriteLogThrough();
  }
  return 1;
}

std::string_view RequestBatch::LastReply() const {
  if (!lastPending_) return {};
  return lastRefused_ ? reply::kLogNotWritable : executor_->reply();
}

void RequestBatch::Clear() {
  text_.clear();
  if (text_.capacity() > kKeepTextCapacity) std::string().swap(text_);
  lastPending_ = false;
}

void RequestBatch::RetryFailingLog(const std::deque<FramedRequest>& queue) {
  CommandLogSink* log = services_->commandLog;
  if (log == nullptr || log->Writable() == 1) return;
  for (const FramedRequest& framed : queue) {
    if (framed.row != nullptr && framed.row->writesLog) {
      (void)log->WriteThrough();
      return;
    }
  }
}

StoreShard* RequestBatch::ShardOf(const FramedRequest& framed) const {
  const CommandRow* row = framed.row;
  const RespArray& request = *framed.request;
  // Only a request of one key has a shard: one of several keys (MGET a b)
  // takes their shards together, which a thread may do only while it holds
  // none, so it runs alone.
  if (row == nullptr || KeyCount(*row, request.Count()) != 1 ||
      CommandExecutor::MustAuthenticate(*connection_)) {
    return nullptr;
  }
  const RespBulkString* key = request.BulkItem(row->keys.first);
  if (key == nullptr || key->IsNil() || key->length() == 0) return nullptr;
  // A LOCK that may wait ends its group, so it runs alone.
  if (row->handler == HandleLock && MayWait(request)) return nullptr;
  return services_->store->ShardFor(executor_->selectedDb, key->data());
}

int RequestBatch::RunGroup(std::deque<FramedRequest>* queue, size_t count,
                           StoreShard* shard, size_t* ranBytes) {
  // One hold and one transaction for the group; its records reach the log
  // in one append, still under the hold, and its replies go out after the
  // commit.
  StoreLease hold(shard);
  KvStore* store = hold.store();
  const bool transaction = store != nullptr && store->Begin() == 1;
  executor_->HoldRecords();
  for (size_t i = 0; i < count; ++i) {
    FramedRequest framed = std::move(queue->front());
    queue->pop_front();
    *ranBytes += framed.bytes;
    executor_->Execute(*framed.request, framed.row, *connection_);
    const bool logged = executor_->touchedLog();
    if (logged) touchedLog_ = true;
    AppendReply(executor_->reply(), logged);
  }
  if (transaction && store->Commit() != 1) {
    executor_->DropRecords();
    return 0;
  }
  executor_->ReleaseRecords();
  return 1;
}

void RequestBatch::AppendReply(std::string_view reply, bool logged) {
  if (logged) loggedReplies_.emplace_back(text_.size(), reply.size());
  text_.append(reply);
}

void RequestBatch::MoveLastReplyToText() {
  if (!lastPending_) return;
  AppendReply(executor_->reply(), lastLogged_);
  lastPending_ = false;
}

void RequestBatch::WriteLogThrough() {
  if (!touchedLog_) return;
  touchedLog_ = false;
  ApplyLogResult(services_->commandLog->WriteThrough() == 1);
}

void RequestBatch::FinishLog(bool written) {
  if (!awaitsLog_) return;
  awaitsLog_ = false;
  ApplyLogResult(written);
}

void RequestBatch::ApplyLogResult(bool written) {
  if (!written) {
    if (!loggedReplies_.empty()) {
      std::string replies;
      size_t from = 0;
      for (const auto& [offset, length] : loggedReplies_) {
        replies.append(text_, from, offset - from);
        replies.append(reply::kLogNotWritable);
        from = offset + length;
      }
      replies.append(text_, from, std::string::npos);
      text_.swap(replies);
    }
    lastRefused_ = lastPending_ && lastLogged_;
  }
  loggedReplies_.clear();
}

}  // namespace brindled
