// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL and PERSIST.
#include <string>
#include <string_view>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

namespace brindled {

using handler::Arg;
using handler::Present;

namespace {

constexpr std::string_view kMissing = ":-2\r\n";
constexpr std::string_view kNoExpiry = ":-1\r\n";

// The expire family's NX, XX, GT and LT came later. A request that names
// none of them after its time is refused for its count, as before.
bool NamesCondition(const RespArray& request) {
  for (int i = 3; i < request.Count(); ++i) {
    const RespBulkString* word = Arg(request, i);
    if (handler::IsWord(word, "NX") || handler::IsWord(word, "XX") ||
        handler::IsWord(word, "GT") || handler::IsWord(word, "LT")) {
      return true;
    }
  }
  return false;
}

// "-ERR Unsupported option <word>", CR and LF of the word as spaces so the
// reply stays one line.
void SetUnsupportedOption(CommandReply& answer, const RespBulkString* word) {
  std::string& text = answer.text();
  text.assign("-ERR Unsupported option ");
  const size_t at = text.size();
  text.append(handler::Bytes(word), static_cast<size_t>(word->length()));
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
  }
  text.append("\r\n");
}

// The expire family with conditions, by the rules of the common RESP
// servers, replies included: the words first, then the time, then the key.
// A key without expiry counts as one that never expires: GT never passes
// for it, LT always. A time already due removes the key, as it does
// without conditions; the change is logged as its absolute time.
void SetExpiryIf(CommandContext& context, const RespArray& request,
                 const char* key, int inSeconds, int absolute,
                 std::string_view command) {
  if (!NamesCondition(request)) {
    context.reply.Set(reply::kWrongArgs);
    return;
  }
  if (handler::AnyNil(request, 2)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  bool nx = false;
  bool xx = false;
  bool gt = false;
  bool lt = false;
  for (int i = 3; i < request.Count(); ++i) {
    const RespBulkString* word = Arg(request, i);
    if (handler::IsWord(word, "NX")) {
      nx = true;
    } else if (handler::IsWord(word, "XX")) {
      xx = true;
    } else if (handler::IsWord(word, "GT")) {
      gt = true;
    } else if (handler::IsWord(word, "LT")) {
      lt = true;
    } else {
      SetUnsupportedOption(context.reply, word);
      return;
    }
  }
  if (nx && (xx || gt || lt)) {
    context.reply.Set(reply::kNxWithOthers);
    return;
  }
  if (gt && lt) {
    context.reply.Set(reply::kGtWithLt);
    return;
  }
  const int64_t now = NowMs();
  int64_t expireAt = 0;
  const handler::ExpiryRead read = handler::ReadStrictExpiry(
      Arg(request, 2), inSeconds, absolute == 1 ? 0 : now, 0,
      handler::RuleFor(context.logWrites), &expireAt);
  if (read == handler::ExpiryRead::kNotInteger) {
    context.reply.Set(reply::kNotInteger);
    return;
  }
  if (read == handler::ExpiryRead::kInvalid) {
    handler::SetInvalidExpire(context.reply, command);
    return;
  }

  const handler::LeasedStore store(context, key);
  if (!store) return;
  const int64_t liveAt = handler::LiveAt(context.logWrites, NowMs());
  int length = 0;
  int64_t current = 0;
  const int found = handler::ReadLength(
      context, store.get(), context.selectedDb, key, liveAt, &length, &current);
  if (found < 0) return;
  const bool passes = found == 1 && (!nx || current == 0) &&
                      (!xx || current != 0) &&
                      (!gt || (current != 0 && expireAt > current)) &&
                      (!lt || current == 0 || expireAt < current);
  if (!passes) {
    context.reply.Set(reply::kZero);
    return;
  }
  // A due time is kept at 1 or later: a record of 0 would mean no expiry.
  const bool due = expireAt <= now;
  const int64_t stored = due && expireAt < 1 ? 1 : expireAt;
  int changed;
  if (!due) {
    changed = store->SetExpire(context.selectedDb, key, stored, liveAt);
  } else if (context.logWrites == 1) {
    changed = store->Delete(context.selectedDb, key, liveAt);
  } else {
    changed = store->SetExpire(context.selectedDb, key, stored,
                               KvStore::kEveryRowLive);
  }
  if (changed == 1) {
    context.reply.Set(reply::kOne);
    context.LogExpiry(key, stored);
  } else {
    context.reply.Set(reply::kZero);
  }
}

// inSeconds: the time is in seconds, else milliseconds; absolute: it is a
// point in time, else a duration. command names it in error replies.
void SetExpiry(CommandContext& context, const RespArray& request,
               const char* key, int inSeconds, int absolute,
               std::string_view command) {
  if (request.Count() > 3) {
    SetExpiryIf(context, request, key, inSeconds, absolute, command);
    return;
  }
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

void ReplyTtl(CommandContext& context, const char* key, int inSeconds) {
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

void HandleExpire(CommandContext& context, const RespArray& request,
                  const char* key) {
  SetExpiry(context, request, key, 1, 0, "expire");
}

void HandlePexpire(CommandContext& context, const RespArray& request,
                   const char* key) {
  SetExpiry(context, request, key, 0, 0, "pexpire");
}

void HandleExpireAt(CommandContext& context, const RespArray& request,
                    const char* key) {
  SetExpiry(context, request, key, 1, 1, "expireat");
}

void HandlePexpireAt(CommandContext& context, const RespArray& request,
                     const char* key) {
  SetExpiry(context, request, key, 0, 1, "pexpireat");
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
