// SET, SETNX and GET.
#include "base/clock.h"
#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "store/store_lease.h"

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

// Sink of GET: the value goes straight into the executor's reply buffer.
void BulkReplySink(void* context, const char* bytes, int length) {
  static_cast<CommandExecutor*>(context)->SetBulkReply(bytes, length);
}

}  // namespace

void CommandExecutor::DoSet(const RespArray& request, const char* key) {
  const RespBulkString* value = Arg(request, 2);
  if (!Present(value)) {
    context_.reply.Set(reply::kParameterNotExpected);
    return;
  }
  SetOptions options;
  if (ReadSetOptions(request, handler::RuleFor(logWrites), &options,
                     context_.reply) != 1) {
    return;
  }

  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  // NX takes an expired row on the replay too: the row it met was absent or
  // expired when the record was made, so it is by now.
  const int64_t now = NowMs();
  const int64_t liveAt =
      options.mode == InsertOnly ? now : handler::LiveAt(logWrites, now);
  const int64_t expireAt = options.expireAt;
  if (expireAt == 0 || expireAt > options.now) {
    const int written =
        store->Put(selectedDb, key, value->length(), Bytes(value), expireAt,
                   options.mode, liveAt);
    if (written > 0) {
      context_.reply.Set(reply::kOk);
      LogRequest(request);
      if (expireAt > 0) LogExpiry(key, expireAt);
    } else if (written == 0 && options.mode != Upsert) {
      context_.reply.Set(context_.NilReply());
    } else {
      context_.reply.Set(reply::kSetFailed);
    }
    return;
  }

  // An expiry already due: the write takes effect as an immediate removal
  // of a live row, and leaves no row either way.
  if (options.mode == InsertOnly) {
    context_.reply.Set(store->Exists(selectedDb, key, liveAt) == 1
                           ? context_.NilReply()
                           : reply::kOk);
    return;
  }
  const int deleted = store->Delete(selectedDb, key, liveAt);
  if (deleted == 1) {
    context_.reply.Set(reply::kOk);
    LogRequest(request);
    if (expireAt > 0) LogExpiry(key, expireAt);
  } else if (deleted == 0) {
    context_.reply.Set(options.mode == UpdateOnly ? context_.NilReply()
                                                  : reply::kOk);
  } else {
    context_.reply.Set(reply::kAccessDb);
  }
}

void CommandExecutor::DoSetNx(const RespArray& request, const char* key) {
  const RespBulkString* value = Arg(request, 2);
  if (!Present(value)) {
    context_.reply.Set(reply::kParameterNotExpected);
    return;
  }
  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  const int written =
      store->Put(selectedDb, key, value->length(), Bytes(value), 0, InsertOnly);
  if (written > 0) {
    context_.reply.Set(reply::kOk);
    LogRequest(request);
  } else if (written == 0) {
    context_.reply.Set(context_.NilReply());
  } else {
    context_.reply.Set(reply::kSetFailed);
  }
}

void CommandExecutor::DoGet(const char* key) {
  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  int valueLength = 0;
  if (store->Get(selectedDb, key, &valueLength, BulkReplySink, this) != 1) {
    context_.reply.Set(context_.NilReply());
  }
}
