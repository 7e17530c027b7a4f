// DEL and EXISTS.
#include <cstring>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

using handler::Arg;

namespace brindled {

void HandleDel(CommandContext& context, const RespArray& request,
               const char* key) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  if (store->Delete(context.selectedDb, key,
                    handler::LiveAt(context.logWrites, NowMs())) == 1) {
    context.reply.Set(reply::kOne);
    context.LogRequest(request);
  } else {
    context.reply.Set(reply::kZero);
  }
}

void HandleExists(CommandContext& context, const RespArray& request,
                  const char* key) {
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
    const handler::LeasedStore store(context, name);
    if (!store) return;
    if (store->Exists(context.selectedDb, name) == 1) ++found;
  }
  context.reply.SetInteger(found);
}

}  // namespace brindled
