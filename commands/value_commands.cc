// SET, SETNX and GET.
#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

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
                   SetOptions* options, brindled::CommandReply& answer) {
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

// Sink of GET: the value goes straight into the reply's buffer.
void BulkReplySink(void* reply, const char* bytes, int length) {
  static_cast<brindled::CommandReply*>(reply)->SetBulk(bytes, length);
}

}  // namespace

namespace brindled {

void HandleSet(CommandContext& context, const RespArray& request,
               const char* key) {
  const RespBulkString* value = Arg(request, 2);
  if (!Present(value)) {
    context.reply.Set(reply::kParameterNotExpected);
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
  if (store->Get(context.selectedDb, key, &valueLength, BulkReplySink,
                 &context.reply) != 1) {
    context.reply.Set(context.NilReply());
  }
}

}  // namespace brindled
