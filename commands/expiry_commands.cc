// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL and PERSIST.
#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "base/clock.h"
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
    replyText_ = reply::kParameterNotExpected;
    return;
  }
  const int64_t now = NowMs();
  const int64_t amount = handler::Number(time);
  int64_t expireAt;
  if (absolute == 1) {
    // Absolute times must be written out in full: seconds with 10 digits,
    // milliseconds with 13. The replay takes the records the log holds at
    // any length: an expiry outside those years (a huge or negative
    // duration) must land on replay as it did for the client.
    if (logWrites == 1 && time->length() != (inSeconds == 1 ? 10 : 13)) {
      replyText_ = reply::kInvalidExpire;
      return;
    }
    expireAt = inSeconds == 1 ? handler::WrappingMul(amount, 1000) : amount;
  } else {
    expireAt = handler::ExpiryFrom(now, amount, inSeconds);
  }

  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  // A time already due removes the key; 0 removes the expiry.
  const int changed = expireAt == 0 || expireAt > now
                          ? store->SetExpire(selectedDb, key, expireAt)
                          : store->Delete(selectedDb, key);
  if (changed == 1) {
    replyText_ = reply::kOne;
    LogExpiry(key, expireAt);
  } else {
    replyText_ = reply::kZero;
  }
}

void CommandExecutor::DoTtl(const char* key, int inSeconds) {
  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  int64_t remainingMs = -1;
  int hasExpiry = 0;
  if (store->GetTtl(selectedDb, key, &remainingMs, &hasExpiry) != 1) {
    replyText_ = kMissing;
  } else if (hasExpiry == 0) {
    replyText_ = kNoExpiry;
  } else {
    handler::SetIntegerReply(inSeconds == 1 ? remainingMs / 1000 : remainingMs,
                             replyText_);
  }
}

void CommandExecutor::DoPersist(const RespArray& request, const char* key) {
  StoreLease lease(Pool());
  KvStore* store = handler::StoreOrBusy(lease, replyText_);
  if (store == nullptr) return;
  if (store->SetExpire(selectedDb, key, 0) == 1) {
    replyText_ = reply::kOne;
    LogRequest(request);
  } else {
    replyText_ = reply::kZero;
  }
}
