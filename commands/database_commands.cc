// DBSIZE, FLUSHDB, FLUSHALL and KEYS.
#include <string>
#include <string_view>

#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

constexpr int32_t kLastDatabase = 15;

// KEYS's argument names a database when it is ASCII digits, with one '-'
// before them at most, and nothing else; anything else is a pattern.
bool IsDatabaseNumber(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// FLUSHDB (allDatabases 0) and FLUSHALL.
void Flush(CommandContext& context, const RespArray& request,
           int allDatabases) {
  // Every shard at once: no client sees half a flush, and its record falls
  // between the writes of every shard as the store applied them.
  ShardedStore* shards = context.services().store;
  AllShardsLease all(shards);
  if (all.refused()) {
    context.reply.Set(reply::kScriptBusy);
    return;
  }
  bool cleared = true;
  for (int i = 0; i < shards->count(); ++i) {
    KvStore* store = shards->shard(i)->store();
    const int done = store == nullptr    ? 0
                     : allDatabases == 1 ? store->ClearAll()
                                         : store->ClearDb(context.selectedDb);
    if (done != 1) cleared = false;
  }
  // A failed flush is not reported, but only a flush that happened is
  // recorded: replaying one that did not would delete what clients still
  // see. The record goes with context.selectedDb, so it replays in this
  // database.
  context.reply.Set(reply::kOk);
  if (cleared) context.LogRequest(request);
}

}  // namespace

void HandleDbSize(CommandContext& context, const RespArray&, const char*) {
  int64_t keys = 0;
  const int counted = handler::ForEachShard(context, [&](KvStore* store) {
    const int count = store->CountKeys(context.selectedDb);
    if (count < 0) {
      context.reply.SetInteger(-1);
      return 0;
    }
    keys += count;
    return 1;
  });
  if (counted == 1) context.reply.SetInteger(keys);
}

void HandleFlushDb(CommandContext& context, const RespArray& request,
                   const char*) {
  Flush(context, request, 0);
}

void HandleFlushAll(CommandContext& context, const RespArray& request,
                    const char*) {
  Flush(context, request, 1);
}

void HandleKeys(CommandContext& context, const RespArray& request,
                const char*) {
  // A number names the database to list, whatever is selected; any other
  // argument is a pattern over the selected database. A nil one is the
  // empty pattern: it matches no key.
  const RespBulkString* arg = handler::Arg(request, 1);
  const std::string_view text =
      handler::Present(arg)
          ? std::string_view(handler::Bytes(arg),
                             static_cast<size_t>(arg->length()))
          : std::string_view();
  int32_t db = context.selectedDb;
  std::string_view pattern = "*";
  if (IsDatabaseNumber(text)) {
    db = ParseDecimal32(text.data(), text.size());
    if (db < 0) db = 0;
    if (db > kLastDatabase) db = kLastDatabase;
  } else {
    pattern = text;
  }

  // Each slice holds one shard at a time; in slices the session sends the
  // reply's parts as they come and serves other connections in between.
  context.keysWalk.Start(context.services().store, db, pattern);
  context.reply.text().clear();
  if (context.runInSlices != 0) {
    (void)context.keysWalk.Step(&context.reply.text());
    return;
  }
  while (context.keysWalk.Step(&context.reply.text()) == 0) {
  }
}

}  // namespace brindled
