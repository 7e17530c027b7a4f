// MGET, MSET, MSETNX, DEL, UNLINK, EXISTS and TOUCH: commands of one key
// or several. Each holds the shards of all its keys together for its whole
// run, so for every other client it is one step, and a write stages its
// record while they are held.
#include <cstring>
#include <string>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "resp/decimal.h"
#include "store/sharded_store.h"

namespace brindled {

using handler::Arg;
using handler::Bytes;
using handler::Present;

namespace {

// The key at element i for a command that reads or removes it: element 1
// is the executor's checked key; a further key is looked up as sent, and
// one the store cannot hold (nil, empty, holding a zero byte) names no row:
// null.
const char* LookedUpKey(const RespArray& request, int i, const char* key) {
  if (i == 1) return key;
  const RespBulkString* other = Arg(request, i);
  if (!Present(other) || other->length() == 0) return nullptr;
  if (std::memchr(other->data(), 0, static_cast<size_t>(other->length())) !=
      nullptr) {
    return nullptr;
  }
  return other->data();
}

// The shards of every key of the request after its name.
uint64_t ShardsOfEveryKey(const CommandContext& context,
                          const RespArray& request) {
  return handler::ShardsOfKeys(context, request, 1, -1, 1);
}

// 1 when every shard of the set, held by the caller, is open; else 0 with
// the busy reply.
int AllOpen(CommandContext& context, uint64_t shards) {
  ShardedStore* store = context.services().store;
  for (int i = 0; i < store->count(); ++i) {
    if ((shards >> i & 1) != 0 && store->shard(i)->store() == nullptr) {
      context.reply.Set(reply::kDbBusy);
      return 0;
    }
  }
  return 1;
}

// Appends "$<length>\r\n<bytes>\r\n" to the reply text being built.
void AppendBulk(void* text, const char* bytes, int length) {
  auto* out = static_cast<std::string*>(text);
  char digits[24];
  out->push_back('$');
  out->append(digits, WriteDecimal(length, digits));
  out->append("\r\n");
  if (length > 0) out->append(bytes, static_cast<size_t>(length));
  out->append("\r\n");
}

// MSET and MSETNX take key value pairs; the keys after the first are
// stored, so they meet the executor's rules too. 1 when the request may
// run; 0 with the refusal as the reply.
int CheckPairs(CommandContext& context, const RespArray& request) {
  const int count = request.Count();
  if (count % 2 == 0) {
    context.reply.Set(reply::kWrongArgs);
    return 0;
  }
  const std::string_view refused =
      handler::RefusedStoredKeys(request, 3, 2, context.logWrites);
  if (!refused.empty()) {
    context.reply.Set(refused);
    return 0;
  }
  for (int i = 2; i < count; i += 2) {
    if (!Present(Arg(request, i))) {
      context.reply.Set(reply::kParameterNotExpected);
      return 0;
    }
  }
  return 1;
}

// Stores every pair in order (a key named twice keeps its last value), the
// shards held and found open by the caller. 1 when all were stored; 0 when one
// failed, the pairs before it staying stored and recorded as an MSET of their
// own.
int StorePairs(CommandContext& context, const RespArray& request,
               const char* key) {
  const int count = request.Count();
  for (int i = 1; i < count; i += 2) {
    const char* name = i == 1 ? key : Arg(request, i)->data();
    const handler::LeasedStore store(context, name);
    const RespBulkString* value = Arg(request, i + 1);
    if (store->Put(context.selectedDb, name, value->length(), Bytes(value), 0,
                   Upsert) >= 0) {
      continue;
    }
    if (i > 1) {
      RespArray stored;
      stored.AddBulk("MSET");
      for (int j = 1; j < i; ++j) {
        const RespBulkString* word = Arg(request, j);
        stored.AddBulk(Bytes(word), static_cast<int32_t>(word->length()));
      }
      context.LogRequest(stored);
    }
    context.reply.Set(reply::kSetFailed);
    return 0;
  }
  return 1;
}

}  // namespace

void HandleMget(CommandContext& context, const RespArray& request,
                const char* key) {
  const int count = request.Count();
  std::string& values = context.reply.text();
  const int read = handler::ReadAsOneStep(
      context, ShardsOfEveryKey(context, request), [&]() {
        values.clear();
        char digits[24];
        values.push_back('*');
        values.append(digits, WriteDecimal(count - 1, digits));
        values.append("\r\n");
        for (int i = 1; i < count; ++i) {
          const char* name = LookedUpKey(request, i, key);
          if (name == nullptr) {
            values.append(context.NilReply());
            continue;
          }
          const handler::LeasedStore store(context, name);
          if (!store) return 0;
          int valueLength = 0;
          if (store->Get(context.selectedDb, name, &valueLength, AppendBulk,
                         &values) != 1) {
            values.append(context.NilReply());
          }
        }
        return 1;
      });
  (void)read;  // 0: the busy reply is set
}

void HandleMset(CommandContext& context, const RespArray& request,
                const char* key) {
  if (CheckPairs(context, request) != 1) return;
  const uint64_t held = handler::ShardsOfKeys(context, request, 1, -1, 2);
  const handler::LeasedShards shards(context, held);
  if (AllOpen(context, held) != 1) return;
  if (StorePairs(context, request, key) != 1) return;
  context.reply.Set(reply::kOk);
  context.LogRequest(request);
}

void HandleMsetNx(CommandContext& context, const RespArray& request,
                  const char* key) {
  if (CheckPairs(context, request) != 1) return;
  const uint64_t held = handler::ShardsOfKeys(context, request, 1, -1, 2);
  const handler::LeasedShards shards(context, held);
  if (AllOpen(context, held) != 1) return;
  // All or none. A row expired by now was expired when a logged MSETNX was
  // made, so the replay judges rows by the clock too.
  const int64_t now = NowMs();
  for (int i = 1; i < request.Count(); i += 2) {
    const char* name = i == 1 ? key : Arg(request, i)->data();
    const handler::LeasedStore store(context, name);
    if (store->Exists(context.selectedDb, name, now) == 1) {
      context.reply.Set(reply::kZero);
      return;
    }
  }
  if (StorePairs(context, request, key) != 1) return;
  context.reply.Set(reply::kOne);
  context.LogRequest(request);
}

void HandleDel(CommandContext& context, const RespArray& request,
               const char* key) {
  const uint64_t held = ShardsOfEveryKey(context, request);
  const handler::LeasedShards shards(context, held);
  // Checked before the first removal, so a busy shard changes nothing.
  if (AllOpen(context, held) != 1) return;
  const int64_t liveAt = handler::LiveAt(context.logWrites, NowMs());
  int64_t removed = 0;
  for (int i = 1; i < request.Count(); ++i) {
    const char* name = LookedUpKey(request, i, key);
    if (name == nullptr) continue;
    const handler::LeasedStore store(context, name);
    if (store->Delete(context.selectedDb, name, liveAt) == 1) ++removed;
  }
  context.reply.SetInteger(removed);
  if (removed > 0) context.LogRequest(request);
}

void HandleExists(CommandContext& context, const RespArray& request,
                  const char* key) {
  int64_t found = 0;
  const int read = handler::ReadAsOneStep(
      context, ShardsOfEveryKey(context, request), [&]() {
        found = 0;
        // Each naming counts, a key named twice twice.
        for (int i = 1; i < request.Count(); ++i) {
          const char* name = LookedUpKey(request, i, key);
          if (name == nullptr) continue;
          const handler::LeasedStore store(context, name);
          if (!store) return 0;
          if (store->Exists(context.selectedDb, name) == 1) ++found;
        }
        return 1;
      });
  if (read == 1) context.reply.SetInteger(found);
}

void HandleTouch(CommandContext& context, const RespArray& request,
                 const char* key) {
  // The store keeps no access times: TOUCH counts as EXISTS does.
  HandleExists(context, request, key);
}

}  // namespace brindled
