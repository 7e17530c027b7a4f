#include "net/client_session.h"

#include <algorithm>
#include <climits>

#include "base/server_log.h"
#include "cmdlog/command_log_sink.h"
#include "commands/replies.h"
#include "resp/resp_parser.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace {

bool IsClosing(int state) {
  return state == kNetloomStateClosing || state == kNetloomStateClosed;
}

// A batch text that grew past this is given back rather than kept.
constexpr size_t kKeepBatchCapacity = 256 * 1024;

constexpr size_t kIncompleteLine = static_cast<size_t>(-1);

// The length of the empty line ("\r\n" or a bare "\n") at bytes, 0 when
// they hold something else, kIncompleteLine for a lone "\r" at the end.
size_t EmptyLineLength(const char* bytes, size_t available) {
  if (bytes[0] == '\n') return 1;
  if (bytes[0] != '\r') return 0;
  if (available < 2) return kIncompleteLine;
  return bytes[1] == '\n' ? 2 : 0;
}

}  // namespace

ClientSession::ClientSession(Channel* channel,
                             const brindled::ServerServices& services)
    : channel(channel),
      executor(services),
      services_(&services),
      requestClock_(services.settings->receiveTimeout) {
  connection.passwordRequired = !services.settings->password.empty();
  executor.connectionId = CommandExecutor::NextConnectionId();
}

ClientSession::~ClientSession() = default;

int ClientSession::HandleReceive(const char* bytes, uint32_t n) {
  partialRequest = 0;
  if (malformed_) return RejectMalformed(n);
  if (!receiveBuffer) receiveBuffer = std::make_unique<ReceiveBuffer>();
  // Nothing at all to run is malformed too.
  if (n == 0 && receiveBuffer->length() == 0) return RejectMalformed(0);
  if (!receiveBuffer->Append(bytes, n)) return 0;
  return Serve();
}

int ClientSession::HandleDrained() {
  if (malformed_ || !receiveBuffer) return 1;
  partialRequest = 0;
  return Serve();
}

int ClientSession::Serve() {
  for (;;) {
    if (OutputHigh()) return HoldBack();
    if (batchReady_) {
      if (RunPending() == 0) return 0;
      // Stopped at the high-water mark: the rest runs once output drains.
      if (!pendingRequests.empty()) return HoldBack();
      batchReady_ = false;
      continue;
    }
    switch (FrameRequests()) {
      case Framing::kComplete:
        if (pendingRequests.empty()) return 1;
        batchReady_ = true;
        continue;
      case Framing::kQueueFull:
        batchReady_ = true;
        continue;
      case Framing::kPartial:
        // Complete requests framed before the partial one wait for the rest.
        partialRequest = 1;
        return 1;
      case Framing::kOverLimit:
        return 0;
      case Framing::kAuthPending:
        // The queued requests may authenticate the connection, which lifts
        // the bound that stopped the framing; run them, then frame again.
        batchReady_ = true;
        continue;
      case Framing::kMalformed:
        return RejectMalformed(receiveBuffer->length());
    }
  }
}

int ClientSession::RejectMalformed(size_t unframed) {
  if (!malformed_) {
    // Requests framed ahead of the malformed input never run.
    malformed_ = true;
    pendingRequests.clear();
    queuedBytes_ = 0;
    batchReady_ = false;
    // What is held can never be framed; a fresh buffer gives its memory back.
    receiveBuffer = std::make_unique<ReceiveBuffer>();
  }
  unframedBytes_ += unframed;
  if (unframedBytes_ > kMaxUnframedBytes) return 0;
  if (executor.CloseOnMalformed(connection)) return 0;
  if (SendText(std::string(reply::kWrongFormat)) == 0) return 0;
  if (OutputHigh()) return HoldBack();
  return 1;
}

ClientSession::Framing ClientSession::FrameRequests() {
  ReceiveBuffer& buffer = *receiveBuffer;
  const bool unauthenticated = CommandExecutor::MustAuthenticate(connection);
  const RespLimits limits = unauthenticated ? RespLimits::Unauthenticated()
                                            : RespLimits::Connection();
  // Requests are consumed together once framing stops, so a pipelined batch
  // moves the buffer's remainder only once.
  uint32_t offset = 0;
  Framing result = Framing::kComplete;
  while (offset < buffer.length()) {
    if (queuedBytes_ >= kMaxQueuedBytes) {
      result = Framing::kQueueFull;
      break;
    }
    const char* start = buffer.data() + offset;
    const size_t available = buffer.length() - offset;
    // An empty line between requests is skipped: bulk loaders such as
    // redis-cli --pipe send one before their closing request.
    if (*start == '\r' || *start == '\n') {
      const size_t line = EmptyLineLength(start, available);
      if (line == 0) {
        result = Framing::kMalformed;
        break;
      }
      // A lone "\r" waits for its "\n"; the requests before it run now.
      if (line == kIncompleteLine) break;
      offset += static_cast<uint32_t>(line);
      continue;
    }
    if (*start != '*') {
      result = Framing::kMalformed;
      break;
    }
    // Scan first: a request arriving in pieces is only built once complete,
    // and each piece is scanned from where the last one stopped.
    size_t used = 0;
    bool overLimit = false;
    const int scanned =
        ScanRespValue(start, available, limits, &scanState_, &used, &overLimit);
    if (overLimit) {
      result = unauthenticated && !pendingRequests.empty()
                   ? Framing::kAuthPending
                   : Framing::kOverLimit;
      break;
    }
    if (scanned < 0) {
      result = Framing::kPartial;
      break;
    }
    auto request = std::make_unique<RespArray>();
    size_t consumed = 0;
    if (scanned == 0 || request->Parse(start, used, &consumed) != 1 ||
        !request->IsRequest()) {
      result = Framing::kMalformed;
      break;
    }
    const brindled::CommandRow* row = brindled::FindCommand(*request);
    pendingRequests.push_back(
        {std::move(request), row, static_cast<uint32_t>(consumed)});
    queuedBytes_ += consumed;
    offset += static_cast<uint32_t>(consumed);
    // The next byte begins a request of its own.
    requestClock_.RequestFramed();
  }
  buffer.Consume(offset);
  return result;
}

int ClientSession::RunPending() {
  RetryFailingLog();
  outputBefore_ = channel->GetOutputSize();
  ExecutePending();
  if (storeFailed_) {
    // Replies of the failed group cannot be sent, nor anything after them.
    services_->log->LogFile(
        "Store: a batch's transaction could not be committed; its connection "
        "is closed.\r\n");
    return 0;
  }
  WriteLogThrough();
  int written = kNetloomWriteOk;
  if (!batchReplies_.empty()) {
    written = channel->Write(batchReplies_.data(),
                             static_cast<int>(batchReplies_.size()));
    batchReplies_.clear();
    if (batchReplies_.capacity() > kKeepBatchCapacity) {
      std::string().swap(batchReplies_);
    }
  } else if (lastReplyPending_) {
    written = WriteLastReply();
  }
  lastReplyPending_ = false;
  if (AfterWrite(written) == 0) return 0;
  return closeAfterBatch_ ? 0 : 1;
}

brindled::StoreShard* ClientSession::ShardOf(const PendingRequest& pending) {
  const brindled::CommandRow* row = pending.row;
  if (row == nullptr || row->route != brindled::CommandRoute::kKey) {
    return nullptr;
  }
  const RespArray& request = *pending.request;
  // EXISTS of several keys holds their shards one after another.
  if (request.Count() != 2 &&
      brindled::IsCommand(row->name.data(),
                          static_cast<int64_t>(row->name.size()), "EXISTS")) {
    return nullptr;
  }
  if (request.Count() < 2 || CommandExecutor::MustAuthenticate(connection)) {
    return nullptr;
  }
  const RespBulkString* key = request.BulkItem(1);
  if (key == nullptr || key->IsNil() || key->length() == 0) return nullptr;
  return services_->store->ShardFor(executor.selectedDb, key->data());
}

void ClientSession::ExecutePending() {
  closeAfterBatch_ = false;
  lastReplyPending_ = false;
  lastReplyLogged_ = false;
  lastReplyRefused_ = false;
  storeFailed_ = false;
  size_t collected = outputBefore_;
  while (!pendingRequests.empty()) {
    // The reply before this one moves into the batch's text; the last one
    // is written straight from where the executor left it.
    if (collected >= kOutputHighWater) break;
    if (lastReplyPending_) {
      AppendLastReply();
      lastReplyPending_ = false;
    }
    // Requests on one key each run grouped by shard; any other request
    // runs alone, in order, holding no shard.
    size_t run = 0;
    runShards_.clear();
    while (run < pendingRequests.size() && run < kMaxRun) {
      brindled::StoreShard* shard = ShardOf(pendingRequests[run]);
      if (shard == nullptr) break;
      runShards_.push_back(shard);
      ++run;
    }
    if (run >= 2) {
      if (ExecuteRun(run) == 0) return;
      collected = outputBefore_ + batchReplies_.size();
      continue;
    }
    PendingRequest pending = std::move(pendingRequests.front());
    pendingRequests.pop_front();
    queuedBytes_ -= pending.bytes;
    executor.Execute(*pending.request, pending.row, connection);
    lastReplyLogged_ = executor.touchedLog();
    if (lastReplyLogged_) batchTouchedLog_ = true;
    if (executor.CloseAfterRequest(connection)) {
      closeAfterBatch_ = true;
      return;
    }
    lastReplyPending_ = true;
    collected = outputBefore_ + batchReplies_.size() + executor.reply().size();
  }
  if (lastReplyPending_ && !batchReplies_.empty()) {
    AppendLastReply();
    lastReplyPending_ = false;
  }
}

int ClientSession::ExecuteRun(size_t run) {
  // One slot per request of the run: where its reply sits in runReplies_
  // and whether it touched the log.
  runSlots_.assign(run, RunSlot{});
  runReplies_.clear();
  for (size_t first = 0; first < run; ++first) {
    if (runSlots_[first].done) continue;
    brindled::StoreShard* shard = runShards_[first];
    size_t members = 0;
    for (size_t i = first; i < run; ++i) members += runShards_[i] == shard;
    // One hold of the shard for its group, and one transaction when the
    // group has several requests; the replies go out after the commit.
    brindled::StoreLease hold(shard);
    KvStore* store = hold.store();
    const bool transaction =
        members > 1 && store != nullptr && store->Begin() == 1;
    executor.HoldRecords();
    for (size_t i = first; i < run; ++i) {
      if (runShards_[i] != shard) continue;
      const PendingRequest& pending = pendingRequests[i];
      executor.Execute(*pending.request, pending.row, connection);
      RunSlot& slot = runSlots_[i];
      slot.done = true;
      slot.logged = executor.touchedLog();
      slot.offset = runReplies_.size();
      runReplies_.append(executor.reply());
      slot.length = runReplies_.size() - slot.offset;
    }
    if (transaction && store->Commit() != 1) {
      executor.DropRecords();
      storeFailed_ = true;
      return 0;
    }
    executor.ReleaseRecords();
  }
  for (size_t i = 0; i < run; ++i) {
    const RunSlot& slot = runSlots_[i];
    if (slot.logged) {
      batchTouchedLog_ = true;
      loggedReplies_.emplace_back(batchReplies_.size(), slot.length);
    }
    batchReplies_.append(runReplies_, slot.offset, slot.length);
    queuedBytes_ -= pendingRequests.front().bytes;
    pendingRequests.pop_front();
  }
  if (runReplies_.capacity() > kKeepBatchCapacity) {
    std::string().swap(runReplies_);
  }
  return 1;
}

void ClientSession::RetryFailingLog() {
  brindled::CommandLogSink* log = services_->commandLog;
  if (log == nullptr || log->Writable() == 1) return;
  for (const PendingRequest& pending : pendingRequests) {
    if (pending.row != nullptr && pending.row->writesLog) {
      (void)log->WriteThrough();
      return;
    }
  }
}

void ClientSession::WriteLogThrough() {
  if (!batchTouchedLog_) return;
  batchTouchedLog_ = false;
  if (services_->commandLog->WriteThrough() != 1) {
    if (!loggedReplies_.empty()) {
      std::string replies;
      size_t from = 0;
      for (const auto& [offset, length] : loggedReplies_) {
        replies.append(batchReplies_, from, offset - from);
        replies.append(reply::kLogNotWritable);
        from = offset + length;
      }
      replies.append(batchReplies_, from, std::string::npos);
      batchReplies_.swap(replies);
    }
    lastReplyRefused_ = lastReplyPending_ && lastReplyLogged_;
  }
  loggedReplies_.clear();
}

void ClientSession::AppendLastReply() {
  const std::string_view reply = executor.reply();
  if (lastReplyLogged_) {
    loggedReplies_.emplace_back(batchReplies_.size(), reply.size());
  }
  batchReplies_.append(reply);
}

int ClientSession::WriteLastReply() {
  const std::string_view reply =
      lastReplyRefused_ ? reply::kLogNotWritable : executor.reply();
  return channel->Write(reply.data(), static_cast<int>(reply.size()));
}

int ClientSession::AfterWrite(int result) {
  replyWritten = 1;
  if (result == kNetloomWriteOverflow) {
    // A reply cannot be dropped without the next ones answering the wrong
    // requests: the connection ends instead.
    services_->log->LogFile("Write buffer overflow.\r\n");
    return 0;
  }
  return IsClosing(channel->GetState()) ? 0 : 1;
}

bool ClientSession::OutputHigh() const {
  return channel->GetOutputSize() >= kOutputHighWater;
}

int ClientSession::HoldBack() {
  channel->PauseReading(kOutputLowWater);
  return 1;
}

void ClientSession::UpdateRequestDeadline() {
  if (partialRequest != 1) {
    if (requestClock_.Stop()) channel->SetRecvDeadline(kNetloomNoDeadline);
    return;
  }
  if (!requestClock_.enabled()) return;
  const int64_t left =
      requestClock_.Remaining(RequestClock::NowMs(), scanState_.payloadBytes());
  channel->SetRecvDeadline(static_cast<int>(std::min<int64_t>(left, INT_MAX)));
}

int ClientSession::SendText(const std::string& text) {
  if (channel == nullptr) return 0;
  return AfterWrite(channel->Write(text.data(), static_cast<int>(text.size())));
}
