// SETEX, PSETEX, GETSET, GETDEL, GETEX, APPEND, STRLEN, GETRANGE and
// SETRANGE: the plain string commands beside SET and GET. Each reads and
// changes its key under one hold of the key's shard.
#include <cstring>
#include <new>
#include <string>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

namespace brindled {

using handler::Arg;
using handler::Bytes;

namespace {

// The moment rows are judged live at for the context's executor.
int64_t LiveNow(const CommandContext& context) {
  return handler::LiveAt(context.logWrites, NowMs());
}

// Leaves the reply of a time ReadStrictExpiry refused; command names it.
void ReplyBadTime(CommandContext& context, handler::ExpiryRead read,
                  std::string_view command) {
  if (read == handler::ExpiryRead::kNotInteger) {
    context.reply.Set(reply::kNotInteger);
  } else {
    handler::SetInvalidExpire(context.reply, command);
  }
}

// SETEX and PSETEX: key time value.
void SetWithExpiry(CommandContext& context, const RespArray& request,
                   const char* key, int inSeconds, std::string_view command) {
  if (handler::AnyNil(request, 2)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  int64_t expireAt = 0;
  const handler::ExpiryRead read =
      handler::ReadStrictExpiry(Arg(request, 2), inSeconds, NowMs(), 1,
                                handler::RuleFor(context.logWrites), &expireAt);
  if (read != handler::ExpiryRead::kRead) {
    ReplyBadTime(context, read, command);
    return;
  }
  const RespBulkString* value = Arg(request, 3);
  const handler::LeasedStore store(context, key);
  if (!store) return;
  if (store->Put(context.selectedDb, key, value->length(), Bytes(value),
                 expireAt, Upsert) <= 0) {
    context.reply.Set(reply::kSetFailed);
    return;
  }
  context.reply.Set(reply::kOk);
  // As SET EX: the replay's own time is put right by the absolute one.
  context.LogRequest(request);
  context.LogExpiry(key, expireAt);
}

// Makes room for size bytes in value before it grows to them: a value the
// memory cannot hold is refused and nothing changes. 1 done; 0 with the
// reply set.
int Grow(CommandContext& context, std::string* value, size_t size) {
  try {
    value->reserve(size);
  } catch (const std::bad_alloc&) {
    context.reply.Set(reply::kSetFailed);
    return 0;
  }
  return 1;
}

// GETEX's option, once its words are read.
enum class GetExOption { kNone, kEx, kPx, kExAt, kPxAt, kPersist };

GetExOption OptionOf(const RespBulkString* word) {
  if (handler::IsWord(word, "EX")) return GetExOption::kEx;
  if (handler::IsWord(word, "PX")) return GetExOption::kPx;
  if (handler::IsWord(word, "EXAT")) return GetExOption::kExAt;
  if (handler::IsWord(word, "PXAT")) return GetExOption::kPxAt;
  if (handler::IsWord(word, "PERSIST")) return GetExOption::kPersist;
  return GetExOption::kNone;
}

// Reads GETEX's words after the key: one option, given again as often as
// wished (the last time counts). 1 read; 0 with the reply set.
int ReadGetExOption(CommandContext& context, const RespArray& request,
                    GetExOption* option, const RespBulkString** time) {
  const int count = request.Count();
  for (int i = 2; i < count; ++i) {
    const GetExOption word = OptionOf(Arg(request, i));
    const bool takesTime = word != GetExOption::kPersist;
    if (word == GetExOption::kNone ||
        (*option != GetExOption::kNone && *option != word) ||
        (takesTime && i + 1 >= count)) {
      context.reply.Set(reply::kOptionSyntax);
      return 0;
    }
    *option = word;
    if (takesTime) *time = Arg(request, ++i);
  }
  return 1;
}

// The bytes [start, end] of a value that GETRANGE reads, indexes from the
// end when negative, as its reply.
struct RangeSink {
  CommandReply* reply;
  int64_t start;
  int64_t end;
};

void RangeReplySink(void* context, const char* bytes, int length) {
  const auto* range = static_cast<const RangeSink*>(context);
  int64_t start = range->start;
  int64_t end = range->end;
  if (start < 0) start += length;
  if (end < 0) end += length;
  if (start < 0) start = 0;
  if (end < 0) end = 0;
  if (end >= length) end = int64_t{length} - 1;
  if (length == 0 || start > end) {
    range->reply->Set(reply::kEmptyBulk);
    return;
  }
  range->reply->SetBulk(bytes + start, end - start + 1);
}

}  // namespace

void HandleSetEx(CommandContext& context, const RespArray& request,
                 const char* key) {
  SetWithExpiry(context, request, key, 1, "setex");
}

void HandlePsetEx(CommandContext& context, const RespArray& request,
                  const char* key) {
  SetWithExpiry(context, request, key, 0, "psetex");
}

void HandleGetSet(CommandContext& context, const RespArray& request,
                  const char* key) {
  const RespBulkString* value = Arg(request, 2);
  if (handler::AnyNil(request, 2)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const handler::LeasedStore store(context, key);
  if (!store) return;
  int length = 0;
  const int found =
      store->GetEntry(context.selectedDb, key, &length, handler::BulkReplySink,
                      &context.reply, nullptr, LiveNow(context));
  if (found < 0) {
    context.reply.Set(reply::kAccessDb);
    return;
  }
  if (store->Put(context.selectedDb, key, value->length(), Bytes(value), 0,
                 Upsert) <= 0) {
    context.reply.Set(reply::kSetFailed);
    return;
  }
  if (found == 0) context.reply.Set(context.NilReply());
  // A plain replacement: it replays the same whatever row it meets.
  context.LogRequest(request);
}

void HandleGetDel(CommandContext& context, const RespArray&, const char* key) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  const int64_t liveAt = LiveNow(context);
  int length = 0;
  const int found =
      store->GetEntry(context.selectedDb, key, &length, handler::BulkReplySink,
                      &context.reply, nullptr, liveAt);
  if (found == 0) {
    context.reply.Set(context.NilReply());
    return;
  }
  if (found < 0 || store->Delete(context.selectedDb, key, liveAt) < 0) {
    context.reply.Set(reply::kAccessDb);
    return;
  }
  handler::LogDel(context, key);
}

void HandleGetEx(CommandContext& context, const RespArray& request,
                 const char* key) {
  if (handler::AnyNil(request, 2)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  GetExOption option = GetExOption::kNone;
  const RespBulkString* time = nullptr;
  if (ReadGetExOption(context, request, &option, &time) != 1) return;

  const handler::LeasedStore store(context, key);
  if (!store) return;
  const int64_t now = NowMs();
  const int64_t liveAt = handler::LiveAt(context.logWrites, now);
  int length = 0;
  int64_t expireAt = 0;
  const int found =
      store->GetEntry(context.selectedDb, key, &length, handler::BulkReplySink,
                      &context.reply, &expireAt, liveAt);
  if (found == 0) {
    // A missing key answers nil before its time is read.
    context.reply.Set(context.NilReply());
    return;
  }
  if (found < 0) {
    context.reply.Set(reply::kAccessDb);
    return;
  }
  if (option == GetExOption::kNone) return;
  if (option == GetExOption::kPersist) {
    if (expireAt != 0 &&
        store->SetExpire(context.selectedDb, key, 0, liveAt) == 1) {
      RespArray record;
      record.AddBulk("PERSIST");
      record.AddBulk(key);
      context.LogRequest(record);
    }
    return;
  }
  const bool relative =
      option == GetExOption::kEx || option == GetExOption::kPx;
  const int inSeconds =
      option == GetExOption::kEx || option == GetExOption::kExAt ? 1 : 0;
  int64_t newExpireAt = 0;
  const handler::ExpiryRead read = handler::ReadStrictExpiry(
      time, inSeconds, relative ? now : 0, 1,
      handler::RuleFor(context.logWrites), &newExpireAt);
  if (read != handler::ExpiryRead::kRead) {
    ReplyBadTime(context, read, "getex");
    return;
  }
  // A time already due removes the key; the client still gets the value.
  if (newExpireAt <= now) {
    if (store->Delete(context.selectedDb, key, liveAt) == 1) {
      handler::LogDel(context, key);
    }
    return;
  }
  if (store->SetExpire(context.selectedDb, key, newExpireAt, liveAt) == 1) {
    context.LogExpiry(key, newExpireAt);
  }
}

void HandleAppend(CommandContext& context, const RespArray& request,
                  const char* key) {
  if (handler::AnyNil(request, 2)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const RespBulkString* tail = Arg(request, 2);
  const handler::LeasedStore store(context, key);
  if (!store) return;
  int length = 0;
  int64_t expireAt = 0;
  // The length first: a value that would grow too long is not copied.
  const int found =
      handler::ReadLength(context, store.get(), context.selectedDb, key,
                          LiveNow(context), &length, &expireAt);
  if (found < 0) return;
  const int64_t total = int64_t{found == 1 ? length : 0} + tail->length();
  if (total > handler::kMaxValueLength) {
    context.reply.Set(reply::kStringTooLong);
    return;
  }
  // Nothing to add to a live value: nothing changes, nothing is logged.
  if (found == 1 && tail->length() == 0) {
    context.reply.SetInteger(total);
    return;
  }
  handler::ValueCopy copy;
  if (found == 1 &&
      handler::ReadEntry(context, store.get(), context.selectedDb, key,
                         LiveNow(context), &copy, nullptr) != 1) {
    return;
  }
  std::string& value = copy.bytes;
  if (Grow(context, &value, static_cast<size_t>(total)) != 1) return;
  value.append(Bytes(tail), static_cast<size_t>(tail->length()));
  if (store->Put(context.selectedDb, key, static_cast<int>(value.size()),
                 value.data(), found == 1 ? expireAt : 0, Upsert) <= 0) {
    context.reply.Set(reply::kSetFailed);
    return;
  }
  context.reply.SetInteger(total);
  if (found == 1) {
    context.LogRequest(request);
  } else {
    handler::LogSet(context, key, tail->view(), 0);
  }
}

void HandleStrlen(CommandContext& context, const RespArray&, const char* key) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  int length = 0;
  const int found =
      handler::ReadLength(context, store.get(), context.selectedDb, key,
                          LiveNow(context), &length, nullptr);
  if (found < 0) return;
  context.reply.SetInteger(found == 1 ? length : 0);
}

void HandleGetRange(CommandContext& context, const RespArray& request,
                    const char* key) {
  if (handler::AnyNil(request, 2)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  RangeSink range{&context.reply, 0, 0};
  if (handler::ReadStrictInteger(Arg(request, 2), &range.start) != 1 ||
      handler::ReadStrictInteger(Arg(request, 3), &range.end) != 1) {
    context.reply.Set(reply::kNotInteger);
    return;
  }
  const handler::LeasedStore store(context, key);
  if (!store) return;
  int length = 0;
  const int found =
      store->GetEntry(context.selectedDb, key, &length, RangeReplySink, &range,
                      nullptr, LiveNow(context));
  if (found == 0) {
    context.reply.Set(reply::kEmptyBulk);
  } else if (found < 0) {
    context.reply.Set(reply::kAccessDb);
  }
}

void HandleSetRange(CommandContext& context, const RespArray& request,
                    const char* key) {
  if (handler::AnyNil(request, 2)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  int64_t offset = 0;
  if (handler::ReadStrictInteger(Arg(request, 2), &offset) != 1) {
    context.reply.Set(reply::kNotInteger);
    return;
  }
  if (offset < 0) {
    context.reply.Set(reply::kOffsetOutOfRange);
    return;
  }
  const RespBulkString* patch = Arg(request, 3);
  const handler::LeasedStore store(context, key);
  if (!store) return;
  int length = 0;
  int64_t expireAt = 0;
  const int found =
      handler::ReadLength(context, store.get(), context.selectedDb, key,
                          LiveNow(context), &length, &expireAt);
  if (found < 0) return;
  // Nothing to write: the value, or its absence, stays as it is.
  if (patch->length() == 0) {
    context.reply.SetInteger(found == 1 ? length : 0);
    return;
  }
  if (offset > handler::kMaxValueLength - patch->length()) {
    context.reply.Set(reply::kStringTooLong);
    return;
  }
  handler::ValueCopy copy;
  if (found == 1 &&
      handler::ReadEntry(context, store.get(), context.selectedDb, key,
                         LiveNow(context), &copy, nullptr) != 1) {
    return;
  }
  std::string& value = copy.bytes;
  const size_t at = static_cast<size_t>(offset);
  const size_t patchLength = static_cast<size_t>(patch->length());
  if (value.size() < at + patchLength) {
    if (Grow(context, &value, at + patchLength) != 1) return;
    value.resize(at + patchLength, '\0');
  }
  std::memcpy(value.data() + at, Bytes(patch), patchLength);
  if (store->Put(context.selectedDb, key, static_cast<int>(value.size()),
                 value.data(), found == 1 ? expireAt : 0, Upsert) <= 0) {
    context.reply.Set(reply::kSetFailed);
    return;
  }
  context.reply.SetInteger(static_cast<int64_t>(value.size()));
  // A value made from nothing must not meet on the replay the row whose
  // time had passed: that row goes first. The request itself stays short,
  // however far its offset.
  if (found == 0) handler::LogDel(context, key);
  context.LogRequest(request);
}

}  // namespace brindled
