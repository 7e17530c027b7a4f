// MULTI, EXEC, DISCARD, WATCH and UNWATCH: a connection's transaction
// (commands/transaction.h). EXEC runs the queued requests as one step for
// every other client: it runs alone (the batch runs a request that names
// no key so), holds the shards of every queued and watched key together,
// or every shard when a queued request works on the whole store or a
// queued SELECT moves between databases, and runs the requests under that
// hold. Its records reach the command log in one append, framed by MULTI
// and EXEC records when there are two or more, so that a replay
// applies all of them or none (docs/command_log.md).
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmdlog/command_log_sink.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "commands/transaction.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

constexpr std::string_view kNested = "-ERR MULTI calls can not be nested\r\n";
constexpr std::string_view kExecWithoutMulti = "-ERR EXEC without MULTI\r\n";
constexpr std::string_view kDiscardWithoutMulti =
    "-ERR DISCARD without MULTI\r\n";
constexpr std::string_view kWatchInsideMulti =
    "-ERR WATCH inside MULTI is not allowed\r\n";
constexpr std::string_view kWatchInGroup =
    "-ERR WATCH is not available on a node of a replicated group\r\n";
constexpr std::string_view kExecAbort =
    "-EXECABORT Transaction discarded because of previous errors.\r\n";
constexpr std::string_view kExecWrongArgs =
    "-EXECABORT Transaction discarded because of: wrong number of arguments "
    "for 'exec' command\r\n";
constexpr std::string_view kTooManyWatched =
    "-ERR too many watched keys: a connection watches at most 1024.\r\n";
// An EXEC whose watched key changed.
constexpr std::string_view kNilArray = "*-1\r\n";

// A request of the wrong count inside MULTI fails the transaction.
bool WrongCount(CommandContext& context, const RespArray& request,
                const char* name) {
  if (request.Count() == 1) return false;
  handler::SetWrongArgs(context, name);
  if (context.transaction.open()) context.transaction.Fail();
  return true;
}

// The shards of the watched keys, each in its own database.
uint64_t WatchedShards(const CommandContext& context) {
  ShardedStore* store = context.services().store;
  uint64_t shards = 0;
  if (store == nullptr || store->count() == 0) return 0;
  for (const auto& [db, key] : context.transaction.watched()) {
    shards |= uint64_t{1} << ShardedStore::ShardIndex(
                  db, key.c_str(), key.size(), store->count());
  }
  return shards;
}

// Runs the queued requests in order, each with the reply it would have had
// alone, into replies; the number of them that wrote the log.
int RunQueued(CommandContext& context,
              const std::vector<Transaction::Queued>& queued,
              std::string* replies) {
  int writers = 0;
  for (const Transaction::Queued& q : queued) {
    context.StartRequest(reply::kUnknownError, nullptr);
    const CommandRow* row = q.row;
    const char* key = row->route == CommandRoute::kKey
                          ? handler::Arg(*q.request, 1)->data()
                          : nullptr;
    row->handler(context, *q.request, key);
    if (context.touchedLog()) ++writers;
    replies->append(context.reply.view());
  }
  return writers;
}

}  // namespace

// Only the connection's own commands stay out.
bool NeedsEveryShard(const CommandRow& row, const RespArray& request) {
  if (row.handler == HandleCopy) return request.Count() > 3;
  if (row.keys.first > 0) return false;
  return !(row.handler == HandlePing || row.handler == HandleEcho ||
           row.handler == HandleHello || row.handler == HandleClient ||
           row.handler == HandleUnwatch);
}

void HandleMulti(CommandContext& context, const RespArray& request,
                 const char*) {
  if (WrongCount(context, request, "multi")) return;
  if (context.transaction.open()) {
    context.reply.Set(kNested);
    return;
  }
  context.transaction.Begin();
  context.reply.Set(reply::kOk);
}

void HandleDiscard(CommandContext& context, const RespArray& request,
                   const char*) {
  if (WrongCount(context, request, "discard")) return;
  Transaction& transaction = context.transaction;
  if (!transaction.open()) {
    context.reply.Set(kDiscardWithoutMulti);
    return;
  }
  transaction.End();
  transaction.Unwatch();
  context.reply.Set(reply::kOk);
}

void HandleUnwatch(CommandContext& context, const RespArray& request,
                   const char*) {
  if (WrongCount(context, request, "unwatch")) return;
  context.transaction.Unwatch();
  context.reply.Set(reply::kOk);
}

void HandleWatch(CommandContext& context, const RespArray& request,
                 const char*) {
  Transaction& transaction = context.transaction;
  if (request.Count() < 2) {
    handler::SetWrongArgs(context, "watch");
    if (transaction.open()) transaction.Fail();
    return;
  }
  if (transaction.open()) {
    context.reply.Set(kWatchInsideMulti);
    return;
  }
  // A watch would have to be judged where the group decides EXEC, on the
  // leader's apply; a node's own register cannot see what is in flight.
  if (context.services().settings->replicated) {
    context.reply.Set(kWatchInGroup);
    return;
  }
  if (transaction.watchedCount() + static_cast<size_t>(request.Count() - 1) >
      Transaction::kMaxWatched) {
    context.reply.Set(kTooManyWatched);
    return;
  }
  for (int i = 1; i < request.Count(); ++i) {
    const RespBulkString* arg = handler::Arg(request, i);
    // A key the store cannot hold names no row, and no write makes one:
    // nothing would ever touch it.
    if (!handler::Present(arg) || arg->length() == 0 ||
        arg->length() > kMaxKeyLength ||
        std::memchr(arg->data(), 0, static_cast<size_t>(arg->length())) !=
            nullptr) {
      continue;
    }
    // Registered under the key's shard: no write of it slips between the
    // look and the registration.
    const handler::LeasedStore store(context, arg->data());
    if (!store) return;
    const bool present = store->Exists(context.selectedDb, arg->data()) == 1;
    (void)transaction.Watch(
        context.selectedDb,
        std::string_view(arg->data(), static_cast<size_t>(arg->length())),
        present);
  }
  context.reply.Set(reply::kOk);
}

void HandleExec(CommandContext& context, const RespArray& request,
                const char*) {
  Transaction& transaction = context.transaction;
  if (request.Count() != 1) {
    if (transaction.open()) {
      transaction.End();
      transaction.Unwatch();
    }
    context.reply.Set(kExecWrongArgs);
    return;
  }
  if (!transaction.open()) {
    context.reply.Set(kExecWithoutMulti);
    return;
  }
  std::vector<Transaction::Queued> queued;
  const bool failed = transaction.failed();
  transaction.End(&queued);
  if (failed) {
    transaction.Unwatch();
    context.reply.Set(kExecAbort);
    return;
  }
  bool writes = false;
  bool everyShard = false;
  uint64_t shards = WatchedShards(context);
  for (const Transaction::Queued& q : queued) {
    const KeyPositions keys = q.row->keys;
    if (q.row->writesLog) writes = true;
    if (NeedsEveryShard(*q.row, *q.request)) {
      everyShard = true;
    } else if (keys.first > 0) {
      shards |= handler::ShardsOfKeys(context, *q.request, keys.first,
                                      keys.last, keys.step);
    }
  }
  // An acknowledged change must be in the file: refused whole before it
  // runs, as a write alone would be.
  CommandLogSink* sink = context.services().commandLog;
  if (writes && context.logWrites == 1 && sink != nullptr &&
      sink->Writable() != 1) {
    transaction.Unwatch();
    context.MarkLogTouched();
    context.reply.Set(reply::kLogNotWritable);
    return;
  }

  // The hold is taken while this thread holds no shard: EXEC runs alone.
  ShardedStore* store = context.services().store;
  const AllShardsLease all(everyShard ? store : nullptr);
  const handler::LeasedShards some(context, everyShard ? 0 : shards);
  const bool touched = transaction.Touched();
  transaction.Unwatch();
  // A script past its time holds one of them: nothing of it runs.
  if (all.refused() || some.refused()) {
    context.reply.Set(reply::kScriptBusy);
    return;
  }
  if (touched) {
    context.reply.Set(context.client.protocol == 3 ? reply::kNull : kNilArray);
    return;
  }

  std::string replies(1, '*');
  replies.append(std::to_string(queued.size())).append("\r\n");
  // KEYS runs whole: the hold is for the transaction, not a slice.
  const int32_t inSlices = context.runInSlices;
  context.runInSlices = 0;
  context.HoldRecords();
  const int writers = RunQueued(context, queued, &replies);
  // Still under the hold, so per key the records keep the store's order.
  context.ReleaseTransactionRecords();
  context.runInSlices = inSlices;
  context.reply.text().swap(replies);
  if (writers > 0) context.MarkLogTouched();
}

}  // namespace brindled
