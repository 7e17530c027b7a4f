// DBSIZE, FLUSHDB, FLUSHALL and KEYS.
#include <cstring>

#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "store/store_lease.h"

namespace {

constexpr int32_t kLastDatabase = 15;

// Visitor of KEYS: one bulk string per row's key.
int AddKey(void* context, int columnCount, char** columnTexts,
           char** /*columnNames*/) {
  RespArray* keys = static_cast<RespArray*>(context);
  const char* text = columnCount > 0 ? columnTexts[0] : nullptr;
  if (text == nullptr) {
    keys->AddBulk(nullptr, -1);
  } else {
    keys->AddBulk(text, static_cast<int32_t>(std::strlen(text)));
  }
  return 0;
}

}  // namespace

void CommandExecutor::DoDbSize() {
  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  handler::SetIntegerReply(store->CountKeys(selectedDb), replyText_);
}

void CommandExecutor::DoFlushDb(const RespArray& request) {
  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  // A failed flush is not reported, but only a flush that happened is
  // recorded: replaying one that did not would delete what clients still
  // see. The record goes with selectedDb, so it replays in this database.
  const int cleared = store->ClearDb(selectedDb);
  replyText_ = reply::kOk;
  if (cleared == 1) LogRequest(request);
}

void CommandExecutor::DoFlushAll(const RespArray& request) {
  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  const int cleared = store->ClearAll();
  replyText_ = reply::kOk;
  if (cleared == 1) LogRequest(request);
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

  RespArray keys;
  {
    StoreLease lease(Pool());
    KvStore* store = handler::StoreOrBusy(lease, replyText_);
    if (store == nullptr) return;
    if (store->ForEachKey(db, AddKey, &keys) < 0) {
      replyText_ = reply::kAccessDb;
      return;
    }
  }
  // Encoded after the lease ends: the walk is all that needs the store.
  replyText_.resize(static_cast<size_t>(keys.encodedLength()));
  if (keys.EncodeTo(replyText_.data()) != 1) replyText_ = reply::kUnknownError;
}
