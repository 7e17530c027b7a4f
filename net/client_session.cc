#include "net/client_session.h"

#include <algorithm>
#include <climits>

#include "base/clock.h"
#include "base/server_log.h"
#include "commands/replies.h"
#include "net/pass_commit.h"
#include "resp/resp_parser.h"

namespace brindled {

namespace {

bool IsClosing(int state) {
  return state == kNetloomStateClosing || state == kNetloomStateClosed;
}

constexpr size_t kIncompleteLine = static_cast<size_t>(-1);

// The length of the empty line ("\r\n" or a bare "\n") at bytes, 0 when
// they hold something else, kIncompleteLine for a lone "\r" at the end.
size_t EmptyLineLength(const char* bytes, size_t available) {
  if (bytes[0] == '\n') return 1;
  if (bytes[0] != '\r') return 0;
  if (available < 2) return kIncompleteLine;
  return bytes[1] == '\n' ? 2 : 0;
}

// Where the channel's connection comes from, for its registry entry.
ClientEndpoints EndpointsOf(Channel* channel) {
  ClientEndpoints endpoints;
  if (channel == nullptr) return endpoints;
  endpoints.peerAddress = channel->GetPeerAddress();
  endpoints.peerPort = channel->GetPeerPort();
  endpoints.localAddress = channel->GetLocalAddress();
  endpoints.localPort = channel->GetLocalPort();
  endpoints.descriptor = channel->GetDescriptor();
  return endpoints;
}

}  // namespace

ClientSession::ClientSession(Channel* channel, const ServerServices& services)
    : channel(channel),
      executor(services),
      services_(&services),
      requestClock_(services.settings->receiveTimeout),
      batch_(services, &executor, &connection),
      registration_(services.clients, CommandExecutor::NextConnectionId(),
                    EndpointsOf(channel)) {
  connection.passwordRequired = !services.settings->password.empty();
  executor.connectionId = registration_.id();
  executor.clientEntry = registration_.entry();
  // A long request must not keep the loop from its other connections.
  executor.runInSlices = 1;
  // The batches of one pass of the loop share one write of the log.
  if (services.commandLog != nullptr) batch_.DeferLogWrite();
  // A LOCK that waits in line is woken from the thread that released its
  // lock: the wake only hands this channel a turn on its own loop.
  if (services.lockWaiters != nullptr && channel != nullptr) {
    waiter_ = std::make_unique<LockWaiters::Waiter>(
        services.lockWaiters, [waker = channel->GetWaker()] {
          if (waker) waker->Wake();
        });
    executor.SetLockWaiter(waiter_.get());
  }
  if (services.group != nullptr) {
    groupCall_ = std::make_unique<GroupCall>(
        services.group, channel != nullptr ? channel->GetWaker() : nullptr,
        services.lockWaiters, waiter_.get());
    batch_.SetStopBefore(&GroupCall::Decides);
  }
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
  if (batch_.awaitsLog()) {
    batch_.FinishLog(PassCommit::ThisThread().Commit(services_->commandLog,
                                                    logPass_));
    if (SendBatch() == 0) return 0;
  }
  if (malformed_ || !receiveBuffer) return 1;
  partialRequest = 0;
  return Serve();
}

int ClientSession::Serve() {
  for (;;) {
    // Nothing more runs before the replies waiting for the log are sent.
    if (batch_.awaitsLog()) return 1;
    if (OutputHigh()) return HoldBack();
    // A LOCK waiting in line runs again (first in the queue) once woken or
    // due; until then nothing of this connection runs.
    if (executor.parked() && !executor.DueToRetry(NowMs())) return Park();
    if (executor.unfinished()) {
      if (ContinueRequest() == 0) return 0;
      if (executor.unfinished()) return TakeTurn();
      continue;
    }
    if (groupCall_) {
      bool waits = false;
      if (ServeGroup(&waits) == 0) return 0;
      if (waits) return 1;
    }
    if (batchReady_) {
      if (RunPending() == 0) return 0;
      if (batch_.awaitsLog()) {
        logPass_ = PassCommit::ThisThread().Join();
        return TakeTurn();
      }
      if (executor.unfinished()) return TakeTurn();
      if (executor.parked()) continue;
      // Stopped before a request the group decides: it goes next.
      if (groupCall_ && !pendingRequests.empty() &&
          GroupCall::Decides(pendingRequests.front(), executor, connection)) {
        continue;
      }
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
    const CommandRow* row = brindled::FindCommand(*request);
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
  const size_t output = channel->GetOutputSize();
  const size_t budget =
      output < kOutputHighWater ? kOutputHighWater - output : 0;
  size_t ran = 0;
  const int done = batch_.Run(&pendingRequests, budget, &ran);
  queuedBytes_ -= ran;
  if (done == 0) {
    // Replies of the failed group cannot be sent, nor anything after them.
    services_->log->LogFile(
        "Store: a batch's transaction could not be committed; its connection "
        "is closed.\r\n");
    return 0;
  }
  // Sent on the turn after the pass, once the log took the records.
  if (batch_.awaitsLog()) return 1;
  return SendBatch();
}

int ClientSession::SendBatch() {
  std::string_view replies = batch_.Text();
  if (replies.empty()) replies = batch_.LastReply();
  int written = kNetloomWriteOk;
  if (!replies.empty()) {
    written = channel->Write(replies.data(), static_cast<int>(replies.size()));
  }
  batch_.Clear();
  if (AfterWrite(written) == 0) return 0;
  return batch_.closeAfter() ? 0 : 1;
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

int ClientSession::ContinueRequest() {
  executor.Resume();
  const std::string_view part = executor.reply();
  if (part.empty()) return 1;
  return AfterWrite(channel->Write(part.data(), static_cast<int>(part.size())));
}

int ClientSession::ServeGroup(bool* waits) {
  *waits = false;
  if (!groupCall_->active()) {
    if (!batchReady_ || pendingRequests.empty() ||
        !GroupCall::Decides(pendingRequests.front(), executor, connection)) {
      return 1;
    }
    queuedBytes_ -=
        groupCall_->Submit(&pendingRequests, executor, connection, NowMs());
  }
  std::string replies;
  int parkMs = -1;
  if (!groupCall_->Advance(NowMs(), &replies, &parkMs)) {
    channel->Park(parkMs);
    *waits = true;
    return 1;
  }
  if (const uint64_t fence = groupCall_->TakeReadFence()) {
    connection.groupReadFence = fence;
  }
  return SendText(replies);
}

int ClientSession::TakeTurn() {
  channel->ContinueLater();
  return 1;
}

int ClientSession::Park() {
  const int64_t until = executor.parkUntil();
  int64_t ms = -1;
  if (until >= 0) ms = std::clamp<int64_t>(until - NowMs(), 0, INT_MAX);
  channel->Park(static_cast<int>(ms));
  return 1;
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

}  // namespace brindled
