#include "commands/command_executor.h"

#include <atomic>
#include <cstring>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "commands/command_table.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "commands/server_info.h"
#include "resp/decimal.h"
#include "store/kv_store_pool.h"

namespace {

constexpr int64_t kMaxKeyLength = 128;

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

void CommandExecutor::Execute(const RespArray& request, int passwordRequired,
                              int& authenticated, int& closeRequested,
                              int& failedAuthCount, std::string& replyText) {
  replyText = reply::kUnknownError;
  replyInBuffer = 0;
  closeRequested = 0;

  const RespBulkString* name = Arg(request, 0);
  if (name->IsNil()) {
    replyText = reply::kKeyTooLong;
    return;
  }
  if (passwordRequired == 1 && authenticated == 0) {
    if (IsHelloWithAuth(request)) {
      DoHello(request, passwordRequired, authenticated, failedAuthCount,
              replyText);
    } else {
      Authenticate(request, authenticated, failedAuthCount, replyText);
    }
    return;
  }
  failedAuthCount = 0;
  authenticated = 1;

  const char* nameText = name->data();
  const int64_t nameLength = name->length();
  switch (FindServerCommand(nameText, nameLength)) {
    case ServerCommand::kInfo:
      DoInfo(request, replyText);
      return;
    case ServerCommand::kEcho:
      DoEcho(request, replyText);
      return;
    case ServerCommand::kHello:
      DoHello(request, passwordRequired, authenticated, failedAuthCount,
              replyText);
      return;
    case ServerCommand::kClient:
      DoClient(request, replyText);
      return;
    case ServerCommand::kNone:
      break;
  }
  const int count = request.Count();
  if (count == 1) {
    if (IsCommand(nameText, nameLength, "PING")) {
      replyText = reply::kPong;
    } else if (IsCommand(nameText, nameLength, "QUIT")) {
      closeRequested = 1;
    } else if (IsCommand(nameText, nameLength, "DBSIZE")) {
      DoDbSize(request, replyText);
    } else if (IsCommand(nameText, nameLength, "FLUSHDB")) {
      DoFlushDb(request, replyText);
    } else if (IsCommand(nameText, nameLength, "FLUSHALL")) {
      DoFlushAll(request, replyText);
    } else {
      replyText = reply::kWrongArgs;
    }
    return;
  }
  if (count == 2) {
    if (IsCommand(nameText, nameLength, "KEYS")) {
      DoKeys(request, replyText);
      return;
    }
    if (IsCommand(nameText, nameLength, "SELECT")) {
      DoSelect(request, replyText);
      return;
    }
  }
  const RespBulkString* key = Arg(request, 1);
  if (key->length() > kMaxKeyLength) {
    replyText = reply::kKeyTooLong;
  } else if (key->IsNil() || key->length() == 0) {
    replyText = reply::kParameterNotExpected;
  } else {
    RunKeyCommand(request, key->data(), replyText);
  }
}

bool CommandExecutor::TouchesStore(const RespArray& request) {
  const RespBulkString* name = Arg(request, 0);
  if (name == nullptr || name->IsNil()) return false;
  const char* text = name->data();
  const int64_t length = name->length();
  switch (FindServerCommand(text, length)) {
    case ServerCommand::kInfo:
      return (server_info::SelectSections(request) & server_info::kKeyspace) !=
             0;
    case ServerCommand::kEcho:
    case ServerCommand::kHello:
    case ServerCommand::kClient:
      return false;
    case ServerCommand::kNone:
      break;
  }
  return !(IsCommand(text, length, "PING") || IsCommand(text, length, "QUIT") ||
           IsCommand(text, length, "AUTH") ||
           IsCommand(text, length, "SELECT"));
}

void CommandExecutor::Authenticate(const RespArray& request, int& authenticated,
                                   int& failedAuthCount,
                                   std::string& replyText) {
  const RespBulkString* name = Arg(request, 0);
  if (!IsCommand(name->data(), name->length(), "AUTH")) {
    ++failedAuthCount;
    replyText = reply::kAuthRequired;
    return;
  }
  if (request.Count() != 2) {
    ++failedAuthCount;
    replyText = reply::kAuthWrongArgs;
    return;
  }
  if (PasswordMatches(Arg(request, 1))) {
    failedAuthCount = 0;
    authenticated = 1;
    replyText = reply::kOk;
  } else {
    ++failedAuthCount;
    replyText = reply::kPasswordWrong;
  }
}

bool CommandExecutor::PasswordMatches(const RespBulkString* given) {
  if (given == nullptr || given->IsNil()) return false;
  const char* bytes = handler::Bytes(given);
  return SecretEquals(bytes,
                      strnlen(bytes, static_cast<size_t>(given->length())),
                      AppContext::Instance().password);
}

void CommandExecutor::DoSelect(const RespArray& request,
                               std::string& replyText) {
  const RespBulkString* arg = Arg(request, 1);
  const int32_t db =
      arg->IsNil()
          ? 0
          : ParseDecimal32(arg->data(), static_cast<size_t>(arg->length()));
  CacheServer* server = AppContext::Instance().GetServer();
  if (db < 0 || db >= server->databaseCount) {
    replyText = reply::kDbIndexOutOfRange;
    return;
  }
  // Not recorded: each record carries its database, and the log writes a
  // SELECT record wherever the database changes.
  selectedDb = db;
  replyText = reply::kOk;
}

void CommandExecutor::RunKeyCommand(const RespArray& request, const char* key,
                                    std::string& replyText) {
  const RespBulkString* name = Arg(request, 0);
  switch (FindKeyCommand(name->data(), name->length())) {
    case KeyCommand::kSet:
      DoSet(request, key, replyText);
      break;
    case KeyCommand::kSetNx:
      DoSetNx(request, key, replyText);
      break;
    case KeyCommand::kGet:
      DoGet(request, key, replyText);
      break;
    case KeyCommand::kExpire:
      DoExpire(request, key, 1, 0, replyText);
      break;
    case KeyCommand::kPExpire:
      DoExpire(request, key, 0, 0, replyText);
      break;
    case KeyCommand::kExpireAt:
      DoExpire(request, key, 1, 1, replyText);
      break;
    case KeyCommand::kPExpireAt:
      DoExpire(request, key, 0, 1, replyText);
      break;
    case KeyCommand::kTtl:
      DoTtl(request, key, 1, replyText);
      break;
    case KeyCommand::kPTtl:
      DoTtl(request, key, 0, replyText);
      break;
    case KeyCommand::kPersist:
      DoPersist(request, key, replyText);
      break;
    case KeyCommand::kDel:
      DoDel(request, key, replyText);
      break;
    case KeyCommand::kExists:
      DoExists(request, key, replyText);
      break;
    case KeyCommand::kLock:
      DoLock(request, key, replyText);
      break;
    case KeyCommand::kUnlock:
      DoUnlock(request, key, replyText);
      break;
    case KeyCommand::kRenewEx:
      DoRenew(request, key, 1, replyText);
      break;
    case KeyCommand::kRenewPx:
      DoRenew(request, key, 0, replyText);
      break;
    case KeyCommand::kUnknown:
      replyText = reply::kNotSupported;
      break;
  }
}

KvStorePool* CommandExecutor::Pool() {
  return &AppContext::Instance().GetServer()->pool;
}

void CommandExecutor::SetBulkReply(const char* bytes, int64_t length) {
  // A value the buffer cannot grow to hold leaves the reply text in place.
  replyInBuffer = replyBuffer.SetBulk(bytes, static_cast<size_t>(length)) == 1;
}
