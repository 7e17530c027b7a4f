// DEL and EXISTS.
#include <cstring>

#include "base/clock.h"
#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "store/store_lease.h"

using handler::Arg;

void CommandExecutor::DoDel(const RespArray& request, const char* key) {
  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  if (store->Delete(selectedDb, key, handler::LiveAt(logWrites, NowMs())) ==
      1) {
    context_.reply.Set(reply::kOne);
    LogRequest(request);
  } else {
    context_.reply.Set(reply::kZero);
  }
}

void CommandExecutor::DoExists(const RespArray& request, const char* key) {
  const int count = request.Count();
  int32_t found = 0;
  // Further keys are looked up as sent, without the length limit; a nil or
  // empty one names no row, nor does one holding a zero byte, which no key
  // can hold. Each key's shard is held alone, one after another.
  for (int i = 1; i < count; ++i) {
    const char* name = key;
    if (i > 1) {
      const RespBulkString* other = Arg(request, i);
      if (!handler::Present(other) || other->length() == 0) continue;
      if (std::memchr(other->data(), 0, static_cast<size_t>(other->length())) !=
          nullptr) {
        continue;
      }
      name = other->data();
    }
    brindled::StoreLease lease(context_.Shard(name));
    KvStore* store = handler::StoreOrBusy(lease, context_.reply);
    if (store == nullptr) return;
    if (store->Exists(selectedDb, name) == 1) ++found;
  }
  context_.reply.SetInteger(found);
}
