// QUIT, SELECT and CLIENT (SETNAME, GETNAME, ID, SETINFO): the connection's
// own state: its end, its database, and the name, number and library
// details that client libraries set and read on connecting.
#include "commands/client_commands.h"

#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

using handler::Arg;
using handler::IsWord;

bool IsValidClientName(const char* bytes, int64_t length) {
  for (int64_t i = 0; i < length; ++i) {
    if (bytes[i] < '!' || bytes[i] > '~') return false;
  }
  return true;
}

namespace brindled {

void HandleQuit(CommandContext& context, const RespArray&, const char*) {
  context.connection().closeRequested = true;
}

void HandleSelect(CommandContext& context, const RespArray& request,
                  const char*) {
  const RespBulkString* arg = Arg(request, 1);
  const int32_t db =
      arg->IsNil()
          ? 0
          : ParseDecimal32(arg->data(), static_cast<size_t>(arg->length()));
  if (db < 0 || db >= context.services().settings->databaseCount) {
    context.reply.Set(reply::kDbIndexOutOfRange);
    return;
  }
  // Not recorded: each record carries its database, and the log writes a
  // SELECT record wherever the database changes.
  context.selectedDb = db;
  context.reply.Set(reply::kOk);
}

void HandleClient(CommandContext& context, const RespArray& request,
                  const char*) {
  const int count = request.Count();
  const RespBulkString* subcommand = Arg(request, 1);
  if (IsWord(subcommand, "SETNAME")) {
    if (count != 3) {
      context.reply.Set(reply::kWrongArgs);
      return;
    }
    const RespBulkString* name = Arg(request, 2);
    if (!handler::Present(name)) {
      context.reply.Set(reply::kParameterNotExpected);
    } else if (!IsValidClientName(handler::Bytes(name), name->length())) {
      context.reply.Set(reply::kClientNameInvalid);
    } else {
      context.client.name.assign(handler::Bytes(name),
                                 static_cast<size_t>(name->length()));
      context.reply.Set(reply::kOk);
    }
  } else if (IsWord(subcommand, "GETNAME")) {
    if (count != 2) {
      context.reply.Set(reply::kWrongArgs);
    } else if (context.client.name.empty()) {
      context.reply.Set(context.NilReply());
    } else {
      context.reply.SetBulk(context.client.name.data(),
                            static_cast<int64_t>(context.client.name.size()));
    }
  } else if (IsWord(subcommand, "ID")) {
    if (count != 2) {
      context.reply.Set(reply::kWrongArgs);
    } else {
      context.reply.SetInteger(context.connectionId);
    }
  } else if (IsWord(subcommand, "SETINFO")) {
    if (count != 4) {
      context.reply.Set(reply::kWrongArgs);
      return;
    }
    const RespBulkString* attribute = Arg(request, 2);
    const RespBulkString* value = Arg(request, 3);
    std::string* kept =
        IsWord(attribute, "LIB-NAME")  ? &context.client.libraryName
        : IsWord(attribute, "LIB-VER") ? &context.client.libraryVersion
                                       : nullptr;
    if (kept == nullptr) {
      context.reply.Set(reply::kSyntaxError);
    } else if (!handler::Present(value)) {
      context.reply.Set(reply::kParameterNotExpected);
    } else if (!IsValidClientName(handler::Bytes(value), value->length())) {
      context.reply.Set(reply::kClientInfoInvalid);
    } else {
      kept->assign(handler::Bytes(value), static_cast<size_t>(value->length()));
      context.reply.Set(reply::kOk);
    }
  } else {
    context.reply.Set(reply::kNotSupported);
  }
}

}  // namespace brindled
