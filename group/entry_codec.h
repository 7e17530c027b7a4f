// The entries a group of servers replicates: each carries a batch of
// command-log records (RESP requests, with the SELECT records that place
// them in their databases, as respback.log holds them) and the group's
// replicated clock at the moment the leader made it.
//
//   bytes 0-3    "BRE1"
//   bytes 4-7    the records' length n, little endian
//   bytes 8-15   the stamp: replicated milliseconds, little endian
//   bytes 16..   the n bytes of records, then zero bytes up to a multiple
//                of 8 bytes
//
// The whole entry is a multiple of 8 bytes long: the log of the consensus
// library cannot read back entries of other lengths after a restart.
//
// Threading: pure functions. Ownership: an EntryView points into the
// caller's bytes.
#ifndef BRINDLED_GROUP_ENTRY_CODEC_H_
#define BRINDLED_GROUP_ENTRY_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindled {

inline constexpr size_t kEntryHeaderSize = 16;
// Records of one entry at most: a length field of 32 bits, and far below
// what one append of the consensus log should carry.
inline constexpr size_t kMaxEntryRecords = size_t{64} << 20;

// The entry of records (any number of whole records, possibly none) made
// at stamp; empty when records is longer than kMaxEntryRecords.
std::string EncodeEntry(uint64_t stamp, std::string_view records);

// What DecodeEntry reads.
struct EntryView {
  uint64_t stamp = 0;
  std::string_view records;
};

// Reads an entry: 1 with *view set; 0 for bytes that are not one (another
// magic, a length past the end, a length not a multiple of 8, padding that
// is not zero).
int DecodeEntry(std::string_view bytes, EntryView* view);

}  // namespace brindled

#endif  // BRINDLED_GROUP_ENTRY_CODEC_H_
