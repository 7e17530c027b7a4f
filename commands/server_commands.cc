// PING, INFO, ECHO and HELLO: what client libraries ask of the server on
// connecting, answered from the server's state, never logged.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "commands/client_commands.h"
#include "commands/command_context.h"
#include "commands/group_gate.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/lock_waiters.h"
#include "commands/replies.h"
#include "commands/server_info.h"

namespace brindled {

namespace {

using handler::Arg;
using handler::IsWord;
using handler::Present;

// Taken while the process starts, before the server does anything.
const std::chrono::steady_clock::time_point kStartTime =
    std::chrono::steady_clock::now();

// Resident memory from /proc/self/statm (its second field, in pages); 0
// when it cannot be read.
int64_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return 0;
  long long sizePages = 0;
  long long residentPages = 0;
  const int read = std::fscanf(file, "%lld %lld", &sizePages, &residentPages);
  std::fclose(file);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || pageSize <= 0) return 0;
  return static_cast<int64_t>(residentPages) * pageSize;
}

// Bytes in use from malloc, in its arenas and in the blocks it maps on
// their own. malloc walks every arena's free lists to sum them, so this is
// read only when INFO asks for its memory section.
int64_t AllocatedBytes() {
  const struct mallinfo2 usage = ::mallinfo2();
  return static_cast<int64_t>(usage.uordblks + usage.hblkhd);
}

// The rows of every database into keyspace (sized to the database count).
// 1 counted, 0 when a statement failed.
// Adds one shard's rows to keyspace.
int CountKeyspace(KvStore* store,
                  std::vector<server_info::DatabaseKeys>* keyspace) {
  for (size_t db = 0; db < keyspace->size(); ++db) {
    const int keys = store->CountKeys(static_cast<int>(db));
    if (keys < 0) return 0;
    (*keyspace)[db].keys += keys;
  }
  std::vector<int64_t> expiring(keyspace->size());
  if (store->CountExpiring(expiring.data(),
                           static_cast<int>(expiring.size())) != 1) {
    return 0;
  }
  for (size_t db = 0; db < keyspace->size(); ++db) {
    (*keyspace)[db].expires += expiring[db];
  }
  return 1;
}

// What a HELLO request asks for beyond the protocol version.
struct HelloOptions {
  // 0: none given, the connection's stays.
  int protocol = 0;
  const RespBulkString* user = nullptr;
  const RespBulkString* password = nullptr;
  const RespBulkString* name = nullptr;
};

// Reads HELLO [2|3 [AUTH user password] [SETNAME name]]. The error reply,
// or empty when the request is one this server takes.
std::string_view ParseHello(const RespArray& request, HelloOptions* options) {
  const int count = request.Count();
  if (count == 1) return {};
  // Clients asking for another version fall back to one of these on this
  // error.
  const RespBulkString* version = Arg(request, 1);
  if (!Present(version) || version->length() != 1 ||
      (version->data()[0] != '2' && version->data()[0] != '3')) {
    return reply::kNoProto;
  }
  options->protocol = version->data()[0] - '0';
  for (int i = 2; i < count; ++i) {
    const RespBulkString* option = Arg(request, i);
    if (IsWord(option, "AUTH") && i + 2 < count) {
      options->user = Arg(request, i + 1);
      options->password = Arg(request, i + 2);
      i += 2;
    } else if (IsWord(option, "SETNAME") && i + 1 < count) {
      const RespBulkString* name = Arg(request, ++i);
      if (!Present(name)) return reply::kParameterNotExpected;
      if (!IsValidClientName(handler::Bytes(name), name->length())) {
        return reply::kClientNameInvalid;
      }
      options->name = name;
    } else {
      return reply::kSyntaxError;
    }
  }
  return {};
}

// HELLO's reply: the server's description as name and value pairs, a flat
// array in protocol 2 and a map in protocol 3.
void SetHelloReply(int protocol, int64_t connectionId, std::string& replyText) {
  replyText.assign(protocol == 3 ? "%7\r\n" : "*14\r\n");
  replyText.append("$6\r\nserver\r\n$8\r\nbrindled\r\n$7\r\nversion\r\n$3\r\n");
  replyText.append(server_info::kServerVersion);
  replyText.append("\r\n$5\r\nproto\r\n:");
  replyText.append(std::to_string(protocol));
  replyText.append("\r\n$2\r\nid\r\n:");
  replyText.append(std::to_string(connectionId));
  replyText.append(
      "\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n"
      "$7\r\nmodules\r\n*0\r\n");
}

}  // namespace

void HandleInfo(CommandContext& context, const RespArray& request,
                const char*) {
  const unsigned sections = server_info::SelectSections(request);
  const ServerSettings& settings = *context.services().settings;
  const ServerCounters& counters = *context.services().counters;
  server_info::ServerInfo info;
  if ((sections & server_info::kKeyspace) != 0) {
    info.keyspace.resize(static_cast<size_t>(settings.databaseCount));
    // Shard by shard: the figures are a moment's counts anyway.
    const int counted = handler::ForEachShard(context, [&](KvStore* store) {
      if (CountKeyspace(store, &info.keyspace) == 1) return 1;
      context.reply.Set(reply::kAccessDb);
      return 0;
    });
    if (counted != 1) return;
  }
  if ((sections & server_info::kLocks) != 0) {
    const int64_t now = NowMs();
    (void)handler::ForEachShard(context, [&](KvStore* store) {
      info.locksHeld += store->lockTokens().CountLive(now);
      return 1;
    });
    if (const LockWaiters* lines = context.services().lockWaiters) {
      info.lockWaiters = lines->count();
      info.lockWaitMemory = lines->memory();
      info.lockGrants = lines->grants.load(std::memory_order_relaxed);
      info.lockTakeOvers = lines->takeOvers.load(std::memory_order_relaxed);
      info.lockWaitTimeouts =
          lines->waitTimeouts.load(std::memory_order_relaxed);
    }
  }
  if (GroupGate* group = context.services().group) {
    info.inGroup = true;
    info.group = group->status();
    info.group.lastApplied =
        std::max(info.group.lastApplied, group->lastApplied());
  }
  info.processId = static_cast<int64_t>(::getpid());
  info.tcpPort = settings.port;
  info.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - kStartTime)
                           .count();
  info.connectedClients = counters.connectedClients();
  info.maxClients = settings.maxConnections;
  if ((sections & server_info::kMemory) != 0) {
    info.usedMemory = AllocatedBytes();
    info.usedMemoryRss = ResidentBytes();
  }
  info.commandLogSize = counters.commandLogSize();
  info.commandLogBuffered = counters.commandLogBuffered();
  info.lastSnapshotTime = counters.lastSnapshotTime();
  const std::string text = server_info::FormatInfo(info, sections);
  context.reply.SetBulk(text.data(), static_cast<int64_t>(text.size()));
}

void HandlePing(CommandContext& context, const RespArray&, const char*) {
  context.reply.Set(reply::kPong);
}

void HandleEcho(CommandContext& context, const RespArray& request,
                const char*) {
  const RespBulkString* message = Arg(request, 1);
  if (!Present(message)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  context.reply.SetBulk(handler::Bytes(message), message->length());
}

void HandleHello(CommandContext& context, const RespArray& request,
                 const char*) {
  ConnectionState& state = context.connection();
  const bool beforeAuth = MustAuthenticate(state);
  HelloOptions options;
  std::string_view error = ParseHello(request, &options);
  // Before authentication only a parsed AUTH option lets HELLO through; a
  // word AUTH in another place (a name) does not.
  if (error.empty() && beforeAuth && options.password == nullptr) {
    error = reply::kAuthRequired;
  }
  // Without a password there is nothing to check them against: taken as
  // given.
  if (error.empty() && options.password != nullptr && state.passwordRequired) {
    // Both are compared, so a wrong user takes as long as a wrong password.
    const bool passwordGood = handler::PasswordMatches(
        *context.services().settings, options.password);
    if (!handler::IsDefaultUser(options.user) || !passwordGood) {
      error = reply::kPasswordWrong;
    }
  }
  if (!error.empty()) {
    if (beforeAuth) ++state.failedAuthCount;
    context.reply.Set(error);
    return;
  }
  if (beforeAuth) {
    state.failedAuthCount = 0;
    state.authenticated = true;
  }
  if (options.name != nullptr) {
    context.client.name.assign(handler::Bytes(options.name),
                               static_cast<size_t>(options.name->length()));
  }
  if (options.protocol != 0) context.client.protocol = options.protocol;
  context.PublishDetails();
  SetHelloReply(context.client.protocol, context.connectionId,
                context.reply.text());
}

}  // namespace brindled
