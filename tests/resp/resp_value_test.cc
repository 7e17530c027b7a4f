// Building values by hand and encoding them: what the command log and array
// replies rely on.

#include "resp/resp_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using brindled::DecimalDigits;
using brindled::RespArray;
using brindled::RespBulkString;
using brindled::RespInteger;
using brindled::RespKind;
using brindled::RespSimpleString;
using brindled::RespValue;
using brindled::WriteDecimal;

namespace {

using namespace std::string_literals;

// A null block from Encode() becomes the text "<nothing>", so a comparison fails with a readable
// message. Otherwise a zero byte has to stand just past encodedLength(), and the result is built
// by length so that zero bytes inside a payload take part in the comparison.
std::string Encoded(const RespValue& value) {
  std::unique_ptr<char[]> block = value.Encode();
  if (!block) return "<nothing>";
  EXPECT_EQ(block[value.encodedLength()], '\0');
  return std::string(block.get(), value.encodedLength());
}

class RespArrayTest : public ::testing::Test {
 protected:
  RespArray array_;
};

TEST_F(RespArrayTest, StartsEmptyAndEncodesAsStarZero) {
  EXPECT_EQ(array_.Count(), 0);
  // The count line is there even without elements: '*', '0', CR and LF make 4 bytes.
  EXPECT_EQ(array_.encodedLength(), 4);
  EXPECT_EQ(Encoded(array_), "*0\r\n");
  EXPECT_FALSE(array_.IsRequest());
}

TEST_F(RespArrayTest, AddBulkKeepsTheLengthCurrent) {
  array_.AddBulk("SET");
  // The s suffix carries the length along; as a plain literal the value would end at its zero byte
  // and be just "k".
  array_.AddBulk("k\0y"s);
  // Length -1 adds a nil element, "$-1", which is distinct from the empty one added next, "$0"
  // with an empty body.
  array_.AddBulk(nullptr, -1);
  array_.AddBulk("", 0);
  EXPECT_EQ(Encoded(array_),
            "*4\r\n$3\r\nSET\r\n$3\r\nk\0y\r\n$-1\r\n$0\r\n\r\n"s);
  EXPECT_TRUE(array_.IsRequest());
}

TEST_F(RespArrayTest, CountLineGrowsWithTheCount) {
  std::string expected;
  // Twelve rounds take the count past one digit: the count line is 4 bytes up to "*9" and 5 from
  // "*10" on, so the stored length must grow by more than the new element there.
  for (int i = 0; i < 12; ++i) {
    array_.AddBulk("x");
    expected += "$1\r\nx\r\n";
    std::string whole = "*";
    whole.append(std::to_string(i + 1)).append("\r\n").append(expected);
    ASSERT_EQ(Encoded(array_), whole);
  }
}

TEST_F(RespArrayTest, ItemOutsideTheRangeIsNothing) {
  array_.AddBulk("a");
  EXPECT_NE(array_.Item(0), nullptr);
  EXPECT_EQ(array_.Item(-1), nullptr);
  EXPECT_EQ(array_.Item(1), nullptr);
  EXPECT_EQ(array_.BulkItem(1), nullptr);
}

TEST_F(RespArrayTest, ClearDropsElements) {
  array_.AddBulk("a");
  array_.Clear();
  EXPECT_EQ(array_.Count(), 0);
  EXPECT_EQ(array_.encodedLength(), 4);
}

TEST_F(RespArrayTest, UnfilledElementMakesTheArrayEncodeNothing) {
  array_.AddBulk("a");
  // An element that was never filled has no encoding, and the whole array then gives null rather
  // than bytes whose count line promises more than follows.
  array_.Add(std::make_unique<RespSimpleString>());
  EXPECT_EQ(array_.Encode(), nullptr);
}

TEST_F(RespArrayTest, HoldsEveryKind) {
  auto simple = std::make_unique<RespSimpleString>();
  simple->Set(RespKind::Error, "ERR no");
  auto number = std::make_unique<RespInteger>();
  // The smallest int64_t is the awkward one, because its magnitude does not fit in an int64_t.
  const std::string min = ":-9223372036854775808\r\n";
  size_t consumed = 0;
  ASSERT_EQ(number->Parse(min.data(), min.size(), &consumed), 1);
  auto inner = std::make_unique<RespArray>();
  inner->AddBulk("x");
  // Add takes over each element, so the local pointers are empty from here on.
  array_.Add(std::move(simple));
  array_.Add(std::move(number));
  array_.Add(std::move(inner));
  EXPECT_EQ(Encoded(array_),
            "*3\r\n-ERR no\r\n:-9223372036854775808\r\n*1\r\n$1\r\nx\r\n");
}

struct BulkCase {
  const char* name;
  const char* bytes;
  int32_t length;
  bool nil;
  std::string encoding;
};

class SetBytesTest : public ::testing::TestWithParam<BulkCase> {};

TEST_P(SetBytesTest, ContentAndEncoding) {
  const BulkCase& c = GetParam();
  RespBulkString bulk;
  // Earlier content is set first, so each case also shows that SetBytes replaces what was there.
  bulk.SetBytes("old", 3);
  bulk.SetBytes(c.bytes, c.length);
  EXPECT_EQ(bulk.IsNil(), c.nil);
  // Nil reports -1 whatever length was passed: null bytes with length 4 come out as -1, not 4.
  EXPECT_EQ(bulk.length(), c.nil ? -1 : c.length);
  // An empty string has null data just like nil, so only IsNil() or the length tells them apart.
  if (c.length <= 0) {
    EXPECT_EQ(bulk.data(), nullptr);
  }
  EXPECT_EQ(bulk.encodedLength(), static_cast<int32_t>(c.encoding.size()));
  EXPECT_EQ(Encoded(bulk), c.encoding);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetBytesTest,
    ::testing::Values(
        BulkCase{"Negative", "x", -5, true, "$-1\r\n"},
        BulkCase{"NoBytes", nullptr, 4, true, "$-1\r\n"},
        BulkCase{"Empty", "x", 0, false, "$0\r\n\r\n"},
        BulkCase{"Binary", "a\r\n\0", 4, false, "$4\r\na\r\n\0\r\n"s},
        BulkCase{"TenBytes", "0123456789", 10, false, "$10\r\n0123456789\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(RespBulkStringTest, StartsNilWithNothingToEncodeCounted) {
  RespBulkString bulk;
  EXPECT_TRUE(bulk.IsNil());
  // Nil by default counts 0 bytes, while nil set through SetBytes counts the 5 bytes of "$-1" and
  // its line end.
  EXPECT_EQ(bulk.encodedLength(), 0);
}

TEST(RespSimpleStringTest, NeverFilledEncodesNothing) {
  RespSimpleString simple;
  EXPECT_EQ(simple.encodedLength(), 0);
  EXPECT_EQ(simple.Encode(), nullptr);
  simple.Set(RespKind::SimpleString, "OK");
  EXPECT_EQ(Encoded(simple), "+OK\r\n");
}

TEST(RespIntegerTest, NeverFilledEncodesNothing) {
  RespInteger number;
  EXPECT_EQ(number.Encode(), nullptr);
  size_t consumed = 0;
  ASSERT_EQ(number.Parse(":-7\r\n", 5, &consumed), 1);
  EXPECT_EQ(Encoded(number), ":-7\r\n");
}

TEST(DecimalTest, DigitsAndWriting) {
  EXPECT_EQ(DecimalDigits(0), 1);
  EXPECT_EQ(DecimalDigits(9), 1);
  EXPECT_EQ(DecimalDigits(10), 2);
  EXPECT_EQ(DecimalDigits(UINT64_MAX), 20);
  // The longest text is 20 characters, a sign and 19 digits. Each string is built from the
  // returned length, so no terminator is needed.
  char out[24];
  EXPECT_EQ(std::string(out, WriteDecimal(0, out)), "0");
  EXPECT_EQ(std::string(out, WriteDecimal(-120, out)), "-120");
  EXPECT_EQ(std::string(out, WriteDecimal(INT64_MAX, out)),
            "9223372036854775807");
}

}  // namespace
