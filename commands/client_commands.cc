// CLIENT SETNAME, GETNAME, ID and SETINFO: the connection's name, number and
// library details, which client libraries set and read on connecting.
#include "commands/client_commands.h"

#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"

using handler::Arg;
using handler::IsWord;

bool IsValidClientName(const char* bytes, int64_t length) {
  for (int64_t i = 0; i < length; ++i) {
    if (bytes[i] < '!' || bytes[i] > '~') return false;
  }
  return true;
}

void CommandExecutor::DoClient(const RespArray& request) {
  const int count = request.Count();
  const RespBulkString* subcommand = Arg(request, 1);
  if (IsWord(subcommand, "SETNAME")) {
    if (count != 3) {
      context_.reply.Set(reply::kWrongArgs);
      return;
    }
    const RespBulkString* name = Arg(request, 2);
    if (!handler::Present(name)) {
      context_.reply.Set(reply::kParameterNotExpected);
    } else if (!IsValidClientName(handler::Bytes(name), name->length())) {
      context_.reply.Set(reply::kClientNameInvalid);
    } else {
      context_.client.name.assign(handler::Bytes(name),
                                  static_cast<size_t>(name->length()));
      context_.reply.Set(reply::kOk);
    }
  } else if (IsWord(subcommand, "GETNAME")) {
    if (count != 2) {
      context_.reply.Set(reply::kWrongArgs);
    } else if (context_.client.name.empty()) {
      context_.reply.Set(context_.NilReply());
    } else {
      SetBulkReply(context_.client.name.data(),
                   static_cast<int64_t>(context_.client.name.size()));
    }
  } else if (IsWord(subcommand, "ID")) {
    if (count != 2) {
      context_.reply.Set(reply::kWrongArgs);
    } else {
      context_.reply.SetInteger(connectionId);
    }
  } else if (IsWord(subcommand, "SETINFO")) {
    if (count != 4) {
      context_.reply.Set(reply::kWrongArgs);
      return;
    }
    const RespBulkString* attribute = Arg(request, 2);
    const RespBulkString* value = Arg(request, 3);
    std::string* kept =
        IsWord(attribute, "LIB-NAME")  ? &context_.client.libraryName
        : IsWord(attribute, "LIB-VER") ? &context_.client.libraryVersion
                                       : nullptr;
    if (kept == nullptr) {
      context_.reply.Set(reply::kSyntaxError);
    } else if (!handler::Present(value)) {
      context_.reply.Set(reply::kParameterNotExpected);
    } else if (!IsValidClientName(handler::Bytes(value), value->length())) {
      context_.reply.Set(reply::kClientInfoInvalid);
    } else {
      kept->assign(handler::Bytes(value), static_cast<size_t>(value->length()));
      context_.reply.Set(reply::kOk);
    }
  } else {
    context_.reply.Set(reply::kNotSupported);
  }
}
