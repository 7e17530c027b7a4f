// LOCK, UNLOCK, RENEWEX and RENEWPX: a lock is a key whose value is its
// owner's token.
#include <cstring>

#include "base/clock.h"
#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "store/store_lease.h"

using handler::Arg;
using handler::IsWord;
using handler::Present;

namespace {

// Owners compare byte for byte up to their first zero byte, as the stored
// owner is read.
bool SameOwner(const std::string& stored, const RespBulkString* owner) {
  const size_t length =
      strnlen(handler::Bytes(owner), static_cast<size_t>(owner->length()));
  return stored.size() == length &&
         std::memcmp(stored.data(), handler::Bytes(owner), length) == 0;
}

}  // namespace

void CommandExecutor::DoLock(const RespArray& request, const char* key) {
  const int count = request.Count();
  const RespBulkString* owner = Arg(request, 2);
  if (!Present(owner)) {
    context_.reply.Set(reply::kParameterNotExpected);
    return;
  }
  int64_t expireAt = 0;
  if (count == 5) {
    const RespBulkString* option = Arg(request, 3);
    const RespBulkString* duration = Arg(request, 4);
    const bool seconds = IsWord(option, "EX");
    if ((!seconds && !IsWord(option, "PX")) || !Present(duration)) {
      context_.reply.Set(reply::kParameterNotExpected);
      return;
    }
    // A duration of zero or less is stored: the lock is due at once.
    const handler::TimeRule rule = handler::RuleFor(logWrites);
    int64_t ms = 0;
    if (handler::ReadMs(duration, seconds ? 1 : 0, rule, &ms) != 1 ||
        handler::ExpiryAfter(NowMs(), ms, rule, &expireAt) != 1) {
      context_.reply.Set(reply::kInvalidExpire);
      return;
    }
  }

  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  // One statement decides and inserts, or takes over an expired lock, so two
  // racing clients never both win.
  const int taken = store->Put(selectedDb, key, owner->length(),
                               handler::Bytes(owner), expireAt, InsertOnly);
  if (taken > 0) {
    context_.reply.Set(reply::kOk);
    // As SET does: the absolute expiry behind the request, so a replay
    // neither revives an expired lock nor keeps it from its next owner.
    LogRequest(request);
    if (expireAt > 0) LogExpiry(key, expireAt);
  } else if (taken == 0) {
    context_.reply.Set(context_.NilReply());
  } else {
    context_.reply.Set(reply::kSetFailed);
  }
}

void CommandExecutor::DoUnlock(const RespArray& request, const char* key) {
  const RespBulkString* owner = Arg(request, 2);
  if (!Present(owner)) {
    context_.reply.Set(reply::kParameterNotExpected);
    return;
  }
  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  const int64_t liveAt = handler::LiveAt(logWrites, NowMs());
  const int found =
      store->GetText(selectedDb, key, &context_.storedOwner, liveAt);
  if (found < 0) {
    context_.reply.Set(reply::kAccessDb);
  } else if (found == 1 && SameOwner(context_.storedOwner, owner) &&
             store->Delete(selectedDb, key, liveAt) == 1) {
    context_.reply.Set(reply::kOne);
    LogRequest(request);
  } else {
    context_.reply.Set(reply::kZero);
  }
}

void CommandExecutor::DoRenew(const RespArray& request, const char* key,
                              int inSeconds) {
  const RespBulkString* duration = Arg(request, 2);
  const RespBulkString* owner = Arg(request, 3);
  if (!Present(duration) || !Present(owner)) {
    context_.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const int64_t now = NowMs();
  const handler::TimeRule rule = handler::RuleFor(logWrites);
  int64_t ms = 0;
  int64_t expireAt = 0;
  if (handler::ReadMs(duration, inSeconds, rule, &ms) != 1 ||
      handler::ExpiryAfter(now, ms, rule, &expireAt) != 1) {
    context_.reply.Set(reply::kInvalidExpire);
    return;
  }

  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  // Both statements judge the row at one moment: the store lock keeps every
  // other client out between them, so the pair decides as one.
  const int64_t liveAt = handler::LiveAt(logWrites, NowMs());
  const int found =
      store->GetText(selectedDb, key, &context_.storedOwner, liveAt);
  if (found < 0) {
    context_.reply.Set(reply::kAccessDb);
  } else if (found == 1 && SameOwner(context_.storedOwner, owner) &&
             store->SetExpire(selectedDb, key, expireAt, liveAt) == 1) {
    context_.reply.Set(reply::kOne);
    LogRequest(request);
    if (expireAt > 0) LogExpiry(key, expireAt);
  } else {
    context_.reply.Set(reply::kZero);
  }
}
