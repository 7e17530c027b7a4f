// Small helpers the command handlers share: reading arguments, option words
// and times, and setting integer replies.
//
// Threading: safe from any thread; each works only on what it is given.
#ifndef BRINDLED_COMMANDS_HANDLER_SUPPORT_H_
#define BRINDLED_COMMANDS_HANDLER_SUPPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_context.h"
#include "commands/command_table.h"
#include "commands/replies.h"
#include "resp/decimal.h"
#include "resp/resp_value.h"
#include "store/store_lease.h"

namespace handler {

// Element i of a request; requests hold bulk strings only.
inline const RespBulkString* Arg(const RespArray& request, int i) {
  return request.BulkItem(i);
}

// False for a nil bulk string (the client sent "$-1" in its place).
inline bool Present(const RespBulkString* arg) {
  return arg != nullptr && !arg->IsNil();
}

// The argument's bytes; an empty argument may have no block at all.
inline const char* Bytes(const RespBulkString* arg) {
  return arg->data() != nullptr ? arg->data() : "";
}

// True when a present argument is the option word, letter case aside.
inline bool IsWord(const RespBulkString* arg, std::string_view word) {
  return Present(arg) && brindled::IsCommand(arg->data(), arg->length(), word);
}

// How a time argument is read. A client's request must hold a number, an
// optional sign and decimal digits alone, whose milliseconds fit in 64 bits
// (kChecked). A record of the command log is read as it was when it was
// logged, by the decimal rule, with a result out of range held at its
// limit (kAsLogged), so a log an older build wrote still replays.
enum class TimeRule { kChecked, kAsLogged };

// The rule and the moment rows are judged live at for an executor:
// logWrites 0 is the replay's (store/kv_store.h, kEveryRowLive).
inline TimeRule RuleFor(int32_t logWrites) {
  return logWrites == 1 ? TimeRule::kChecked : TimeRule::kAsLogged;
}
inline int64_t LiveAt(int32_t logWrites, int64_t now) {
  return logWrites == 1 ? now : KvStore::kEveryRowLive;
}

// The time argument in milliseconds, read in seconds when inSeconds is 1.
// 1 read; 0 when, under kChecked, it is not a number or does not fit.
[[nodiscard]] int ReadMs(const RespBulkString* arg, int inSeconds,
                         TimeRule rule, int64_t* ms);

// The expiry ms milliseconds after now. One that falls before 1970 is 1, as
// due at once as every time already passed, and never 0, which would mean
// no expiry. 1 done; 0 when, under kChecked, the sum does not fit.
[[nodiscard]] int ExpiryAfter(int64_t now, int64_t ms, TimeRule rule,
                              int64_t* expireAt);

// The lease's store, or null after answering "-ERR db bussy.\r\n".
inline KvStore* StoreOrBusy(const brindled::StoreLease& lease,
                            brindled::CommandReply& answer) {
  if (lease.store() == nullptr) answer.Set(reply::kDbBusy);
  return lease.store();
}

}  // namespace handler

#endif  // BRINDLED_COMMANDS_HANDLER_SUPPORT_H_
