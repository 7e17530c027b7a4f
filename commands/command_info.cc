// COMMAND, COMMAND COUNT, COMMAND INFO and COMMAND DOCS: what client
// libraries and redis-cli read of the commands a server has, in the shape
// the common RESP servers answer, made from the command table's rows alone:
// the arity from the element counts, the key positions, and the flags the
// row gives (it writes the log or not, it may run before authentication).
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.h"
#include "commands/command_table.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "commands/resp_writer.h"
#include "commands/server_info.h"

namespace brindled {

namespace {

using handler::Arg;
using handler::IsWord;

bool RunsBeforeAuthentication(const CommandRow& row) {
  return row.route == CommandRoute::kAuth || row.authOption;
}

// True when element position of a request is one of the row's keys.
bool IsKeyPosition(const CommandRow& row, int position) {
  const KeyPositions keys = row.keys;
  if (keys.first <= 0 || keys.step <= 0 || position < keys.first) return false;
  if (keys.last >= 0 && position > keys.last) return false;
  return (position - keys.first) % keys.step == 0;
}

// COMMAND INFO's entry of a row: name, arity, flags, first key, last key,
// step, then the categories, tips, key entries and subcommands. The first,
// last and step say where the keys are; Brindled has no categories, tips,
// further key entries or subcommand rows.
void AppendInfo(const CommandRow& row, RespWriter* out) {
  out->Array(10);
  out->Bulk(LowerName(row));
  out->Integer(Arity(row.counts));
  const bool noAuth = RunsBeforeAuthentication(row);
  out->Set(noAuth ? 2 : 1);
  out->Status(row.writesLog ? "write" : "readonly");
  if (noAuth) out->Status("no_auth");
  out->Integer(row.keys.first);
  out->Integer(row.keys.last);
  out->Integer(row.keys.step);
  out->Set(0);
  out->Set(0);
  out->Set(0);
  out->Set(0);
}

// One argument of a row's documentation: a key where the row names one,
// else a plain argument.
struct DocArgument {
  bool key;
  bool optional;
  bool multiple;
};

// The arguments the row's element counts and key positions tell: every
// element the fewest counts take, then optional ones up to the most; when
// the counts are open, the last one repeats (an optional one when the
// fewest are the name alone).
std::vector<DocArgument> DocArguments(const CommandRow& row) {
  std::vector<DocArgument> arguments;
  const int fewest = std::countr_zero(row.counts);
  const int most = 31 - std::countl_zero(row.counts);
  for (int position = 1; position < fewest; ++position) {
    arguments.push_back({IsKeyPosition(row, position), false, false});
  }
  if (most == kOpenCount) {
    if (arguments.empty()) {
      arguments.push_back({IsKeyPosition(row, 1), true, true});
    } else {
      arguments.back().multiple = true;
    }
    return arguments;
  }
  for (int position = fewest; position < most; ++position) {
    arguments.push_back({IsKeyPosition(row, position), true, false});
  }
  return arguments;
}

void AppendArgument(const DocArgument& argument, RespWriter* out) {
  const bool flagged = argument.optional || argument.multiple;
  out->Map(2 + (flagged ? 1 : 0));
  out->Bulk("name");
  out->Bulk(argument.key ? "key" : "arg");
  out->Bulk("type");
  out->Bulk(argument.key ? "key" : "string");
  if (flagged) {
    out->Bulk("flags");
    out->Set((argument.optional ? 1 : 0) + (argument.multiple ? 1 : 0));
    if (argument.optional) out->Status("optional");
    if (argument.multiple) out->Status("multiple");
  }
}

// COMMAND DOCS's entry of a row: its name, then what redis-cli reads of it
// for its help and hints.
void AppendDocs(const CommandRow& row, RespWriter* out) {
  out->Bulk(LowerName(row));
  const std::vector<DocArgument> arguments = DocArguments(row);
  out->Map(arguments.empty() ? 3 : 4);
  out->Bulk("summary");
  out->Bulk("");
  out->Bulk("since");
  out->Bulk(server_info::kServerVersion);
  out->Bulk("group");
  out->Bulk("generic");
  if (arguments.empty()) return;
  out->Bulk("arguments");
  out->Array(arguments.size());
  for (const DocArgument& argument : arguments) AppendArgument(argument, out);
}

// The rows named by the request's elements from 2 on, null for a name the
// table does not have; every row when none is named.
std::vector<const CommandRow*> NamedRows(const RespArray& request) {
  std::vector<const CommandRow*> rows;
  if (request.Count() <= 2) {
    for (const CommandRow& row : CommandRows()) rows.push_back(&row);
    return rows;
  }
  for (int i = 2; i < request.Count(); ++i) {
    const RespBulkString* name = Arg(request, i);
    rows.push_back(handler::Present(name)
                       ? FindCommand(name->data(), name->length())
                       : nullptr);
  }
  return rows;
}

void CommandInfo(CommandContext& context, const RespArray& request) {
  const std::vector<const CommandRow*> rows = NamedRows(request);
  RespWriter out(context.client.protocol, &context.reply.EmptyText());
  out.Array(rows.size());
  for (const CommandRow* row : rows) {
    if (row != nullptr) {
      AppendInfo(*row, &out);
    } else {
      out.Null();
    }
  }
}

void CommandDocs(CommandContext& context, const RespArray& request) {
  std::vector<const CommandRow*> rows = NamedRows(request);
  std::erase(rows, nullptr);
  RespWriter out(context.client.protocol, &context.reply.EmptyText());
  out.Map(rows.size());
  for (const CommandRow* row : rows) AppendDocs(*row, &out);
}

void CommandCount(CommandContext& context, const RespArray& request) {
  if (request.Count() != 2) {
    context.reply.Set(reply::kWrongArgs);
    return;
  }
  context.reply.SetInteger(static_cast<int64_t>(CommandRows().size()));
}

const handler::Subcommand kCommandSubcommands[] = {
    {"COUNT", "command|count", CommandCount},
    {"INFO", "command|info", CommandInfo},
    {"DOCS", "command|docs", CommandDocs},
};

}  // namespace

void HandleCommand(CommandContext& context, const RespArray& request,
                   const char*) {
  if (request.Count() == 1) {
    CommandInfo(context, request);
    return;
  }
  handler::RunSubcommand(context, request, kCommandSubcommands);
}

}  // namespace brindled
