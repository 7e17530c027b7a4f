// SET, SETNX and GET.
#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "base/clock.h"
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

// Reads words 3 to 5 of SET key value [options]. 1 when they are valid;
// otherwise 0 with the error reply set.
int ReadSetOptions(const RespArray& request, SetOptions* options,
                   std::string& replyText) {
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
      replyText = reply::kParameterNotExpected;
      return 0;
    }
  }
  if (option == nullptr) return 1;
  if (!Present(option) || !Present(time)) {
    replyText = reply::kParameterNotExpected;
    return 0;
  }

  options->now = NowMs();
  const int64_t t = handler::Number(time);
  // The length rule on absolute times holds only for the five-word form.
  const bool checkLength = count == 5;
  if (IsWord(option, "EX")) {
    options->expireAt = handler::ExpiryFrom(options->now, t, 1);
  } else if (IsWord(option, "PX")) {
    options->expireAt = handler::ExpiryFrom(options->now, t, 0);
  } else if (IsWord(option, "EXAT")) {
    if (checkLength && time->length() != 10) {
      replyText = reply::kInvalidExpire;
      return 0;
    }
    options->expireAt = handler::WrappingMul(t, 1000);
  } else if (IsWord(option, "PXAT")) {
    if (checkLength && time->length() != 13) {
      replyText = reply::kInvalidExpire;
      return 0;
    }
    options->expireAt = t;
  } else {
    replyText = reply::kParameterNotExpected;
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
    replyText_ = reply::kParameterNotExpected;
    return;
  }
  SetOptions options;
  if (ReadSetOptions(request, &options, replyText_) != 1) return;

  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  const int64_t expireAt = options.expireAt;
  if (expireAt == 0 || expireAt > options.now) {
    const int written = store->Put(selectedDb, key, value->length(),
                                   Bytes(value), expireAt, options.mode);
    if (written > 0) {
      replyText_ = reply::kOk;
      LogRequest(request);
      if (expireAt > 0) LogExpiry(key, expireAt);
    } else if (written == 0 && options.mode != Upsert) {
      replyText_ = reply::kNil;
    } else {
      replyText_ = reply::kSetFailed;
    }
    return;
  }

  // An expiry already due: the write takes effect as an immediate removal.
  if (store->Exists(selectedDb, key) == 1) {
    if (options.mode == InsertOnly) {
      replyText_ = reply::kNil;
    } else if (store->Delete(selectedDb, key) == 1) {
      replyText_ = reply::kOk;
      LogRequest(request);
      if (expireAt > 0) LogExpiry(key, expireAt);
    } else {
      replyText_ = reply::kAccessDb;
    }
  } else {
    replyText_ = options.mode == UpdateOnly ? reply::kNil : reply::kOk;
  }
}

void CommandExecutor::DoSetNx(const RespArray& request, const char* key) {
  const RespBulkString* value = Arg(request, 2);
  if (!Present(value)) {
    replyText_ = reply::kParameterNotExpected;
    return;
  }
  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  const int written =
      store->Put(selectedDb, key, value->length(), Bytes(value), 0, InsertOnly);
  if (written > 0) {
    replyText_ = reply::kOk;
    LogRequest(request);
  } else if (written == 0) {
    replyText_ = reply::kNil;
  } else {
    replyText_ = reply::kSetFailed;
  }
}

void CommandExecutor::DoGet(const char* key) {
  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  int valueLength = 0;
  if (store->Get(selectedDb, key, &valueLength, BulkReplySink, this) != 1) {
    replyInBuffer_ = false;
    replyText_ = reply::kNil;
  }
}
