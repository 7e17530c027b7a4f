/*
 * Encodes writes as protocol requests and passes them, with selectedDb, to the command-log sink.
 * LogRequest re-encodes the request as received, while LogExpiry builds its PEXPIREAT record
 * through FormatExpiryRecord. Both append at once, unless HoldRecords was called: then they
 * collect in heldRecords_ until ReleaseRecords appends the lot in one call or DropRecords discards
 * it.
 */
#include "commands/command_log_records.h"

#include <cstring>
#include <memory>

#include "cmdlog/command_log_sink.h"
#include "commands/command_executor.h"

namespace {

constexpr size_t kMaxKeyLength = 128;

// Requests up to this size are encoded on the stack rather than in a block
// of their own; that covers nearly every SET.
constexpr size_t kStackRecordSize = 1024;

// Returns the offset just past the copied bytes, so calls chain; the caller guarantees the room.
size_t Put(char* out, size_t at, const char* bytes, size_t length) {
  std::memcpy(out + at, bytes, length);
  return at + length;
}

}  // namespace

// The longest record fits kExpiryRecordSize: a 128-byte key and a 20-character time make 182
// bytes, 183 with the closing zero.
size_t FormatExpiryRecord(const char* key, int64_t expireAt, char* out) {
  // Looking one byte past the limit tells a key of exactly 128 bytes from a longer one.
  const size_t keyLength = strnlen(key, kMaxKeyLength + 1);
  if (keyLength > kMaxKeyLength) return 0;
  char time[24];
  // The time is formatted first because its length precedes it in the record.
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

void CommandExecutor::LogRequest(const RespArray& request) {
  brindled::CommandLogSink* sink = services_->commandLog;
  if (logWrites != 1 || sink == nullptr) return;
  // Set before encoding, so the reply waits for the log's write through whatever the append
  // returns.
  touchedLog_ = true;
  const size_t length = static_cast<size_t>(request.encodedLength());
  if (holdRecords_) {
    const size_t at = heldRecords_.size();
    heldRecords_.resize(at + length);
    // A failed encoding cuts the buffer back to its old size, leaving the earlier held records
    // intact.
    if (request.EncodeTo(heldRecords_.data() + at) != 1)
      heldRecords_.resize(at);
    return;
  }
  if (length < kStackRecordSize) {
    char record[kStackRecordSize];
    if (request.EncodeTo(record) == 1) {
      (void)sink->Append(selectedDb, record, length);
    }
    return;
  }
  std::unique_ptr<char[]> record = request.Encode();
  if (record) (void)sink->Append(selectedDb, record.get(), length);
}

void CommandExecutor::LogExpiry(const char* key, int64_t expireAt) {
  brindled::CommandLogSink* sink = services_->commandLog;
  if (logWrites != 1 || sink == nullptr) return;
  touchedLog_ = true;
  char record[kExpiryRecordSize];
  const size_t length = FormatExpiryRecord(key, expireAt, record);
  if (length == 0) return;
  if (holdRecords_) {
    heldRecords_.append(record, length);
    return;
  }
  (void)sink->Append(selectedDb, record, length);
}

void CommandExecutor::ReleaseRecords() {
  // Holding ends even when nothing was collected, so later records append directly.
  holdRecords_ = false;
  if (heldRecords_.empty()) return;
  brindled::CommandLogSink* sink = services_->commandLog;
  if (sink != nullptr) {
    (void)sink->Append(selectedDb, heldRecords_.data(), heldRecords_.size());
  }
  heldRecords_.clear();
  // A group's records can be large (values): their block is not kept.
  if (heldRecords_.capacity() > 64 * 1024) std::string().swap(heldRecords_);
}
