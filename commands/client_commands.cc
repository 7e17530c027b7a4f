// QUIT, SELECT and CLIENT (SETNAME, GETNAME, ID, SETINFO, INFO, LIST): the
// connection's own state: its end, its database, the name, number and
// library details that client libraries set and read on connecting, and
// the lines of the live connections that CLIENT LIST shows.
#include "commands/client_commands.h"

#include <string>
#include <string_view>
#include <vector>

#include "commands/client_registry.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "commands/resp_writer.h"

namespace brindled {

using handler::Arg;
using handler::IsWord;

// An empty name never enters the loop and passes. Bytes of 0x80 and above fail whether char is
// signed or not: signed, they are negative and sort below '!'; unsigned, they lie above '~'.
bool IsValidClientName(const char* bytes, int64_t length) {
  for (int64_t i = 0; i < length; ++i) {
    if (bytes[i] < '!' || bytes[i] > '~') return false;
  }
  return true;
}

// Only raises the flag on the connection; the reply stays the text that StartRequest put there.
void HandleQuit(CommandContext& context, const RespArray&, const char*) {
  context.connection().closeRequested = true;
}

void HandleSelect(CommandContext& context, const RespArray& request,
                  const char*) {
  const RespBulkString* arg = Arg(request, 1);
  // A nil argument selects database 0 without being parsed, so the parser is only given real
  // bytes.
  const int32_t db =
      arg->IsNil()
          ? 0
          : ParseDecimal32(arg->data(), static_cast<size_t>(arg->length()));
  // Valid numbers run from 0 to databaseCount - 1: with 16 databases, 15 is taken and 16 refused.
  // A refusal returns before selectedDb changes, so the connection stays in the database it had.
  if (db < 0 || db >= context.services().settings->databaseCount) {
    context.reply.Set(reply::kDbIndexOutOfRange);
    return;
  }
  // Not recorded: each record carries its database, and the log writes a
  // SELECT record wherever the database changes.
  context.selectedDb = db;
  // Must follow the assignment, because it copies selectedDb into the registry entry; called
  // earlier, it would show the old database in CLIENT LIST.
  context.PublishDetails();
  context.reply.Set(reply::kOk);
}

namespace {

// Which connections CLIENT LIST asks for: every one, none, or those of ids.
struct ListFilter {
  bool none = false;
  bool byId = false;
  // Used as a set: the listing walks the registry and looks each connection up here, so a repeated
  // id still gives one line, and the order given does not matter.
  std::vector<int64_t> ids;
};

// Reads CLIENT LIST [TYPE type | ID id [id ...]]. The error reply, or empty
// when the request is one this server takes.
std::string_view ReadListFilter(const RespArray& request, ListFilter* filter) {
  // The count includes the words CLIENT and LIST, so a bare listing has 2 items and options start
  // at index 2. The filter is then left at its defaults, which select every connection.
  const int count = request.Count();
  if (count == 2) return {};
  const RespBulkString* option = Arg(request, 2);
  // TYPE takes exactly one value. With none (3 items) or two (5 items) the request matches neither
  // option and ends at the syntax error below.
  if (IsWord(option, "TYPE") && count == 4) {
    const RespBulkString* type = Arg(request, 3);
    if (IsWord(type, "NORMAL")) return {};
    // Kinds of connection Brindled never has.
    if (IsWord(type, "MASTER") || IsWord(type, "REPLICA") ||
        IsWord(type, "SLAVE") || IsWord(type, "PUBSUB")) {
      filter->none = true;
      return {};
    }
    return reply::kUnknownClientType;
  }
  if (IsWord(option, "ID") && count >= 4) {
    filter->byId = true;
    for (int i = 3; i < count; ++i) {
      int64_t id = 0;
      // One bad id refuses the whole request. The ids read before it stay in the filter, but the
      // caller returns on the error without using them.
      if (handler::ReadInteger(Arg(request, i), &id) != 1) {
        return reply::kInvalidClientId;
      }
      filter->ids.push_back(id);
    }
    return {};
  }
  return reply::kSyntaxError;
}

void ClientList(CommandContext& context, const RespArray& request) {
  ListFilter filter;
  const std::string_view error = ReadListFilter(request, &filter);
  if (!error.empty()) {
    // This error is handled apart because its fixed text is only an opening: the type and the
    // closing quote are added to it. Item 3 exists here, since ReadListFilter gives this error
    // only for a request of four items.
    if (error == reply::kUnknownClientType) {
      const RespBulkString* type = Arg(request, 3);
      std::string& text = context.reply.EmptyText();
      text.assign(reply::kUnknownClientType);
      text.append(handler::Bytes(type), static_cast<size_t>(type->length()));
      text.append("'\r\n");
    } else {
      context.reply.Set(error);
    }
    return;
  }
  // Collected apart from the reply, because the reply states the text's length ahead of the text.
  // With no registry, or a type that matches nothing, it stays empty and the client gets an empty
  // text, not an error.
  std::string lines;
  const ClientRegistry* clients = context.services().clients;
  if (clients != nullptr && !filter.none) {
    clients->AppendList(filter.byId ? &filter.ids : nullptr, &lines);
  }
  RespWriter(context.client.protocol, &context.reply.EmptyText())
      .Verbatim(lines);
}

void ClientInfo(CommandContext& context, const RespArray& request) {
  if (request.Count() != 2) {
    context.reply.Set(reply::kWrongArgs);
    return;
  }
  // Reads the connection's own entry directly, without walking the registry or taking its mutex.
  // The time comes from the registry's clock, the same one the entry was given, so the differences
  // in the line make sense.
  std::string line;
  const ClientRegistry* clients = context.services().clients;
  if (clients != nullptr && context.clientEntry != nullptr) {
    context.clientEntry->AppendLine(clients->NowMs(), &line);
  }
  RespWriter(context.client.protocol, &context.reply.EmptyText())
      .Verbatim(line);
}

void ClientSetName(CommandContext& context, const RespArray& request) {
  if (request.Count() != 3) {
    context.reply.Set(reply::kWrongArgs);
    return;
  }
  const RespBulkString* name = Arg(request, 2);
  if (!handler::Present(name)) {
    context.reply.Set(reply::kParameterNotExpected);
  } else if (!IsValidClientName(handler::Bytes(name), name->length())) {
    context.reply.Set(reply::kClientNameInvalid);
  } else {
    // Reached only after both checks, so a refused name leaves the earlier one in place.
    context.client.name.assign(handler::Bytes(name),
                               static_cast<size_t>(name->length()));
    // Listings read the entry's copy, not context.client; without this call they would go on
    // showing the old name.
    context.PublishDetails();
    context.reply.Set(reply::kOk);
  }
}

// No name and an empty name are the same state, answered with the nil of the connection's
// protocol.
void ClientGetName(CommandContext& context, const RespArray& request) {
  if (request.Count() != 2) {
    context.reply.Set(reply::kWrongArgs);
  } else if (context.client.name.empty()) {
    context.reply.Set(context.NilReply());
  } else {
    context.reply.SetBulk(context.client.name.data(),
                          static_cast<int64_t>(context.client.name.size()));
  }
}

void ClientId(CommandContext& context, const RespArray& request) {
  if (request.Count() != 2) {
    context.reply.Set(reply::kWrongArgs);
  } else {
    // Taken from the context rather than the registry entry, so a connection that has no entry can
    // still be answered.
    context.reply.SetInteger(context.connectionId);
  }
}

void ClientSetInfo(CommandContext& context, const RespArray& request) {
  if (request.Count() != 4) {
    context.reply.Set(reply::kWrongArgs);
    return;
  }
  const RespBulkString* attribute = Arg(request, 2);
  const RespBulkString* value = Arg(request, 3);
  // Points at the field to change, so both attributes share the checks below. The attribute is
  // judged before the value: an unknown attribute gives a syntax error even if the value is bad
  // too.
  std::string* kept =
      IsWord(attribute, "LIB-NAME")  ? &context.client.libraryName
      : IsWord(attribute, "LIB-VER") ? &context.client.libraryVersion
                                     : nullptr;
  if (kept == nullptr) {
    context.reply.Set(reply::kSyntaxError);
  } else if (!handler::Present(value)) {
    // Values obey the rule for names, because the listing puts them in a line whose fields are
    // separated by spaces.
    context.reply.Set(reply::kParameterNotExpected);
  } else if (!IsValidClientName(handler::Bytes(value), value->length())) {
    context.reply.Set(reply::kClientInfoInvalid);
  } else {
    kept->assign(handler::Bytes(value), static_cast<size_t>(value->length()));
    context.PublishDetails();
    context.reply.Set(reply::kOk);
  }
}

// The second column holds string literals, which live as long as the process; ClientEntry keeps
// such a name as a bare pointer. Each handler checks its own number of arguments.
const handler::Subcommand kClientSubcommands[] = {
    {"LIST", "client|list", ClientList},
    {"INFO", "client|info", ClientInfo},
    {"SETNAME", "client|setname", ClientSetName},
    {"GETNAME", "client|getname", ClientGetName},
    {"ID", "client|id", ClientId},
    {"SETINFO", "client|setinfo", ClientSetInfo},
};

}  // namespace

void HandleClient(CommandContext& context, const RespArray& request,
                  const char*) {
  handler::RunSubcommand(context, request, kClientSubcommands);
}

}  // namespace brindled
