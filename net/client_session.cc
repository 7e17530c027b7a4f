#include "net/client_session.h"

#include "app/app_context.h"
#include "app/cache_server.h"
#include "commands/replies.h"
#include "resp/resp_parser.h"
#include "store/store_combiner.h"

namespace {

bool IsClosing(int state) {
  return state == kNetloomStateClosing || state == kNetloomStateClosed;
}

}  // namespace

ClientSession::ClientSession(Channel* channel) : channel(channel) {
  executor.connectionId = CommandExecutor::NextConnectionId();
}

ClientSession::~ClientSession() = default;

bool ClientSession::PasswordRequired() const {
  return !AppContext::Instance().password.empty();
}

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
        if (PasswordRequired() && authenticated == 0) {
          ++failedAuthCount;
          if (failedAuthCount > AppContext::Instance().TryAuthCount) return 0;
        }
        return SendText(std::string(reply::kWrongFormat));
    }
  }
}

ClientSession::Framing ClientSession::FrameRequests() {
  ReceiveBuffer& buffer = *receiveBuffer;
  const bool unauthenticated = PasswordRequired() && authenticated == 0;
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
    pendingRequests.push_back(std::move(request));
    offset += static_cast<uint32_t>(consumed);
  }
  buffer.Consume(offset);
  if (result == Framing::kComplete && pendingRequests.empty()) {
    result = Framing::kMalformed;
  }
  return result;
}

int ClientSession::RunPending() {
  bool touchesStore = false;
  for (const auto& request : pendingRequests) {
    if (CommandExecutor::TouchesStore(*request)) {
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
    StoreCombiner::Run(&AppContext::Instance().GetServer()->pool, &job);
  } else {
    ExecutePending();
  }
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
  const int passwordRequired = PasswordRequired() ? 1 : 0;
  const int tryAuthCount = AppContext::Instance().TryAuthCount;
  closeAfterBatch_ = false;
  lastReplyPending_ = false;
  while (!pendingRequests.empty()) {
    std::unique_ptr<RespArray> request = std::move(pendingRequests.front());
    pendingRequests.pop_front();
    // The reply before this one moves into the batch's text; the last one
    // is written straight from where the executor left it.
    if (lastReplyPending_) {
      AppendLastReply();
      lastReplyPending_ = false;
    }
    int closeRequested = 0;
    executor.Execute(*request, passwordRequired, authenticated, closeRequested,
                     failedAuthCount, replyText_);
    if (closeRequested == 1 ||
        (passwordRequired == 1 && failedAuthCount > tryAuthCount)) {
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

void ClientSession::AppendLastReply() {
  if (executor.replyInBuffer == 1) {
    batchReplies_.append(executor.replyBuffer.data(),
                         executor.replyBuffer.length());
  } else {
    batchReplies_.append(replyText_);
  }
}

void ClientSession::WriteLastReply() {
  if (executor.replyInBuffer == 1) {
    channel->Write(executor.replyBuffer.data(),
                   static_cast<int>(executor.replyBuffer.length()));
  } else {
    channel->Write(replyText_.data(), static_cast<int>(replyText_.size()));
  }
}

int ClientSession::SendText(const std::string& text) {
  if (channel == nullptr) return 0;
  replyWritten = 1;
  const int result = channel->Write(text.data(), static_cast<int>(text.size()));
  if (result == kNetloomWriteOk) return 1;
  if (result == kNetloomWriteOverflow) {
    AppContext::Instance().LogFile("Write buffer overflow.\r\n");
    return 1;
  }
  return IsClosing(channel->GetState()) ? 0 : 1;
}
