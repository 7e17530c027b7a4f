// CONFIG GET: the settings client libraries and monitoring ask for, named
// and shown as the common RESP servers name and show theirs, with the
// values that describe Brindled. CONFIG SET, RESETSTAT and REWRITE are
// refused: the settings are brindled.ini's, read at start.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.h"
#include "commands/glob_match.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "commands/resp_writer.h"

namespace brindled {

namespace {

using handler::Arg;
using handler::IsWord;

// One setting CONFIG GET answers: its name, in lower case, and its value.
// The password is never one of them.
struct ConfigSetting {
  std::string_view name;
  std::string (*value)(const ServerSettings& settings);
};

std::string Fixed(std::string_view text) { return std::string(text); }

// In name order.
const ConfigSetting kSettings[] = {
    // Brindled keeps its data in its command log and snapshots, not in an
    // append-only file or RDB saves.
    {"appendonly", [](const ServerSettings&) { return Fixed("no"); }},
    // Every IPv4 and IPv6 address, as the library listens.
    {"bind", [](const ServerSettings&) { return Fixed("* -::*"); }},
    {"cluster-enabled", [](const ServerSettings&) { return Fixed("no"); }},
    {"databases",
     [](const ServerSettings& s) { return std::to_string(s.databaseCount); }},
    {"io-threads",
     [](const ServerSettings& s) { return std::to_string(s.ioThreads); }},
    {"maxclients",
     [](const ServerSettings& s) { return std::to_string(s.maxConnections); }},
    // No memory limit, so nothing is evicted.
    {"maxmemory", [](const ServerSettings&) { return Fixed("0"); }},
    {"maxmemory-policy",
     [](const ServerSettings&) { return Fixed("noeviction"); }},
    {"port", [](const ServerSettings& s) { return std::to_string(s.port); }},
    {"protected-mode",
     [](const ServerSettings& s) {
       return Fixed(s.protectedMode != 0 ? "yes" : "no");
     }},
    {"save", [](const ServerSettings&) { return Fixed(""); }},
    // The library sets no keep-alive on its sockets.
    {"tcp-keepalive", [](const ServerSettings&) { return Fixed("0"); }},
    // Idle connections are never closed.
    {"timeout", [](const ServerSettings&) { return Fixed("0"); }},
};

constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

// A setting CONFIG GET answers, and the name it answers it by.
struct Match {
  size_t setting;
  std::string_view shownAs;
};

// The settings pattern names, each once over the whole request (seen): a
// name without glob characters is matched apart from letter case and
// shown as given, a pattern is matched apart from letter case and shows
// the settings' own names.
void AddMatches(const RespBulkString* arg, std::vector<bool>* seen,
                std::vector<Match>* matches) {
  if (!handler::Present(arg)) return;
  const std::string_view pattern(handler::Bytes(arg),
                                 static_cast<size_t>(arg->length()));
  const bool literal = GlobLiteralPrefix(pattern).size() == pattern.size();
  std::string lower(pattern);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (size_t i = 0; i < kSettingCount; ++i) {
    const std::string_view name = kSettings[i].name;
    const bool matched = literal ? lower == name : GlobMatch(lower, name) == 1;
    if (!matched || (*seen)[i]) continue;
    (*seen)[i] = true;
    matches->push_back({i, literal ? pattern : name});
  }
}

void ConfigGet(CommandContext& context, const RespArray& request) {
  const int count = request.Count();
  if (count < 3) {
    context.reply.Set(reply::kWrongArgs);
    return;
  }
  std::vector<bool> seen(kSettingCount);
  std::vector<Match> matches;
  for (int i = 2; i < count; ++i) AddMatches(Arg(request, i), &seen, &matches);
  const ServerSettings& settings = *context.services().settings;
  RespWriter out(context.client.protocol, &context.reply.EmptyText());
  out.Map(matches.size());
  for (const Match& match : matches) {
    out.Bulk(match.shownAs);
    out.Bulk(kSettings[match.setting].value(settings));
  }
}

// The settings are brindled.ini's, read once at start: they do not change.
void ConfigSet(CommandContext& context, const RespArray&) {
  context.reply.Set(reply::kConfigSetNotSupported);
}
void ConfigResetStat(CommandContext& context, const RespArray&) {
  context.reply.Set(reply::kConfigResetStatNotSupported);
}
void ConfigRewrite(CommandContext& context, const RespArray&) {
  context.reply.Set(reply::kConfigRewriteNotSupported);
}

const handler::Subcommand kConfigSubcommands[] = {
    {"GET", "config|get", ConfigGet},
    {"SET", "config|set", ConfigSet},
    {"RESETSTAT", "config|resetstat", ConfigResetStat},
    {"REWRITE", "config|rewrite", ConfigRewrite},
};

}  // namespace

void HandleConfig(CommandContext& context, const RespArray& request,
                  const char*) {
  handler::RunSubcommand(context, request, kConfigSubcommands);
}

}  // namespace brindled
