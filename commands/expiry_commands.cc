// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL and PERSIST.
#include "base/clock.h"
#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "store/store_lease.h"

using handler::Arg;
using handler::Present;

namespace {

constexpr std::string_view kMissing = ":-2\r\n";
constexpr std::string_view kNoExpiry = ":-1\r\n";

}  // namespace

void CommandExecutor::DoExpire(const RespArray& request, const char* key,
                               int inSeconds, int absolute) {
  const RespBulkString* time = Arg(request, 2);
  if (!Present(time)) {
    context_.reply.Set(reply::kParameterNotExpected);
    return;
  }
  const int64_t now = NowMs();
  const handler::TimeRule rule = handler::RuleFor(logWrites);
  int64_t ms = 0;
  int64_t expireAt = 0;
  if (absolute == 1) {
    // Absolute times must be written out in full: seconds with 10 digits,
    // milliseconds with 13. The replay takes the records the log holds at
    // any length: an expiry outside those years (a huge or negative
    // duration) must land on replay as it did for the client.
    if (logWrites == 1 && time->length() != (inSeconds == 1 ? 10 : 13)) {
      context_.reply.Set(reply::kInvalidExpire);
      return;
    }
    if (handler::ReadMs(time, inSeconds, rule, &expireAt) != 1) {
      context_.reply.Set(reply::kInvalidExpire);
      return;
    }
  } else if (handler::ReadMs(time, inSeconds, rule, &ms) != 1 ||
             handler::ExpiryAfter(now, ms, rule, &expireAt) != 1) {
    context_.reply.Set(reply::kInvalidExpire);
    return;
  }

  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  // A time already due removes the key; 0 removes the expiry. The replay
  // keeps the row with its time passed instead: a later record of the log
  // may still give it a new time, as the client did while it was live.
  const bool due = expireAt != 0 && expireAt <= now;
  const int64_t liveAt = handler::LiveAt(logWrites, NowMs());
  int changed;
  if (!due) {
    changed = store->SetExpire(selectedDb, key, expireAt, liveAt);
  } else if (logWrites == 1) {
    changed = store->Delete(selectedDb, key, liveAt);
  } else {
    changed = store->SetExpire(selectedDb, key, expireAt > 0 ? expireAt : 1,
                               KvStore::kEveryRowLive);
  }
  if (changed == 1) {
    context_.reply.Set(reply::kOne);
    LogExpiry(key, expireAt);
  } else {
    context_.reply.Set(reply::kZero);
  }
}

void CommandExecutor::DoTtl(const char* key, int inSeconds) {
  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  int64_t remainingMs = -1;
  int hasExpiry = 0;
  if (store->GetTtl(selectedDb, key, &remainingMs, &hasExpiry) != 1) {
    context_.reply.Set(kMissing);
  } else if (hasExpiry == 0) {
    context_.reply.Set(kNoExpiry);
  } else {
    context_.reply.SetInteger(inSeconds == 1 ? remainingMs / 1000
                                             : remainingMs);
  }
}

void CommandExecutor::DoPersist(const RespArray& request, const char* key) {
  brindled::StoreLease lease(context_.Shard(key));
  KvStore* store = handler::StoreOrBusy(lease, context_.reply);
  if (store == nullptr) return;
  if (store->SetExpire(selectedDb, key, 0,
                       handler::LiveAt(logWrites, NowMs())) == 1) {
    context_.reply.Set(reply::kOne);
    LogRequest(request);
  } else {
    context_.reply.Set(reply::kZero);
  }
}
