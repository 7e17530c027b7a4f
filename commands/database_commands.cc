// DBSIZE, FLUSHDB, FLUSHALL and KEYS.
#include <string>
#include <string_view>

#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace {

constexpr int32_t kLastDatabase = 15;

// KEYS's argument names a database when it is ASCII digits, with one '-'
// before them at most, and nothing else; anything else is a pattern.
bool IsDatabaseNumber(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

void CommandExecutor::DoDbSize() {
  int64_t keys = 0;
  const int counted = handler::ForEachShard(context_, [&](KvStore* store) {
    const int count = store->CountKeys(selectedDb);
    if (count < 0) {
      context_.reply.SetInteger(-1);
      return 0;
    }
    keys += count;
    return 1;
  });
  if (counted == 1) context_.reply.SetInteger(keys);
}

void CommandExecutor::DoFlushDb(const RespArray& request) {
  // Every shard at once: no client sees half a flush, and its record falls
  // between the writes of every shard as the store applied them.
  brindled::AllShardsLease all(context_.services().store);
  brindled::ShardedStore* shards = context_.services().store;
  bool cleared = true;
  for (int i = 0; i < shards->count(); ++i) {
    KvStore* store = shards->shard(i)->store();
    if (store == nullptr || store->ClearDb(selectedDb) != 1) cleared = false;
  }
  // A failed flush is not reported, but only a flush that happened is
  // recorded: replaying one that did not would delete what clients still
  // see. The record goes with selectedDb, so it replays in this database.
  context_.reply.Set(reply::kOk);
  if (cleared) LogRequest(request);
}

void CommandExecutor::DoFlushAll(const RespArray& request) {
  brindled::AllShardsLease all(context_.services().store);
  brindled::ShardedStore* shards = context_.services().store;
  bool cleared = true;
  for (int i = 0; i < shards->count(); ++i) {
    KvStore* store = shards->shard(i)->store();
    if (store == nullptr || store->ClearAll() != 1) cleared = false;
  }
  context_.reply.Set(reply::kOk);
  if (cleared) LogRequest(request);
}

void CommandExecutor::DoKeys(const RespArray& request) {
  // A number names the database to list, whatever is selected; any other
  // argument is a pattern over the selected database. A nil one is the
  // empty pattern: it matches no key.
  const RespBulkString* arg = handler::Arg(request, 1);
  const std::string_view text =
      handler::Present(arg)
          ? std::string_view(handler::Bytes(arg),
                             static_cast<size_t>(arg->length()))
          : std::string_view();
  int32_t db = selectedDb;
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
  context_.keysWalk.Start(context_.services().store, db, pattern);
  context_.reply.text().clear();
  if (runInSlices != 0) {
    (void)context_.keysWalk.Step(&context_.reply.text());
    return;
  }
  while (context_.keysWalk.Step(&context_.reply.text()) == 0) {
  }
}
