#include "net/client_session.h"

#include <optional>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "commands/replies.h"
#include "resp/resp_parser.h"
#include "store/kv_store_pool.h"

namespace {

// Requests of one pipelined run that share a loan of the store; bounded so
// that one client's long batch cannot keep the store from everyone else.
constexpr int kRequestsPerStoreBatch = 32;

bool IsClosing(int state) {
  return state == kNetloomStateClosing || state == kNetloomStateClosed;
}

}  // namespace

ClientSession::ClientSession(Channel* channel) : channel(channel) {}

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
  const int passwordRequired = PasswordRequired() ? 1 : 0;
  const int tryAuthCount = AppContext::Instance().TryAuthCount;
  KvStorePool* pool = &AppContext::Instance().GetServer()->pool;
  std::optional<StoreBatch> batch;
  int batched = 0;
  while (!pendingRequests.empty()) {
    if (batched++ % kRequestsPerStoreBatch == 0) {
      batch.reset();
      batch.emplace(pool);
    }
    std::unique_ptr<RespArray> request = std::move(pendingRequests.front());
    pendingRequests.pop_front();
    int closeRequested = 0;
    executor.Execute(*request, passwordRequired, authenticated, closeRequested,
                     failedAuthCount, replyText_);
    if (closeRequested == 1) return 0;
    if (passwordRequired == 1 && failedAuthCount > tryAuthCount) return 0;
    if (executor.replyInBuffer == 1) {
      channel->Write(executor.replyBuffer.data(),
                     static_cast<int>(executor.replyBuffer.length()));
    } else {
      channel->Write(replyText_.data(), static_cast<int>(replyText_.size()));
    }
  }
  return IsClosing(channel->GetState()) ? 0 : 1;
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
