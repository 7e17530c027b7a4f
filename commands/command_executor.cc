#include "commands/command_executor.h"

#include <cstring>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "commands/command_table.h"
#include "commands/replies.h"
#include "resp/decimal.h"

namespace {

constexpr int64_t kMaxKeyLength = 128;

// Element i of a request; requests hold bulk strings only.
const RespBulkString* Arg(const RespArray& request, int i) {
  return request.BulkItem(i);
}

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

}  // namespace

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
    Authenticate(request, authenticated, failedAuthCount, replyText);
    return;
  }
  failedAuthCount = 0;
  authenticated = 1;

  const char* nameText = name->data();
  const int64_t nameLength = name->length();
  const int count = request.Count();
  if (count == 1) {
    if (IsCommand(nameText, nameLength, "PING")) {
      replyText = reply::kPong;
    } else if (IsCommand(nameText, nameLength, "QUIT")) {
      closeRequested = 1;
    } else if (IsCommand(nameText, nameLength, "DBSIZE") ||
               IsCommand(nameText, nameLength, "FLUSHDB") ||
               IsCommand(nameText, nameLength, "FLUSHALL")) {
      // Database-wide handlers arrive with the storage.
    } else {
      replyText = reply::kWrongArgs;
    }
    return;
  }
  if (count == 2) {
    if (IsCommand(nameText, nameLength, "KEYS")) return;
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
  const RespBulkString* given = Arg(request, 1);
  const std::string& password = AppContext::Instance().password;
  if (!given->IsNil() &&
      SecretEquals(given->data(),
                   strnlen(given->data(), static_cast<size_t>(given->length())),
                   password)) {
    failedAuthCount = 0;
    authenticated = 1;
    replyText = reply::kOk;
  } else {
    ++failedAuthCount;
    replyText = reply::kPasswordWrong;
  }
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
  selectedDb = db;
  replyText = reply::kOk;
  if (logWrites == 1) {
    std::unique_ptr<char[]> record = request.Encode();
    if (record) server->AppendCommandLog(record.get(), request.encodedLength());
  }
}

void CommandExecutor::RunKeyCommand(const RespArray& request, const char* key,
                                    std::string& replyText) {
  const RespBulkString* name = Arg(request, 0);
  switch (FindKeyCommand(name->data(), name->length())) {
    case KeyCommand::kUnknown:
      replyText = reply::kNotSupported;
      break;
    default:
      // The key commands' handlers arrive with the storage; until then the
      // preset reply stands.
      (void)key;
      break;
  }
}

void CommandExecutor::SetBulkReply(const char* bytes, int64_t length) {
  // A value the buffer cannot grow to hold leaves the reply text in place.
  replyInBuffer = replyBuffer.SetBulk(bytes, static_cast<size_t>(length)) == 1;
}
