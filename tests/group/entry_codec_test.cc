// The entries a group replicates: every length pads to 8 bytes and reads
// back the same; bytes that are not an entry are refused.
#include "group/entry_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace brindled {
namespace {

TEST(EntryCodecTest, EveryLengthPadsToEightAndReadsBack) {
  for (size_t length = 0; length <= 40; ++length) {
    std::string records(length, 'r');
    for (size_t i = 0; i < length; ++i) records[i] = static_cast<char>(i);
    const uint64_t stamp = 0x0102030405060708ull + length;
    const std::string entry = EncodeEntry(stamp, records);
    ASSERT_EQ(entry.size() % 8, 0u) << length;
    ASSERT_GE(entry.size(), kEntryHeaderSize + length);
    ASSERT_LT(entry.size(), kEntryHeaderSize + length + 8);
    EntryView view;
    ASSERT_EQ(DecodeEntry(entry, &view), 1) << length;
    EXPECT_EQ(view.stamp, stamp);
    EXPECT_EQ(view.records, records);
  }
}

TEST(EntryCodecTest, RefusesWhatIsNotAnEntry) {
  const std::string good = EncodeEntry(7, "*1\r\n$4\r\nPING\r\n");
  ASSERT_EQ(good.size(), 32u);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string magic = good;
  magic[3] = '2';
  std::string padding = good;
  padding.back() = 'x';
  std::string tooLong = good;
  tooLong[4] = 20;  // 20 bytes of records do not fit in 16
  std::string shortLength = good;
  shortLength[4] = 5;  // would pad to 24 bytes, not 32
  const Case cases[] = {
      {"empty", ""},
      {"header only, cut", good.substr(0, 8)},
      {"not a multiple of 8", good + "x"},
      {"another magic", magic},
      {"padding not zero", padding},
      {"length past the end", tooLong},
      {"length of another size", shortLength},
      {"cut inside the records", good.substr(0, 24)},
  };
  for (const Case& c : cases) {
    EntryView view;
    EXPECT_EQ(DecodeEntry(c.bytes, &view), 0) << c.name;
  }
}

}  // namespace
}  // namespace brindled
