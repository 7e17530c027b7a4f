#include "commands/command_executor.h"

#include <atomic>

#include "cmdlog/command_log_sink.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "resp/decimal.h"

namespace {

constexpr int64_t kMaxKeyLength = 128;

using brindled::CommandRoute;
using brindled::CommandRow;
using brindled::ConnectionState;
using brindled::TakesCount;
using handler::Arg;

// Compares a secret without an early exit, so the time taken tells nothing
// about how many leading bytes matched.
bool SecretEquals(const char* given, size_t givenLength,
                  const std::string& secret) {
  unsigned char diff = givenLength == secret.size() ? 0 : 1;
  for (size_t i = 0; i < givenLength; ++i) {
    const char expected = secret.empty() ? '\0' : secret[i % secret.size()];
    diff |= static_cast<unsigned char>(given[i] ^ expected);
  }
  return diff == 0;
}

// The last connection number handed out.
std::atomic<int64_t> lastConnectionId{0};

}  // namespace

int64_t CommandExecutor::NextConnectionId() {
  return lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1;
}

void CommandExecutor::Resume() {
  replyText_.clear();
  replyInBuffer_ = false;
  touchedLog_ = false;
  if (keysWalk_.active()) (void)keysWalk_.Step(&replyText_);
}

void CommandExecutor::Execute(const RespArray& request, const CommandRow* row,
                              ConnectionState& state) {
  replyText_ = reply::kUnknownError;
  replyInBuffer_ = false;
  touchedLog_ = false;
  state.closeRequested = false;
  // A new request ends one left unfinished.
  if (keysWalk_.active()) keysWalk_.Clear();

  if (Arg(request, 0)->IsNil()) {
    replyText_ = reply::kKeyTooLong;
    return;
  }
  if (MustAuthenticate(state)) {
    if (HasAuthOption(request, row)) {
      DoHello(request, state);
    } else {
      Authenticate(request, row, state);
    }
    return;
  }
  state.failedAuthCount = 0;
  state.authenticated = true;

  // A name the server does not have gets one reply, whatever follows it.
  if (row == nullptr) {
    replyText_ = reply::kNotSupported;
    return;
  }
  // The checks run in this order, each with its own reply: by name alone,
  // then the commands at a count they take, then element 1 as a key. A row
  // of no key at a count it does not take (PING x, AUTH once authenticated)
  // goes through the key checks too, then is not supported.
  const int count = request.Count();
  if (row->route == CommandRoute::kByName) {
    if (TakesCount(row->counts, count)) {
      row->handler(*this, request, nullptr, state);
    } else {
      replyText_ = reply::kWrongArgs;
    }
    return;
  }
  if (row->route == CommandRoute::kExact && TakesCount(row->counts, count)) {
    if (!RefusedForLog(row)) row->handler(*this, request, nullptr, state);
    return;
  }
  if (count == 1) {
    replyText_ = reply::kWrongArgs;
    return;
  }
  const RespBulkString* key = Arg(request, 1);
  if (key->length() > kMaxKeyLength) {
    replyText_ = reply::kKeyTooLong;
  } else if (key->IsNil() || key->length() == 0) {
    replyText_ = reply::kParameterNotExpected;
  } else if (row->route != CommandRoute::kKey) {
    replyText_ = reply::kNotSupported;
  } else if (!TakesCount(row->counts, count)) {
    replyText_ = reply::kWrongArgs;
  } else if (logWrites == 1 &&
             std::memchr(key->data(), 0, static_cast<size_t>(key->length())) !=
                 nullptr) {
    // The store keeps keys as text, up to a first zero byte: such a key
    // would alias a shorter one. A log an older build wrote may hold one,
    // and replays as that build applied it.
    replyText_ = reply::kParameterNotExpected;
  } else if (!RefusedForLog(row)) {
    row->handler(*this, request, key->data(), state);
  }
}

bool CommandExecutor::RefusedForLog(const CommandRow* row) {
  brindled::CommandLogSink* sink = services_->commandLog;
  if (!row->writesLog || logWrites != 1 || sink == nullptr ||
      sink->Writable() == 1) {
    return false;
  }
  // An acknowledged change must be in the file; reads go on.
  touchedLog_ = true;
  replyText_ = reply::kLogNotWritable;
  return true;
}

void CommandExecutor::Authenticate(const RespArray& request,
                                   const CommandRow* row,
                                   ConnectionState& state) {
  if (row == nullptr || row->route != CommandRoute::kAuth) {
    ++state.failedAuthCount;
    replyText_ = reply::kAuthRequired;
    return;
  }
  if (!TakesCount(row->counts, request.Count())) {
    ++state.failedAuthCount;
    replyText_ = reply::kAuthWrongArgs;
    return;
  }
  if (PasswordMatches(Arg(request, 1))) {
    state.failedAuthCount = 0;
    state.authenticated = true;
    replyText_ = reply::kOk;
  } else {
    ++state.failedAuthCount;
    replyText_ = reply::kPasswordWrong;
  }
}

bool CommandExecutor::PasswordMatches(const RespBulkString* given) const {
  if (given == nullptr || given->IsNil()) return false;
  // Every byte counts: a zero byte inside the given text is not its end.
  return SecretEquals(handler::Bytes(given),
                      static_cast<size_t>(given->length()),
                      services_->settings->password);
}

void CommandExecutor::DoSelect(const RespArray& request) {
  const RespBulkString* arg = Arg(request, 1);
  const int32_t db =
      arg->IsNil()
          ? 0
          : ParseDecimal32(arg->data(), static_cast<size_t>(arg->length()));
  if (db < 0 || db >= services_->settings->databaseCount) {
    replyText_ = reply::kDbIndexOutOfRange;
    return;
  }
  // Not recorded: each record carries its database, and the log writes a
  // SELECT record wherever the database changes.
  selectedDb = db;
  replyText_ = reply::kOk;
}

void CommandExecutor::SetBulkReply(const char* bytes, int64_t length) {
  // A value the buffer cannot grow to hold leaves the reply text in place.
  replyInBuffer_ =
      replyBuffer_.SetBulk(bytes, static_cast<size_t>(length)) == 1;
}
