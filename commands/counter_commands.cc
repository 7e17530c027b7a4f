// INCR, INCRBY, DECR, DECRBY and INCRBYFLOAT: a key's value read as a
// number, changed and stored back under one hold of its shard, its expiry
// kept. A missing key counts from 0 and gets no expiry.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"

namespace brindled {

using handler::Arg;
using handler::Bytes;
using handler::Present;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An integer's text is at most this long ('-' and 19 digits); a float's,
// as read and as written, shorter than kFloatTextSize.
constexpr size_t kIntegerTextSize = 20;
constexpr size_t kFloatTextSize = 5 * 1024;

// Stores text as key's value with expireAt. 1 stored; 0 failed, with the
// reply set.
int StoreValue(CommandContext& context, KvStore* store, const char* key,
               std::string_view text, int64_t expireAt) {
  if (store->Put(context.selectedDb, key, static_cast<int>(text.size()),
                 text.data(), expireAt, Upsert) <= 0) {
    context.reply.Set(reply::kSetFailed);
    return 0;
  }
  return 1;
}

// Adds by to key's integer value.
void ChangeCounter(CommandContext& context, const RespArray& request,
                   const char* key, int64_t by) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  handler::ValueCopy value;
  value.limit = kIntegerTextSize;
  int64_t expireAt = 0;
  const int found =
      handler::ReadEntry(context, store.get(), context.selectedDb, key,
                         handler::LiveAt(context.logWrites, NowMs()), &value,
                         &expireAt);
  if (found < 0) return;
  int64_t current = 0;
  if (found == 1 &&
      (value.tooLong ||
       handler::ReadStrictInteger(value.bytes.data(),
                                  static_cast<int64_t>(value.bytes.size()),
                                  &current) != 1)) {
    context.reply.Set(reply::kNotInteger);
    return;
  }
  int64_t result = 0;
  if (__builtin_add_overflow(current, by, &result)) {
    context.reply.Set(reply::kCounterOverflow);
    return;
  }
  char digits[24];
  const size_t length = WriteDecimal(result, digits);
  const std::string_view text(digits, length);
  if (StoreValue(context, store.get(), key, text, found == 1 ? expireAt : 0) !=
      1) {
    return;
  }
  context.reply.SetInteger(result);
  // The request replays on the same live row; a count from nothing must
  // not meet on the replay the row whose time had passed.
  if (found == 1) {
    context.LogRequest(request);
  } else {
    handler::LogSet(context, key, text, 0);
  }
}

// Reads the increment of INCRBY or DECRBY. 1 read; 0 with the reply set.
int ReadIncrement(CommandContext& context, const RespArray& request,
                  int64_t* by) {
  const RespBulkString* arg = Arg(request, 2);
  if (!Present(arg)) {
    context.reply.Set(reply::kParameterNotExpected);
    return 0;
  }
  if (handler::ReadStrictInteger(arg, by) != 1) {
    context.reply.Set(reply::kNotInteger);
    return 0;
  }
  return 1;
}

// A float as INCRBYFLOAT takes it: text strtold reads whole (decimal or
// hexadecimal, "inf" too), no longer than kFloatTextSize - 1 bytes, not
// starting with white space, neither NaN nor out of the long double's
// range. 1 read, 0 not a float.
int ReadFloat(const char* text, size_t length, long double* value) {
  if (length == 0 || length >= kFloatTextSize ||
      std::isspace(static_cast<unsigned char>(text[0])) != 0) {
    return 0;
  }
  char copy[kFloatTextSize];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  char* end = nullptr;
  errno = 0;
  const long double read = std::strtold(copy, &end);
  if (end != copy + length || std::isnan(read)) return 0;
  if (errno == ERANGE && (std::isinf(read) || read == 0)) return 0;
  *value = read;
  return 1;
}

// Writes a finite value as INCRBYFLOAT stores it: fixed point with 17
// digits after the point, trailing zeros and a trailing point dropped, and
// "-0" as "0". The text's length, or 0 when out does not hold it.
size_t FormatFloat(long double value, char* out, size_t size) {
  const int written = std::snprintf(out, size, "%.17Lf", value);
  if (written <= 0 || static_cast<size_t>(written) >= size) return 0;
  size_t length = static_cast<size_t>(written);
  if (std::memchr(out, '.', length) != nullptr) {
    while (out[length - 1] == '0') --length;
    if (out[length - 1] == '.') --length;
  }
  if (length == 2 && out[0] == '-' && out[1] == '0') {
    out[0] = '0';
    length = 1;
  }
  out[length] = '\0';
  return length;
}

}  // namespace

void HandleIncr(CommandContext& context, const RespArray& request,
                const char* key) {
  ChangeCounter(context, request, key, 1);
}

void HandleDecr(CommandContext& context, const RespArray& request,
                const char* key) {
  ChangeCounter(context, request, key, -1);
}

void HandleIncrBy(CommandContext& context, const RespArray& request,
                  const char* key) {
  int64_t by = 0;
  if (ReadIncrement(context, request, &by) != 1) return;
  ChangeCounter(context, request, key, by);
}

void HandleDecrBy(CommandContext& context, const RespArray& request,
                  const char* key) {
  int64_t by = 0;
  if (ReadIncrement(context, request, &by) != 1) return;
  // Its negation does not fit, whatever the value.
  if (by == kMin) {
    context.reply.Set(reply::kDecrementOverflow);
    return;
  }
  ChangeCounter(context, request, key, -by);
}

// Computed in long double (x86-64's 80-bit extended precision), as the
// common RESP servers do there, so the same requests give the same text.
void HandleIncrByFloat(CommandContext& context, const RespArray& request,
                       const char* key) {
  const RespBulkString* arg = Arg(request, 2);
  if (!Present(arg)) {
    context.reply.Set(reply::kParameterNotExpected);
    return;
  }
  long double by = 0;
  if (ReadFloat(Bytes(arg), static_cast<size_t>(arg->length()), &by) != 1) {
    context.reply.Set(reply::kNotFloat);
    return;
  }
  const handler::LeasedStore store(context, key);
  if (!store) return;
  handler::ValueCopy value;
  value.limit = kFloatTextSize;
  int64_t expireAt = 0;
  const int found =
      handler::ReadEntry(context, store.get(), context.selectedDb, key,
                         handler::LiveAt(context.logWrites, NowMs()), &value,
                         &expireAt);
  if (found < 0) return;
  long double current = 0;
  if (found == 1 &&
      (value.tooLong ||
       ReadFloat(value.bytes.data(), value.bytes.size(), &current) != 1)) {
    context.reply.Set(reply::kNotFloat);
    return;
  }
  const long double sum = current + by;
  if (std::isnan(sum) || std::isinf(sum)) {
    context.reply.Set(reply::kNanOrInfinity);
    return;
  }
  char digits[kFloatTextSize];
  const size_t length = FormatFloat(sum, digits, sizeof digits);
  if (length == 0) {
    context.reply.Set(reply::kNotFloat);
    return;
  }
  const std::string_view text(digits, length);
  if (StoreValue(context, store.get(), key, text, found == 1 ? expireAt : 0) !=
      1) {
    return;
  }
  context.reply.SetBulk(digits, static_cast<int64_t>(length));
  // The result itself, so the replay need not compute it again; KEEPTTL
  // keeps the expiry of the row the client met live.
  handler::LogSet(context, key, text, found == 1 ? 1 : 0);
}

}  // namespace brindled
