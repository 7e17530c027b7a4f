// SET, SETNX and GET.
#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

namespace brindled {

using handler::Arg;
using handler::Bytes;
using handler::IsWord;
using handler::Present;

namespace {

// The options of one SET, once read.
struct SetOptions {
  int mode = Upsert;
  int64_t expireAt = 0;
  int64_t now = 0;
};

// Reads words 3 to 5 of SET key value [options], times by rule. 1 when
// they are valid; otherwise 0 with the error reply set.
int ReadSetOptions(const RespArray& request, handler::TimeRule rule,
                   SetOptions* options, CommandReply& answer) {
  const int count = request.Count();
  const RespBulkString* flag = nullptr;
  const RespBulkString* option = nullptr;
  const RespBulkString* time = nullptr;
  if (count == 4) {
    flag = Arg(request, 3);
  } else if (count == 5) {
    option = Arg(request, 3);
    time = Arg(request, 4);
  } else if (count == 6) {
    const RespBulkString* third = Arg(request, 3);
    if (IsWord(third, "NX") || IsWord(third, "XX")) {
      flag = third;
      option = Arg(request, 4);
      time = Arg(request, 5);
    } else {
      option = third;
      time = Arg(request, 4);
      flag = Arg(request, 5);
    }
  }

  if (flag != nullptr) {
    if (IsWord(flag, "NX")) {
      options->mode = InsertOnly;
    } else if (IsWord(flag, "XX")) {
      options->mode = UpdateOnly;
    } else {
      answer.Set(reply::kParameterNotExpected);
      return 0;
    }
  }
  if (option == nullptr) return 1;
  if (!Present(option) || !Present(time)) {
    answer.Set(reply::kParameterNotExpected);
    return 0;
  }

  options->now = NowMs();
  // The length rule on absolute times holds only for the five-word form.
  const bool checkLength = count == 5;
  int64_t ms = 0;
  int read = 0;
  if (IsWord(option, "EX") || IsWord(option, "PX")) {
    const int inSeconds = IsWord(option, "EX") ? 1 : 0;
    read = handler::ReadMs(time, inSeconds, rule, &ms) == 1 &&
                   handler::ExpiryAfter(options->now, ms, rule,
                                        &options->expireAt) == 1
               ? 1
               : 0;
  } else if (IsWord(option, "EXAT") || IsWord(option, "PXAT")) {
    const int inSeconds = IsWord(option, "EXAT") ? 1 : 0;
    if (checkLength && time->length() != (inSeconds == 1 ? 10 : 13)) {
      answer.Set(reply::kInvalidExpire);
      return 0;
    }
    read = handler::ReadMs(time, inSeconds, rule, &options->expireAt);
  } else {
    answer.Set(reply::kParameterNotExpected);
    return 0;
  }
  if (read != 1) {
    answer.Set(reply::kInvalidExpire);
    return 0;
  }
  return 1;
}

// SET's GET and KEEPTTL options came later. A request that names either
// as an option (not as the time after EX and the like) is read by the
// rules of the common RESP servers, replies included; any other keeps the
// reading above and its replies.
bool NamesLaterOption(const RespArray& request) {
  for (int i = 3; i < request.Count(); ++i) {
    const RespBulkString* word = Arg(request, i);
    if (IsWord(word, "GET") || IsWord(word, "KEEPTTL")) return true;
    if (IsWord(word, "EX") || IsWord(word, "PX") || IsWord(word, "EXAT") ||
        IsWord(word, "PXAT")) {
      ++i;
    }
  }
  return false;
}

// The options of a SET read by those rules.
struct LaterSetOptions {
  int mode = Upsert;
  bool get = false;
  bool keepTtl = false;
  int64_t expireAt = 0;
};

// 1 for EX, 2 PX, 3 EXAT, 4 PXAT, else 0.
int ExpiryWordOf(const RespBulkString* word) {
  if (IsWord(word, "EX")) return 1;
  if (IsWord(word, "PX")) return 2;
  if (IsWord(word, "EXAT")) return 3;
  if (IsWord(word, "PXAT")) return 4;
  return 0;
}

// Reads words 3 on: NX or XX, GET, KEEPTTL or one expiry, each as often as
// wished (the last time counts); the words first, then the time. 1 when
// they are valid; otherwise 0 with the error reply set.
int ReadLaterSetOptions(const RespArray& request, int64_t now,
                        handler::TimeRule rule, LaterSetOptions* options,
                        CommandReply& answer) {
  if (handler::AnyNil(request, 3)) {
    answer.Set(reply::kParameterNotExpected);
    return 0;
  }
  const int count = request.Count();
  int expiry = 0;
  const RespBulkString* time = nullptr;
  for (int i = 3; i < count; ++i) {
    const RespBulkString* word = Arg(request, i);
    const int kind = ExpiryWordOf(word);
    bool valid = true;
    if (IsWord(word, "NX")) {
      valid = options->mode != UpdateOnly;
      options->mode = InsertOnly;
    } else if (IsWord(word, "XX")) {
      valid = options->mode != InsertOnly;
      options->mode = UpdateOnly;
    } else if (IsWord(word, "GET")) {
      options->get = true;
    } else if (IsWord(word, "KEEPTTL")) {
      valid = expiry == 0;
      options->keepTtl = true;
    } else if (kind != 0) {
      valid =
          !options->keepTtl && (expiry == 0 || expiry == kind) && i + 1 < count;
      expiry = kind;
      time = Arg(request, ++i);
    } else {
      valid = false;
    }
    if (!valid) {
      answer.Set(reply::kOptionSyntax);
      return 0;
    }
  }
  if (expiry == 0) return 1;
  const int relative = expiry == 1 || expiry == 2;
  const int inSeconds = expiry == 1 || expiry == 3 ? 1 : 0;
  const handler::ExpiryRead read = handler::ReadStrictExpiry(
      time, inSeconds, relative == 1 ? now : 0, 1, rule, &options->expireAt);
  if (read == handler::ExpiryRead::kNotInteger) {
    answer.Set(reply::kNotInteger);
    return 0;
  }
  if (read == handler::ExpiryRead::kInvalid) {
    handler::SetInvalidExpire(answer, "set");
    return 0;
  }
  return 1;
}

// SET with GET or KEEPTTL. GET answers the old value (nil for none), also
// when NX or XX leaves the key as it was. The change is logged as a plain
// SET and the PEXPIREAT of its expiry, or as a DEL when its time was due:
// the request itself would replay KEEPTTL, NX and XX against the row as the
// replay holds it, which may be one whose time passed before the client's
// request met no row.
void SetWithLaterOptions(CommandContext& context, const RespArray& request,
                         const char* key) {
  const int64_t now = NowMs();
  LaterSetOptions options;
  if (ReadLaterSetOptions(request, now, handler::RuleFor(context.logWrites),
                          &options, context.reply) != 1) {
    return;
  }
  const RespBulkString* value = Arg(request, 2);
  const handler::LeasedStore store(context, key);
  if (!store) return;
  const int64_t liveAt = options.mode == InsertOnly
                             ? now
                             : handler::LiveAt(context.logWrites, now);
  int length = 0;
  int64_t oldExpireAt = 0;
  const int found =
      store->GetEntry(context.selectedDb, key, &length,
                      options.get ? handler::BulkReplySink : nullptr,
                      &context.reply, &oldExpireAt, liveAt);
  if (found < 0) {
    context.reply.Set(reply::kAccessDb);
    return;
  }
  // Once the write is done: with GET the old value already stands in the
  // reply when there was one.
  const auto answerDone = [&] {
    if (!options.get) {
      context.reply.Set(reply::kOk);
    } else if (found == 0) {
      context.reply.Set(context.NilReply());
    }
  };
  if ((options.mode == InsertOnly && found == 1) ||
      (options.mode == UpdateOnly && found == 0)) {
    if (!options.get || found == 0) context.reply.Set(context.NilReply());
    return;
  }
  const int64_t expireAt =
      options.keepTtl ? (found == 1 ? oldExpireAt : 0) : options.expireAt;
  if (!options.keepTtl && expireAt > 0 && expireAt <= now) {
    // Due at once: the write removes the key.
    if (found == 1) {
      if (store->Delete(context.selectedDb, key, liveAt) < 0) {
        context.reply.Set(reply::kAccessDb);
        return;
      }
      handler::LogDel(context, key);
    }
    answerDone();
    return;
  }
  if (store->Put(context.selectedDb, key, value->length(), Bytes(value),
                 expireAt, Upsert) <= 0) {
    context.reply.Set(reply::kSetFailed);
    return;
  }
  answerDone();
  handler::LogSet(context, key, value->view(), 0);
  if (expireAt > 0) context.LogExpiry(key, expireAt);
}

}  // namespace

void HandleSet(CommandContext& context, const RespArray& request,
               const char* key) {
  const RespBulkString* value = Arg(request, 2);
  if (!Present(value)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  if (NamesLaterOption(request)) {
    SetWithLaterOptions(context, request, key);
    return;
  }
  // The forms before GET and KEEPTTL took at most six elements.
  if (request.Count() > 6) {
    context.reply.Set(reply::kWrongArgs);
    return;
  }
  SetOptions options;
  if (ReadSetOptions(request, handler::RuleFor(context.logWrites), &options,
                     context.reply) != 1) {
    return;
  }

  const handler::LeasedStore store(context, key);
  if (!store) return;
  // NX takes an expired row on the replay too: the row it met was absent or
  // expired when the record was made, so it is by now.
  const int64_t now = NowMs();
  const int64_t liveAt = options.mode == InsertOnly
                             ? now
                             : handler::LiveAt(context.logWrites, now);
  const int64_t expireAt = options.expireAt;
  if (expireAt == 0 || expireAt > options.now) {
    const int written =
        store->Put(context.selectedDb, key, value->length(), Bytes(value),
                   expireAt, options.mode, liveAt);
    if (written > 0) {
      context.reply.Set(reply::kOk);
      context.LogRequest(request);
      if (expireAt > 0) context.LogExpiry(key, expireAt);
    } else if (written == 0 && options.mode != Upsert) {
      context.reply.Set(context.NilReply());
    } else {
      context.reply.Set(reply::kSetFailed);
    }
    return;
  }

  // An expiry already due: the write takes effect as an immediate removal
  // of a live row, and leaves no row either way.
  if (options.mode == InsertOnly) {
    context.reply.Set(store->Exists(context.selectedDb, key, liveAt) == 1
                          ? context.NilReply()
                          : reply::kOk);
    return;
  }
  const int deleted = store->Delete(context.selectedDb, key, liveAt);
  if (deleted == 1) {
    context.reply.Set(reply::kOk);
    context.LogRequest(request);
    if (expireAt > 0) context.LogExpiry(key, expireAt);
  } else if (deleted == 0) {
    context.reply.Set(options.mode == UpdateOnly ? context.NilReply()
                                                 : reply::kOk);
  } else {
    context.reply.Set(reply::kAccessDb);
  }
}

void HandleSetNx(CommandContext& context, const RespArray& request,
                 const char* key) {
  const RespBulkString* value = Arg(request, 2);
  if (!Present(value)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const handler::LeasedStore store(context, key);
  if (!store) return;
  const int written = store->Put(context.selectedDb, key, value->length(),
                                 Bytes(value), 0, InsertOnly);
  if (written > 0) {
    context.reply.Set(reply::kOk);
    context.LogRequest(request);
  } else if (written == 0) {
    context.reply.Set(context.NilReply());
  } else {
    context.reply.Set(reply::kSetFailed);
  }
}

void HandleGet(CommandContext& context, const RespArray&, const char* key) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  int valueLength = 0;
  // The value goes straight into the reply's buffer.
  if (store->Get(context.selectedDb, key, &valueLength, handler::BulkReplySink,
                 &context.reply) != 1) {
    context.reply.Set(context.NilReply());
  }
}

}  // namespace brindled
