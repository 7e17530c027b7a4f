// DBSIZE, FLUSHDB, FLUSHALL and KEYS.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace {

constexpr int32_t kLastDatabase = 15;

// Visitor of KEYS: one name per row's key (a key is never null).
int AddKey(void* context, int columnCount, char** columnTexts,
           char** /*columnNames*/) {
  auto* names = static_cast<std::vector<std::string>*>(context);
  const char* text = columnCount > 0 ? columnTexts[0] : nullptr;
  names->emplace_back(text != nullptr ? text : "");
  return 0;
}

}  // namespace

void CommandExecutor::DoDbSize() {
  brindled::ShardedStore* shards = services_->store;
  int64_t keys = 0;
  for (int i = 0; i < shards->count(); ++i) {
    brindled::StoreLease lease(shards->shard(i));
    KvStore* store = handler::StoreOrBusy(lease, replyText_);
    if (store == nullptr) return;
    const int count = store->CountKeys(selectedDb);
    if (count < 0) {
      handler::SetIntegerReply(-1, replyText_);
      return;
    }
    keys += count;
  }
  handler::SetIntegerReply(keys, replyText_);
}

void CommandExecutor::DoFlushDb(const RespArray& request) {
  // Every shard at once: no client sees half a flush, and its record falls
  // between the writes of every shard as the store applied them.
  brindled::AllShardsLease all(services_->store);
  brindled::ShardedStore* shards = services_->store;
  bool cleared = true;
  for (int i = 0; i < shards->count(); ++i) {
    KvStore* store = shards->shard(i)->store();
    if (store == nullptr || store->ClearDb(selectedDb) != 1) cleared = false;
  }
  // A failed flush is not reported, but only a flush that happened is
  // recorded: replaying one that did not would delete what clients still
  // see. The record goes with selectedDb, so it replays in this database.
  replyText_ = reply::kOk;
  if (cleared) LogRequest(request);
}

void CommandExecutor::DoFlushAll(const RespArray& request) {
  brindled::AllShardsLease all(services_->store);
  brindled::ShardedStore* shards = services_->store;
  bool cleared = true;
  for (int i = 0; i < shards->count(); ++i) {
    KvStore* store = shards->shard(i)->store();
    if (store == nullptr || store->ClearAll() != 1) cleared = false;
  }
  replyText_ = reply::kOk;
  if (cleared) LogRequest(request);
}

void CommandExecutor::DoKeys(const RespArray& request) {
  // The argument is a database number, not a pattern; selectedDb plays no
  // part.
  const RespBulkString* arg = handler::Arg(request, 1);
  int32_t db =
      handler::Present(arg)
          ? ParseDecimal32(arg->data(), static_cast<size_t>(arg->length()))
          : 0;
  if (db < 0) db = 0;
  if (db > kLastDatabase) db = kLastDatabase;

  std::vector<std::string> names;
  brindled::ShardedStore* shards = services_->store;
  for (int i = 0; i < shards->count(); ++i) {
    brindled::StoreLease lease(shards->shard(i));
    KvStore* store = handler::StoreOrBusy(lease, replyText_);
    if (store == nullptr) return;
    if (store->ForEachKey(db, AddKey, &names) < 0) {
      replyText_ = reply::kAccessDb;
      return;
    }
  }
  // In key order, as one database lists them, whatever the shards.
  if (shards->count() > 1) std::sort(names.begin(), names.end());
  RespArray keys;
  for (const std::string& name : names) {
    keys.AddBulk(name.data(), static_cast<int32_t>(name.size()));
  }
  replyText_.resize(static_cast<size_t>(keys.encodedLength()));
  if (keys.EncodeTo(replyText_.data()) != 1) replyText_ = reply::kUnknownError;
}
