#include "commands/command_context.h"

#include <memory>

#include "cmdlog/command_log_sink.h"
#include "commands/command_log_records.h"
#include "resp/decimal.h"

namespace brindled {

namespace {

// Requests up to this size are encoded on the stack rather than in a block
// of their own; that covers nearly every SET.
constexpr size_t kStackRecordSize = 1024;

}  // namespace

void CommandReply::SetInteger(int64_t value) {
  char digits[kIntegerReplySize];
  const size_t length = FormatIntegerReply(value, digits);
  Set(std::string_view(digits, length));
}

void CommandContext::PublishDetails() const {
  if (clientEntry == nullptr) return;
  PublishedDetails details;
  details.db = selectedDb;
  details.protocol = client.protocol;
  details.name = client.name;
  details.libraryName = client.libraryName;
  details.libraryVersion = client.libraryVersion;
  clientEntry->Publish(details);
}

void CommandContext::LogRequest(const RespArray& request) {
  CommandLogSink* sink = services_->commandLog;
  if (logWrites != 1 || sink == nullptr) return;
  touchedLog_ = true;
  const size_t length = static_cast<size_t>(request.encodedLength());
  if (holdRecords_) {
    const size_t at = heldRecords_.size();
    heldRecords_.resize(at + length);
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

void CommandContext::LogExpiry(const char* key, int64_t expireAt) {
  CommandLogSink* sink = services_->commandLog;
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

void CommandContext::ReleaseRecords() {
  holdRecords_ = false;
  if (heldRecords_.empty()) return;
  CommandLogSink* sink = services_->commandLog;
  if (sink != nullptr) {
    (void)sink->Append(selectedDb, heldRecords_.data(), heldRecords_.size());
  }
  heldRecords_.clear();
  // A group's records can be large (values): their block is not kept.
  if (heldRecords_.capacity() > 64 * 1024) std::string().swap(heldRecords_);
}

}  // namespace brindled
