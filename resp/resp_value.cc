/*
 * Turns RESP values into their canonical bytes and fills them from code instead of from input. The
 * setters work out encodedLength_ at once, so Encode can allocate one block of the right size and
 * EncodeTo can write into it without bounds checks. An array is encoded by stepping from element
 * to element by these stored lengths, so each must match exactly what its element writes.
 */
#include "resp/resp_value.h"

#include <climits>
#include <cstring>

namespace brindled {

namespace {

char* PutCrLf(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

// Bytes of the canonical length line after a marker: digits, CR LF.
int64_t LineLength(int64_t value) {
  // Subtracting from zero in unsigned arithmetic gives the magnitude even of INT64_MIN, whose
  // negation does not fit int64_t.
  return (value < 0 ? 1 : 0) +
         DecimalDigits(value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value)) +
         2;
}

}  // namespace

int DecimalDigits(uint64_t value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

size_t WriteDecimal(int64_t value, char* out) {
  char digits[20];
  size_t count = 0;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  // Digits come out lowest first, so they are buffered and then copied in reverse. Testing after
  // the step makes 0 yield one digit.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t written = 0;
  if (value < 0) out[written++] = '-';
  while (count > 0) out[written++] = digits[--count];
  return written;
}

std::unique_ptr<char[]> RespValue::Encode() const {
  if (encodedLength_ <= 0) return nullptr;
  auto block = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(encodedLength_) + 1);
  if (EncodeTo(block.get()) != 1) return nullptr;
  block[static_cast<size_t>(encodedLength_)] = '\0';
  return block;
}

void RespSimpleString::Set(RespKind kind, std::string_view text) {
  kind_ = kind == RespKind::Error ? RespKind::Error : RespKind::SimpleString;
  text_.assign(text);
  // Marker, text, CR LF: "OK" takes 1 + 2 + 2 = 5 bytes.
  encodedLength_ = static_cast<int32_t>(1 + text_.size() + 2);
}

int RespSimpleString::EncodeTo(char* out) const {
  if (encodedLength_ <= 0) return 0;
  *out++ = kind_ == RespKind::Error ? '-' : '+';
  if (!text_.empty()) std::memcpy(out, text_.data(), text_.size());
  PutCrLf(out + text_.size());
  return 1;
}

int RespInteger::EncodeTo(char* out) const {
  if (encodedLength_ <= 0) return 0;
  *out++ = ':';
  PutCrLf(out + WriteDecimal(value_, out));
  return 1;
}

void RespBulkString::SetBytes(const char* bytes, int32_t length) {
  // The old block is freed before the copy below, so bytes must not point into this value's own
  // data.
  data_.reset();
  if (length < 0 || (bytes == nullptr && length > 0)) {
    length_ = -1;
    encodedLength_ = 5;
    return;
  }
  length_ = length;
  if (length > 0) {
    // One byte more than the payload keeps it usable as zero-terminated text.
    data_ =
        std::make_unique_for_overwrite<char[]>(static_cast<size_t>(length) + 1);
    std::memcpy(data_.get(), bytes, static_cast<size_t>(length));
    data_[static_cast<size_t>(length)] = '\0';
  }
  encodedLength_ = static_cast<int32_t>(1 + LineLength(length) + length + 2);
}

int RespBulkString::EncodeTo(char* out) const {
  if (length_ < 0) {
    std::memcpy(out, "$-1\r\n", 5);
    return 1;
  }
  *out++ = '$';
  out = PutCrLf(out + WriteDecimal(length_, out));
  // An empty string made by SetBytes has no block to copy from.
  if (length_ > 0) std::memcpy(out, data_.get(), static_cast<size_t>(length_));
  PutCrLf(out + length_);
  return 1;
}

int RespArray::EncodeTo(char* out) const {
  if (encodedLength_ <= 0) return 0;
  *out++ = '*';
  out = PutCrLf(out + WriteDecimal(Count(), out));
  for (const auto& element : elements_) {
    // One element that cannot be encoded fails the whole array, at any nesting depth.
    if (element->EncodeTo(out) != 1) return 0;
    out += element->encodedLength();
  }
  return 1;
}

RespBulkString* RespArray::BulkItem(int i) const {
  RespValue* item = Item(i);
  return item != nullptr && item->kind() == RespKind::BulkString
             ? static_cast<RespBulkString*>(item)
             : nullptr;
}

bool RespArray::IsRequest() const {
  if (elements_.empty()) return false;
  for (const auto& element : elements_) {
    // Only the kind counts, so a nil bulk string passes.
    if (element->kind() != RespKind::BulkString) return false;
  }
  return true;
}

void RespArray::Clear() {
  elements_.clear();
  encodedLength_ = 4;
}

void RespArray::AddBulk(const char* bytes, int32_t length) {
  auto bulk = std::make_unique<RespBulkString>();
  bulk->SetBytes(bytes, length);
  Add(std::move(bulk));
}

// Once the length is -1 it stays so through later calls, and EncodeTo gives 0, until Clear resets
// it.
void RespArray::Add(std::unique_ptr<RespValue> value) {
  // Only the count line changes besides the new element, so the length is
  // kept up to date without walking the elements again.
  int64_t total = static_cast<int64_t>(encodedLength_) - LineLength(Count()) +
                  value->encodedLength();
  // The old count line is subtracted before this append and the new one added after it, since the
  // count may gain a digit: from 9 to 10 elements the line grows from 3 bytes to 4.
  elements_.push_back(std::move(value));
  total += LineLength(Count());
  // An encoding that does not fit the 32-bit length cannot be produced.
  encodedLength_ = total > INT32_MAX || encodedLength_ < 0
                       ? -1
                       : static_cast<int32_t>(total);
}

}  // namespace brindled
