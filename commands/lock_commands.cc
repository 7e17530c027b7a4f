// LOCK, UNLOCK, RENEWEX and RENEWPX: a lock is a key whose value is its
// owner's token.
#include <cstring>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

using handler::Arg;
using handler::IsWord;
using handler::Present;

namespace {

// Owners compare byte for byte, zero bytes too: "a\0x" is not "a\0y".
bool SameOwner(const std::string& stored, const RespBulkString* owner) {
  const size_t length = static_cast<size_t>(owner->length());
  return stored.size() == length &&
         std::memcmp(stored.data(), handler::Bytes(owner), length) == 0;
}

// RENEWEX (inSeconds 1) and RENEWPX.
void Renew(brindled::CommandContext& context, const RespArray& request,
           const char* key, int inSeconds) {
  const RespBulkString* duration = Arg(request, 2);
  const RespBulkString* owner = Arg(request, 3);
  if (!Present(duration) || !Present(owner)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const int64_t now = NowMs();
  const handler::TimeRule rule = handler::RuleFor(context.logWrites);
  int64_t ms = 0;
  int64_t expireAt = 0;
  if (handler::ReadMs(duration, inSeconds, rule, &ms) != 1 ||
      handler::ExpiryAfter(now, ms, rule, &expireAt) != 1) {
    context.reply.Set(reply::kInvalidExpire);
    return;
  }

  const handler::LeasedStore store(context, key);
  if (!store) return;
  // Both statements judge the row at one moment: the key's shard, held,
  // keeps every other client out between them, so the pair decides as one.
  const int64_t liveAt = handler::LiveAt(context.logWrites, NowMs());
  const int found =
      store->GetText(context.selectedDb, key, &context.storedOwner, liveAt);
  if (found < 0) {
    context.reply.Set(reply::kAccessDb);
  } else if (found == 1 && SameOwner(context.storedOwner, owner) &&
             store->SetExpire(context.selectedDb, key, expireAt, liveAt) == 1) {
    context.reply.Set(reply::kOne);
    context.LogRequest(request);
    if (expireAt > 0) context.LogExpiry(key, expireAt);
  } else {
    context.reply.Set(reply::kZero);
  }
}

}  // namespace

namespace brindled {

void HandleLock(CommandContext& context, const RespArray& request,
                const char* key) {
  const int count = request.Count();
  const RespBulkString* owner = Arg(request, 2);
  if (!Present(owner)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  int64_t expireAt = 0;
  if (count == 5) {
    const RespBulkString* option = Arg(request, 3);
    const RespBulkString* duration = Arg(request, 4);
    const bool seconds = IsWord(option, "EX");
    if ((!seconds && !IsWord(option, "PX")) || !Present(duration)) {
      context.reply.Set(reply::kParameterNotExpected);
      return;
    }
    // A duration of zero or less is stored: the lock is due at once.
    const handler::TimeRule rule = handler::RuleFor(context.logWrites);
    int64_t ms = 0;
    if (handler::ReadMs(duration, seconds ? 1 : 0, rule, &ms) != 1 ||
        handler::ExpiryAfter(NowMs(), ms, rule, &expireAt) != 1) {
      context.reply.Set(reply::kInvalidExpire);
      return;
    }
  }

  const handler::LeasedStore store(context, key);
  if (!store) return;
  // One statement decides and inserts, or takes over an expired lock, so two
  // racing clients never both win.
  const int taken = store->Put(context.selectedDb, key, owner->length(),
                               handler::Bytes(owner), expireAt, InsertOnly);
  if (taken > 0) {
    context.reply.Set(reply::kOk);
    // As SET does: the absolute expiry behind the request, so a replay
    // neither revives an expired lock nor keeps it from its next owner.
    context.LogRequest(request);
    if (expireAt > 0) context.LogExpiry(key, expireAt);
  } else if (taken == 0) {
    context.reply.Set(context.NilReply());
  } else {
    context.reply.Set(reply::kSetFailed);
  }
}

void HandleUnlock(CommandContext& context, const RespArray& request,
                  const char* key) {
  const RespBulkString* owner = Arg(request, 2);
  if (!Present(owner)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const handler::LeasedStore store(context, key);
  if (!store) return;
  const int64_t liveAt = handler::LiveAt(context.logWrites, NowMs());
  const int found =
      store->GetText(context.selectedDb, key, &context.storedOwner, liveAt);
  if (found < 0) {
    context.reply.Set(reply::kAccessDb);
  } else if (found == 1 && SameOwner(context.storedOwner, owner) &&
             store->Delete(context.selectedDb, key, liveAt) == 1) {
    context.reply.Set(reply::kOne);
    context.LogRequest(request);
  } else {
    context.reply.Set(reply::kZero);
  }
}

void HandleRenewEx(CommandContext& context, const RespArray& request,
                   const char* key) {
  Renew(context, request, key, 1);
}

void HandleRenewPx(CommandContext& context, const RespArray& request,
                   const char* key) {
  Renew(context, request, key, 0);
}
}  // namespace brindled
