// Small helpers the command handlers share: reading arguments, option words
// and times, and setting integer replies.
//
// Threading: safe from any thread; each works only on what it is given.
#ifndef BRINDLED_COMMANDS_HANDLER_SUPPORT_H_
#define BRINDLED_COMMANDS_HANDLER_SUPPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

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

// The argument read by the decimal rule (64-bit, wrapping).
inline int64_t Number(const RespBulkString* arg) {
  return ParseDecimal(arg->data(), static_cast<size_t>(arg->length()));
}

// True when a present argument is the option word, letter case aside.
inline bool IsWord(const RespBulkString* arg, std::string_view word) {
  return Present(arg) && brindled::IsCommand(arg->data(), arg->length(), word);
}

// Time arithmetic wraps like the numbers it is made from.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) +
                              static_cast<uint64_t>(b));
}
inline int64_t WrappingMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) *
                              static_cast<uint64_t>(b));
}

// now + amount, amount in seconds when inSeconds is 1, else milliseconds.
inline int64_t ExpiryFrom(int64_t now, int64_t amount, int inSeconds) {
  return WrappingAdd(now, inSeconds == 1 ? WrappingMul(amount, 1000) : amount);
}

// The lease's store, or null after answering "-ERR db bussy.\r\n".
inline KvStore* StoreOrBusy(const StoreLease& lease, std::string& replyText) {
  if (lease.store() == nullptr) replyText = reply::kDbBusy;
  return lease.store();
}

// ":<value>\r\n" as the reply text.
void SetIntegerReply(int64_t value, std::string& replyText);

}  // namespace handler

#endif  // BRINDLED_COMMANDS_HANDLER_SUPPORT_H_
