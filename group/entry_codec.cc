/*
 * Packs a stamp and records into one zero-padded block, and reads such a block back, setting the
 * view only once magic, length and padding have passed.
 */
#include "group/entry_codec.h"

#include <cstring>

namespace brindled {

namespace {

constexpr char kMagic[4] = {'B', 'R', 'E', '1'};

void PutLittle(uint64_t value, size_t bytes, char* out) {
  for (size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

uint64_t GetLittle(const char* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    // Through unsigned char, so a byte of 0x80 or more does not sign-extend over the higher ones;
    // widened first because shifts reach 56.
    value |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  return value;
}

// Rounds up to a multiple of 8: 21 becomes 28, then 24; 24 stays 24.
size_t Padded(size_t length) { return (length + 7) & ~size_t{7}; }

}  // namespace

std::string EncodeEntry(uint64_t stamp, std::string_view records) {
  if (records.size() > kMaxEntryRecords) return {};
  std::string entry(Padded(kEntryHeaderSize + records.size()), '\0');
  std::memcpy(entry.data(), kMagic, sizeof kMagic);
  PutLittle(records.size(), 4, entry.data() + 4);
  PutLittle(stamp, 8, entry.data() + 8);
  if (!records.empty()) {
    std::memcpy(entry.data() + kEntryHeaderSize, records.data(),
                records.size());
  }
  return entry;
}

int DecodeEntry(std::string_view bytes, EntryView* view) {
  if (bytes.size() < kEntryHeaderSize || bytes.size() % 8 != 0 ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return 0;
  }
  const uint64_t length = GetLittle(bytes.data() + 4, 4);
  // The size check above keeps this subtraction from wrapping. Five record bytes fit a 24-byte
  // entry only, not 32.
  if (length > bytes.size() - kEntryHeaderSize ||
      Padded(kEntryHeaderSize + length) != bytes.size()) {
    return 0;
  }
  for (size_t i = kEntryHeaderSize + length; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') return 0;
  }
  view->stamp = GetLittle(bytes.data() + 8, 8);
  view->records = bytes.substr(kEntryHeaderSize, length);
  return 1;
}

}  // namespace brindled
