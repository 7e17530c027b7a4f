#include "commands/command_log_records.h"

#include <cstring>

#include "commands/command_table.h"
#include "resp/resp_value.h"

namespace {

constexpr size_t kMaxKeyLength = static_cast<size_t>(brindled::kMaxKeyLength);

size_t Put(char* out, size_t at, const char* bytes, size_t length) {
  std::memcpy(out + at, bytes, length);
  return at + length;
}

}  // namespace

size_t FormatExpiryRecord(const char* key, int64_t expireAt, char* out) {
  const size_t keyLength = strnlen(key, kMaxKeyLength + 1);
  if (keyLength > kMaxKeyLength) return 0;
  char time[24];
  const size_t timeLength = WriteDecimal(expireAt, time);
  size_t at = Put(out, 0, "*3\r\n$9\r\nPEXPIREAT\r\n$", 20);
  at += WriteDecimal(static_cast<int64_t>(keyLength), out + at);
  at = Put(out, at, "\r\n", 2);
  at = Put(out, at, key, keyLength);
  at = Put(out, at, "\r\n$", 3);
  at += WriteDecimal(static_cast<int64_t>(timeLength), out + at);
  at = Put(out, at, "\r\n", 2);
  at = Put(out, at, time, timeLength);
  at = Put(out, at, "\r\n", 2);
  out[at] = '\0';
  return at;
}
