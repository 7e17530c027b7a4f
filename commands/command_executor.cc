#include "commands/command_executor.h"

#include <atomic>

#include "cmdlog/command_log_sink.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "commands/transaction.h"

namespace brindled {

namespace {

using handler::Arg;

// The last connection number handed out.
std::atomic<int64_t> lastConnectionId{0};

}  // namespace

int64_t CommandExecutor::NextConnectionId() {
  return lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1;
}

void CommandExecutor::Resume() {
  context_.StartRequest({}, nullptr);
  if (context_.keysWalk.active()) {
    (void)context_.keysWalk.Step(&context_.reply.text());
  }
}

void CommandExecutor::Execute(const RespArray& request, const CommandRow* row,
                              ConnectionState& state) {
  context_.StartRequest(reply::kUnknownError, &state);
  state.closeRequested = false;
  if (context_.clientEntry != nullptr) {
    context_.clientEntry->NoteCommand(row != nullptr ? brindled::LowerName(*row)
                                                     : nullptr);
  }
  // A new request ends one left unfinished.
  if (context_.keysWalk.active()) context_.keysWalk.Clear();

  // A nil name is refused before the password rule (Check).
  if (MustAuthenticate(state) && !Arg(request, 0)->IsNil()) {
    if (HasAuthOption(request, row)) {
      brindled::HandleHello(context_, request, nullptr);
    } else {
      Authenticate(request, row, state);
    }
    return;
  }
  const char* key = nullptr;
  if (Check(request, row, state, &key) != 1) {
    // Refused while queueing: EXEC will answer EXECABORT.
    if (context_.transaction.open()) context_.transaction.Fail();
    return;
  }
  if (context_.transaction.open() && !brindled::RunsAtOnce(*row)) {
    brindled::QueueRequest(context_, request, row);
    return;
  }
  if (RefusedForLog(row)) return;
  // Only a LOCK run for itself may wait: inside EXEC or a script it
  // answers at once.
  LockWait& wait = context_.lockWait;
  wait.mayWait = row->handler == brindled::HandleLock;
  wait.parked = false;
  row->handler(context_, request, key);
  wait.mayWait = false;
  // A LOCK that ended its wait, however it ended, leaves the line.
  if (!wait.parked && wait.waiter != nullptr) wait.waiter->Leave();
}

int CommandExecutor::Check(const RespArray& request, const CommandRow* row,
                           ConnectionState& state, const char** key) {
  if (Arg(request, 0)->IsNil()) {
    context_.reply.Set(reply::kKeyTooLong);
    return 0;
  }
  // Past the password rule: the connection is authenticated.
  state.failedAuthCount = 0;
  state.authenticated = true;

  // A name the server does not have gets one reply, whatever follows it.
  if (row == nullptr) {
    context_.reply.Set(reply::kNotSupported);
    return 0;
  }
  // The checks run in this order, each with its own reply: by name alone,
  // then the commands at a count they take, then element 1 as a key. A row
  // of no key at a count it does not take (PING x, AUTH once authenticated)
  // goes through the key checks too, then is not supported.
  const int count = request.Count();
  if (row->route == CommandRoute::kAuth && count == 3 &&
      !state.passwordRequired) {
    // Without a password the default user takes any: what client libraries
    // configured with a user and password meet at the common RESP servers.
    context_.reply.Set(handler::IsDefaultUser(Arg(request, 1))
                           ? reply::kOk
                           : reply::kWrongPass);
    // Answered here, never queued: the connection is already past it.
    return 0;
  }
  if (row->route == CommandRoute::kByName) {
    if (TakesCount(row->counts, count)) return 1;
    context_.reply.Set(reply::kWrongArgs);
    return 0;
  }
  if (row->route == CommandRoute::kExact && TakesCount(row->counts, count)) {
    return 1;
  }
  if (count == 1) {
    context_.reply.Set(reply::kWrongArgs);
    return 0;
  }
  const RespBulkString* first = Arg(request, 1);
  if (first->length() > kMaxKeyLength) {
    context_.reply.Set(reply::kKeyTooLong);
  } else if (first->IsNil() || first->length() == 0) {
    context_.reply.Set(reply::kParameterNotExpected);
  } else if (row->route != CommandRoute::kKey) {
    context_.reply.Set(reply::kNotSupported);
  } else if (!TakesCount(row->counts, count)) {
    context_.reply.Set(reply::kWrongArgs);
  } else if (logWrites == 1 &&
             std::memchr(first->data(), 0,
                         static_cast<size_t>(first->length())) != nullptr) {
    // The store keeps keys as text, up to a first zero byte: such a key
    // would alias a shorter one. A log an older build wrote may hold one,
    // and replays as that build applied it.
    context_.reply.Set(reply::kParameterNotExpected);
  } else {
    *key = first->data();
    return 1;
  }
  return 0;
}

bool CommandExecutor::RefusedForLog(const CommandRow* row) {
  CommandLogSink* sink = context_.services().commandLog;
  if (!row->writesLog || logWrites != 1 || sink == nullptr ||
      sink->Writable() == 1) {
    return false;
  }
  // An acknowledged change must be in the file; reads go on.
  context_.MarkLogTouched();
  context_.reply.Set(reply::kLogNotWritable);
  return true;
}

void CommandExecutor::Authenticate(const RespArray& request,
                                   const CommandRow* row,
                                   ConnectionState& state) {
  if (row == nullptr || row->route != CommandRoute::kAuth) {
    ++state.failedAuthCount;
    context_.reply.Set(reply::kAuthRequired);
    return;
  }
  if (!TakesCount(row->counts, request.Count())) {
    ++state.failedAuthCount;
    context_.reply.Set(reply::kAuthWrongArgs);
    return;
  }
  // AUTH password, or AUTH user password for the one user there is. Both
  // are compared, so a wrong user takes as long as a wrong password.
  const int count = request.Count();
  const bool passwordGood = handler::PasswordMatches(
      *context_.services().settings, Arg(request, count - 1));
  if (count == 3 && !handler::IsDefaultUser(Arg(request, 1))) {
    ++state.failedAuthCount;
    context_.reply.Set(reply::kWrongPass);
  } else if (passwordGood) {
    state.failedAuthCount = 0;
    state.authenticated = true;
    context_.reply.Set(reply::kOk);
  } else {
    ++state.failedAuthCount;
    context_.reply.Set(reply::kPasswordWrong);
  }
}

bool CommandExecutor::HasAuthOption(const RespArray& request,
                                    const CommandRow* row) {
  if (row == nullptr || !row->authOption) return false;
  for (int i = 2; i < request.Count(); ++i) {
    if (handler::IsWord(Arg(request, i), "AUTH")) return true;
  }
  return false;
}

}  // namespace brindled
