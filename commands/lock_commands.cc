// LOCK, LOCKINFO, UNLOCK, RENEWEX and RENEWPX: a lock is a key whose value
// is its owner's token; each grant also gets a fencing token
// (store/lock_tokens.h), and a LOCK may wait in its key's line
// (commands/lock_waiters.h).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/lock_waiters.h"
#include "commands/replies.h"
#include "commands/resp_writer.h"

namespace brindled {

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
void Renew(CommandContext& context, const RespArray& request, const char* key,
           int inSeconds) {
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

namespace {

// A LOCK request's options, read once per try.
struct LockOptions {
  const RespBulkString* owner = nullptr;
  // The lock's life from its grant (0: none) and whether it was given in
  // seconds.
  const RespBulkString* duration = nullptr;
  int inSeconds = 0;
  // FENCE: the grant answers its token.
  bool fence = false;
  // WAIT ms: milliseconds to wait in line (0: without limit); -1 for none.
  int64_t waitMs = -1;
  // TOKEN n, a replayed grant's; 0 for none.
  uint64_t token = 0;
};

// Reads LOCK key owner [EX s | PX ms] [FENCE] [WAIT ms], each option at
// most once, in any order; the replay's records also carry TOKEN n. 1 read;
// 0 with the reply set.
int ReadLockOptions(CommandContext& context, const RespArray& request,
                    LockOptions* options) {
  options->owner = Arg(request, 2);
  if (!Present(options->owner)) {
    context.reply.Set(reply::kParameterNotExpected);
    return 0;
  }
  bool timed = false;
  bool waits = false;
  for (int i = 3; i < request.Count(); ++i) {
    const RespBulkString* option = Arg(request, i);
    const bool seconds = IsWord(option, "EX");
    const bool hasValue = i + 1 < request.Count();
    if ((seconds || IsWord(option, "PX")) && !timed && hasValue) {
      timed = true;
      options->inSeconds = seconds ? 1 : 0;
      options->duration = Arg(request, ++i);
      if (!Present(options->duration)) break;
      continue;
    }
    if (IsWord(option, "FENCE") && !options->fence) {
      options->fence = true;
      continue;
    }
    if (IsWord(option, "WAIT") && !waits && hasValue) {
      waits = true;
      int64_t ms = 0;
      if (handler::ReadStrictInteger(Arg(request, ++i), &ms) != 1 || ms < 0) {
        context.reply.Set(reply::kNotInteger);
        return 0;
      }
      options->waitMs = ms;
      continue;
    }
    // Only a replayed record names its token.
    if (IsWord(option, "TOKEN") && context.logWrites != 1 && hasValue &&
        options->token == 0) {
      int64_t token = 0;
      if (handler::ReadStrictInteger(Arg(request, ++i), &token) != 1 ||
          token <= 0) {
        break;
      }
      options->token = static_cast<uint64_t>(token);
      continue;
    }
    context.reply.Set(reply::kParameterNotExpected);
    return 0;
  }
  if (timed && !Present(options->duration)) {
    context.reply.Set(reply::kParameterNotExpected);
    return 0;
  }
  return 1;
}

// The grant's reply: its token with FENCE, else +OK.
void SetGranted(CommandContext& context, const LockOptions& options,
                uint64_t token) {
  if (options.fence) {
    context.reply.SetInteger(static_cast<int64_t>(token));
  } else {
    context.reply.Set(reply::kOk);
  }
}

// In a group, a LOCK whose owner already holds the key: the retry of a
// grant whose answer was lost (a failover between commit and reply). It is
// answered as that grant, with its token, and a duration given renews the
// lock from now. True when answered.
bool AnsweredAsHeld(CommandContext& context, KvStore* store, const char* key,
                    const LockOptions& options, int64_t expireAt,
                    int64_t now) {
  if (!context.services().settings->replicated) return false;
  const uint64_t token = store->LockToken(context.selectedDb, key);
  // A SET value is no grant of anyone's.
  if (token == 0) return false;
  handler::ValueCopy owner;
  int64_t currentExpiry = 0;
  if (handler::ReadEntry(context, store, context.selectedDb, key,
                         handler::LiveAt(context.logWrites, now), &owner,
                         &currentExpiry) != 1 ||
      owner.bytes != std::string_view(handler::Bytes(options.owner),
                                      static_cast<size_t>(
                                          options.owner->length()))) {
    return false;
  }
  if (options.duration != nullptr &&
      store->SetExpire(context.selectedDb, key, expireAt, now) == 1) {
    context.LogExpiry(key, expireAt, false);
  }
  SetGranted(context, options, token);
  return true;
}

// A LOCK that found its key held (or promised to the first waiter): waits
// in line when it may, else answers nil.
void HeldOrWait(CommandContext& context, KvStore* store, const char* key,
                const LockOptions& options, int64_t now) {
  LockWait& wait = context.lockWait;
  LockWaiters* lines = context.services().lockWaiters;
  const bool mayWait = options.waitMs >= 0 && wait.mayWait &&
                       wait.waiter != nullptr && lines != nullptr &&
                       context.logWrites == 1;
  if (!mayWait) {
    context.reply.Set(context.NilReply());
    return;
  }
  if (!wait.waiter->inLine()) {
    // A wait too long to have an end in 64 bits has none.
    const bool endless =
        options.waitMs == 0 || options.waitMs > INT64_MAX - now;
    wait.deadline = endless ? 0 : now + options.waitMs;
  }
  if (wait.deadline != 0 && now >= wait.deadline) {
    wait.waiter->Leave();
    lines->waitTimeouts.fetch_add(1, std::memory_order_relaxed);
    context.reply.Set(context.NilReply());
    return;
  }
  // Joined while the shard is held: no release slips in between.
  lines->Join(wait.waiter, context.selectedDb, key);
  wait.parked = true;
  int64_t wakeAt = wait.deadline != 0 ? wait.deadline : -1;
  // The first waiter also tries when the lock expires: the millisecond
  // after its expiry, when the row is no longer live.
  const std::string_view name(key, std::strlen(key));
  if (lines->MayTake(wait.waiter, context.selectedDb, name)) {
    int64_t remaining = 0;
    int hasExpiry = 0;
    const int live =
        store->GetTtl(context.selectedDb, key, &remaining, &hasExpiry, now);
    // A lock without expiry waits for its release; a key no longer live
    // (free for the first waiter after all) is tried again at once.
    const int64_t retryAt = live != 1        ? now
                            : hasExpiry == 1 ? now + remaining + 1
                                             : -1;
    if (retryAt >= 0 && (wakeAt < 0 || retryAt < wakeAt)) wakeAt = retryAt;
  }
  wait.waiter->SetRetryAt(wakeAt);
}

}  // namespace

void HandleLock(CommandContext& context, const RespArray& request,
                const char* key) {
  LockOptions options;
  if (ReadLockOptions(context, request, &options) != 1) return;
  const int64_t now = NowMs();
  int64_t expireAt = 0;
  if (options.duration != nullptr) {
    // A duration of zero or less is stored: the lock is due at once.
    const handler::TimeRule rule = handler::RuleFor(context.logWrites);
    int64_t ms = 0;
    if (handler::ReadMs(options.duration, options.inSeconds, rule, &ms) != 1 ||
        handler::ExpiryAfter(now, ms, rule, &expireAt) != 1) {
      context.reply.Set(reply::kInvalidExpire);
      return;
    }
  }

  const handler::LeasedStore store(context, key);
  if (!store) return;
  LockWait& wait = context.lockWait;
  LockWaiters* lines = context.services().lockWaiters;
  // While others wait in line, the lock is the first one's to take. In a
  // group the lines only wake: which request is granted is the group's
  // order, the same on every node.
  const bool mayTake = lines == nullptr ||
                       context.services().settings->replicated ||
                       lines->MayTake(wait.waiter, context.selectedDb,
                                      std::string_view(key, std::strlen(key)));
  uint64_t token = options.token;
  bool tookOver = false;
  // One statement decides and inserts, or takes over an expired lock, so two
  // racing clients never both win.
  const int taken = mayTake ? store->GrantLock(context.selectedDb, key,
                                               options.owner->length(),
                                               handler::Bytes(options.owner),
                                               expireAt, &token, &tookOver, now)
                            : 0;
  if (taken > 0) {
    // The next in line learns of the new holder's expiry if it needs to.
    if (wait.waiter != nullptr) wait.waiter->LeaveGranted(expireAt);
    // A replayed grant was counted when it was made.
    if (lines != nullptr && context.logWrites == 1) {
      lines->grants.fetch_add(1, std::memory_order_relaxed);
      if (tookOver) lines->takeOvers.fetch_add(1, std::memory_order_relaxed);
    }
    SetGranted(context, options, token);
    // The grant with its token, then the absolute expiry, as SET does: a
    // replay neither revives an expired lock nor keeps it from its next
    // owner, and grants the same token.
    context.LogGrant(
        key,
        std::string_view(handler::Bytes(options.owner),
                         static_cast<size_t>(options.owner->length())),
        token);
    if (expireAt > 0) context.LogExpiry(key, expireAt, false);
  } else if (taken == 0) {
    if (AnsweredAsHeld(context, store.get(), key, options, expireAt, now)) {
      return;
    }
    HeldOrWait(context, store.get(), key, options, now);
  } else {
    context.reply.Set(reply::kSetFailed);
  }
}

void HandleLockInfo(CommandContext& context, const RespArray& /*request*/,
                    const char* key) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  const int64_t now = NowMs();
  handler::ValueCopy owner;
  int64_t expireAt = 0;
  const int found =
      handler::ReadEntry(context, store.get(), context.selectedDb, key,
                         handler::LiveAt(context.logWrites, now), &owner,
                         &expireAt);
  if (found < 0) return;
  if (found == 0) {
    context.reply.Set(context.NilReply());
    return;
  }
  LockWaiters* lines = context.services().lockWaiters;
  const int64_t waiters =
      lines != nullptr
          ? lines->CountFor(context.selectedDb,
                            std::string_view(key, std::strlen(key)))
          : 0;
  RespWriter out(context.client.protocol, &context.reply.EmptyText());
  out.Array(4);
  out.Bulk(owner.bytes);
  out.Integer(
      static_cast<int64_t>(store->LockToken(context.selectedDb, key)));
  out.Integer(expireAt == 0 ? -1 : std::max<int64_t>(0, expireAt - now));
  out.Integer(waiters);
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
