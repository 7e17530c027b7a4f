#include "net/client_session.h"

#include "base/server_log.h"
#include "cmdlog/command_log_sink.h"
#include "commands/replies.h"
#include "resp/resp_parser.h"
#include "store/store_combiner.h"

namespace {

bool IsClosing(int state) {
  return state == kNetloomStateClosing || state == kNetloomStateClosed;
}

}  // namespace

ClientSession::ClientSession(Channel* channel,
                             const brindled::ServerServices& services)
    : channel(channel), executor(services), services_(&services) {
  connection.passwordRequired = !services.settings->password.empty();
  executor.connectionId = CommandExecutor::NextConnectionId();
}

ClientSession::~ClientSession() = default;

int ClientSession::HandleReceive(const char* bytes, uint32_t n) {
  partialRequest = 0;
  if (!receiveBuffer) receiveBuffer = std::make_unique<ReceiveBuffer>();
  if (!receiveBuffer->Append(bytes, n)) return 0;
  for (;;) {
    switch (FrameRequests()) {
      case Framing::kComplete:
        return RunPending();
      case Framing::kPartial:
        // Complete requests framed before the partial one wait for the rest.
        return 1;
      case Framing::kOverLimit:
        return 0;
      case Framing::kAuthPending:
        // The queued requests may authenticate the connection, which lifts
        // the bound that stopped the framing; run them, then frame again.
        if (RunPending() == 0) return 0;
        continue;
      case Framing::kMalformed:
        if (executor.CloseOnMalformed(connection)) return 0;
        return SendText(std::string(reply::kWrongFormat));
    }
  }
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
    const char* start = buffer.data() + offset;
    const size_t available = buffer.length() - offset;
    if (*start != '*') {
      result = Framing::kMalformed;
      break;
    }
    // Scan first: a request arriving in pieces is only built once complete.
    size_t used = 0;
    bool overLimit = false;
    const int scanned =
        ScanRespValue(start, available, limits, &used, &overLimit);
    if (overLimit) {
      result = unauthenticated && !pendingRequests.empty()
                   ? Framing::kAuthPending
                   : Framing::kOverLimit;
      break;
    }
    if (scanned < 0) {
      partialRequest = 1;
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
    pendingRequests.push_back({std::move(request), row});
    offset += static_cast<uint32_t>(consumed);
  }
  buffer.Consume(offset);
  if (result == Framing::kComplete && pendingRequests.empty()) {
    result = Framing::kMalformed;
  }
  return result;
}

int ClientSession::RunPending() {
  RetryFailingLog();
  bool touchesStore = false;
  for (const PendingRequest& pending : pendingRequests) {
    if (brindled::TouchesStore(pending.row, *pending.request)) {
      touchesStore = true;
      break;
    }
  }
  if (touchesStore) {
    // Run where the store is held: on this thread, or on the thread that
    // holds it now, while this one waits.
    StoreJob job;
    job.run = [](void* session) {
      static_cast<ClientSession*>(session)->ExecutePending();
    };
    job.context = this;
    StoreCombiner::Run(services_->store, &job);
  } else {
    ExecutePending();
  }
  WriteLogThrough();
  if (!batchReplies_.empty()) {
    channel->Write(batchReplies_.data(),
                   static_cast<int>(batchReplies_.size()));
    batchReplies_.clear();
  } else if (lastReplyPending_) {
    WriteLastReply();
  }
  lastReplyPending_ = false;
  if (closeAfterBatch_) return 0;
  return IsClosing(channel->GetState()) ? 0 : 1;
}

void ClientSession::ExecutePending() {
  closeAfterBatch_ = false;
  lastReplyPending_ = false;
  lastReplyLogged_ = false;
  lastReplyRefused_ = false;
  while (!pendingRequests.empty()) {
    PendingRequest pending = std::move(pendingRequests.front());
    pendingRequests.pop_front();
    // The reply before this one moves into the batch's text; the last one
    // is written straight from where the executor left it.
    if (lastReplyPending_) {
      AppendLastReply();
      lastReplyPending_ = false;
    }
    executor.Execute(*pending.request, pending.row, connection);
    lastReplyLogged_ = executor.touchedLog();
    if (lastReplyLogged_) batchTouchedLog_ = true;
    if (executor.CloseAfterRequest(connection)) {
      closeAfterBatch_ = true;
      return;
    }
    lastReplyPending_ = true;
  }
  if (lastReplyPending_ && !batchReplies_.empty()) {
    AppendLastReply();
    lastReplyPending_ = false;
  }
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

void ClientSession::WriteLastReply() {
  const std::string_view reply =
      lastReplyRefused_ ? reply::kLogNotWritable : executor.reply();
  channel->Write(reply.data(), static_cast<int>(reply.size()));
}

int ClientSession::SendText(const std::string& text) {
  if (channel == nullptr) return 0;
  replyWritten = 1;
  const int result = channel->Write(text.data(), static_cast<int>(text.size()));
  if (result == kNetloomWriteOk) return 1;
  if (result == kNetloomWriteOverflow) {
    services_->log->LogFile("Write buffer overflow.\r\n");
    return 1;
  }
  return IsClosing(channel->GetState()) ? 0 : 1;
}
