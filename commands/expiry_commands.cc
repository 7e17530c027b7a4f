// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL and PERSIST.
#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

using handler::Arg;
using handler::Present;

namespace {

constexpr std::string_view kMissing = ":-2\r\n";
constexpr std::string_view kNoExpiry = ":-1\r\n";

// inSeconds: the time is in seconds, else milliseconds; absolute: it is a
// point in time, else a duration.
void SetExpiry(brindled::CommandContext& context, const RespArray& request,
               const char* key, int inSeconds, int absolute) {
  const RespBulkString* time = Arg(request, 2);
  if (!Present(time)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const int64_t now = NowMs();
  const handler::TimeRule rule = handler::RuleFor(context.logWrites);
  int64_t ms = 0;
  int64_t expireAt = 0;
  if (absolute == 1) {
    // Absolute times must be written out in full: seconds with 10 digits,
    // milliseconds with 13. The replay takes the records the log holds at
    // any length: an expiry outside those years (a huge or negative
    // duration) must land on replay as it did for the client.
    if (context.logWrites == 1 &&
        time->length() != (inSeconds == 1 ? 10 : 13)) {
      context.reply.Set(reply::kInvalidExpire);
      return;
    }
    if (handler::ReadMs(time, inSeconds, rule, &expireAt) != 1) {
      context.reply.Set(reply::kInvalidExpire);
      return;
    }
  } else if (handler::ReadMs(time, inSeconds, rule, &ms) != 1 ||
             handler::ExpiryAfter(now, ms, rule, &expireAt) != 1) {
    context.reply.Set(reply::kInvalidExpire);
    return;
  }

  const handler::LeasedStore store(context, key);
  if (!store) return;
  // A time already due removes the key; 0 removes the expiry. The replay
  // keeps the row with its time passed instead: a later record of the log
  // may still give it a new time, as the client did while it was live.
  const bool due = expireAt != 0 && expireAt <= now;
  const int64_t liveAt = handler::LiveAt(context.logWrites, NowMs());
  int changed;
  if (!due) {
    changed = store->SetExpire(context.selectedDb, key, expireAt, liveAt);
  } else if (context.logWrites == 1) {
    changed = store->Delete(context.selectedDb, key, liveAt);
  } else {
    changed =
        store->SetExpire(context.selectedDb, key, expireAt > 0 ? expireAt : 1,
                         KvStore::kEveryRowLive);
  }
  if (changed == 1) {
    context.reply.Set(reply::kOne);
    context.LogExpiry(key, expireAt);
  } else {
    context.reply.Set(reply::kZero);
  }
}

void ReplyTtl(brindled::CommandContext& context, const char* key,
              int inSeconds) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  int64_t remainingMs = -1;
  int hasExpiry = 0;
  if (store->GetTtl(context.selectedDb, key, &remainingMs, &hasExpiry) != 1) {
    context.reply.Set(kMissing);
  } else if (hasExpiry == 0) {
    context.reply.Set(kNoExpiry);
  } else {
    context.reply.SetInteger(inSeconds == 1 ? remainingMs / 1000 : remainingMs);
  }
}

}  // namespace

namespace brindled {

void HandleExpire(CommandContext& context, const RespArray& request,
                  const char* key) {
  SetExpiry(context, request, key, 1, 0);
}

void HandlePexpire(CommandContext& context, const RespArray& request,
                   const char* key) {
  SetExpiry(context, request, key, 0, 0);
}

void HandleExpireAt(CommandContext& context, const RespArray& request,
                    const char* key) {
  SetExpiry(context, request, key, 1, 1);
}

void HandlePexpireAt(CommandContext& context, const RespArray& request,
                     const char* key) {
  SetExpiry(context, request, key, 0, 1);
}

void HandleTtl(CommandContext& context, const RespArray&, const char* key) {
  ReplyTtl(context, key, 1);
}

void HandlePttl(CommandContext& context, const RespArray&, const char* key) {
  ReplyTtl(context, key, 0);
}

void HandlePersist(CommandContext& context, const RespArray& request,
                   const char* key) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  if (store->SetExpire(context.selectedDb, key, 0,
                       handler::LiveAt(context.logWrites, NowMs())) == 1) {
    context.reply.Set(reply::kOne);
    context.LogRequest(request);
  } else {
    context.reply.Set(reply::kZero);
  }
}

}  // namespace brindled
