/*
 * Builds command-log records as RESP arrays of bulk strings, the form in which requests arrive, so
 * a replay can run them as commands. The expiry record goes into a buffer the caller provides,
 * while the grant record is returned as a string because its owner has no fixed bound here.
 */
#include "commands/command_log_records.h"

#include <cstring>

#include "commands/command_table.h"
#include "resp/resp_value.h"

namespace brindled {

namespace {

constexpr size_t kMaxKeyBytes = static_cast<size_t>(kMaxKeyLength);

size_t Put(char* out, size_t at, const char* bytes, size_t length) {
  std::memcpy(out + at, bytes, length);
  return at + length;
}

}  // namespace

size_t FormatExpiryRecord(const char* key, int64_t expireAt, char* out) {
  // The scan stops one byte past the limit, enough to tell a key of 128 bytes from a longer one,
  // which returns 0 with out untouched.
  const size_t keyLength = strnlen(key, kMaxKeyBytes + 1);
  if (keyLength > kMaxKeyBytes) return 0;
  char time[24];
  const size_t timeLength = WriteDecimal(expireAt, time);
  // The 20 bytes end with the key's length sign: 4 for the array header, 4 for $9, 11 for the name
  // and its line end, 1 for $.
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

std::string FormatGrantRecord(const char* key, std::string_view owner,
                              uint64_t token) {
  const auto bulk = [](std::string* out, std::string_view bytes) {
    char digits[24];
    out->push_back('$');
    out->append(digits,
                WriteDecimal(static_cast<int64_t>(bytes.size()), digits));
    out->append("\r\n");
    out->append(bytes);
    out->append("\r\n");
  };
  char digits[24];
  const size_t tokenLength = WriteDecimal(static_cast<int64_t>(token), digits);
  std::string record;
  record.reserve(48 + std::strlen(key) + owner.size());
  record.append("*5\r\n$4\r\nLOCK\r\n");
  bulk(&record, key);
  bulk(&record, owner);
  record.append("$5\r\nTOKEN\r\n");
  bulk(&record, std::string_view(digits, tokenLength));
  return record;
}

}  // namespace brindled
