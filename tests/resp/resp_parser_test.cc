// The RESP grammar: results, consumed counts and canonical lengths, for the
// building parse and the frame scan alike.

#include "resp/resp_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "resp/resp_value.h"

using brindled::kRespMaxDepth;
using brindled::ParseRespValue;
using brindled::RespArray;
using brindled::RespBulkString;
using brindled::RespInteger;
using brindled::RespKind;
using brindled::RespLimits;
using brindled::RespScanState;
using brindled::RespSimpleString;
using brindled::RespValue;
using brindled::ScanRespValue;

namespace {

using namespace std::string_literals;

// consumed value meaning "the whole input".
constexpr size_t kAll = SIZE_MAX;

// One row feeds three tests: the building parse, the scan and the parse of the kind's own class. A
// result of 1 means a whole value, 0 malformed input, and -1 a valid start that needs more bytes.
struct ParseCase {
  const char* name;
  std::string input;
  int result;
  // Differs from kAll where bytes follow the value, as in StopsAtItsEnd: 14 bytes belong to the
  // first request and the next one stays unread.
  size_t consumed;        // on result 1
  // The length when written back canonically, which can be less than the bytes read:
  // "$03\r\nabc\r\n" takes 10 bytes but is written in 9.
  int32_t encodedLength;  // on result 1
};

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Malformed input is reported as soon as no later byte could save it. Eight length digits without
// a CR wait, a ninth gives 0 at once. An integer behaves likewise: 19 characters wait, while 20
// with no CR behind them are refused, though 20 followed by CR LF are accepted.
std::vector<ParseCase> GrammarCases() {
  // Lengths and integers are read leniently, and the last column shows what was understood. "$1-2"
  // is length 1, so its canonical form has 7 bytes. ": +007x" is 7 and takes 4.
  // 18446744073709551615 wraps to -1, which takes 5.
  return {
      {"PingRequest", "*1\r\n$4\r\nPING\r\n", 1, kAll, 14},
      {"StopsAtItsEnd", "*1\r\n$4\r\nPING\r\n*1\r\n", 1, 14, 14},
      {"EmptyInput", "", 0, 0, 0},
      {"InlineCommand", "PING\r\n", 0, 0, 0},
      {"UnknownMarker", "?x\r\n", 0, 0, 0},
      {"ElementWithUnknownMarker", "*1\r\nPING\r\n", 0, 0, 0},
      // Length lines.
      {"EightDigitLengthWaits", "$12345678\r\n", -1, 0, 0},
      {"NineDigitLength", "$123456789\r\n", 0, 0, 0},
      {"NineDigitLengthBeforeCr", "$123456789", 0, 0, 0},
      {"EightDigitsCutBeforeCr", "$12345678", -1, 0, 0},
      {"LetterInLength", "$1a\r\n", 0, 0, 0},
      {"SpaceInLength", "$ 1\r\n", 0, 0, 0},
      {"LengthMinusTwo", "$-2\r\n", 0, 0, 0},
      {"CrFollowedByOther", "$3\rXabc\r\n", 0, 0, 0},
      {"CountCrFollowedByOther", "*1\r\r", 0, 0, 0},
      {"CutBetweenCrAndLf", "$3\r", -1, 0, 0},
      {"LetterAfterCutDigits", "*2\r\n$1x", 0, 0, 0},
      {"MinusOnlyIsZero", "$-\r\n\r\n", 1, kAll, 6},
      {"DigitMinusDigitIsFirstDigit", "$1-2\r\nx\r\n", 1, kAll, 7},
      {"LeadingPlus", "$+3\r\nabc\r\n", 1, kAll, 9},
      {"LeadingZeros", "$03\r\nabc\r\n", 1, kAll, 9},
      {"EmptyLengthIsZero", "$\r\n\r\n", 1, kAll, 6},
      {"MinusPlusIsZero", "$-+\r\n\r\n", 1, kAll, 6},
      // Bulk strings.
      {"NilBulk", "$-1\r\n", 1, kAll, 5},
      {"NilBulkWithZero", "$-01\r\n", 1, kAll, 5},
      {"EmptyBulk", "$0\r\n\r\n", 1, kAll, 6},
      {"AnyClosingBytes", "$3\r\nabcXY", 1, kAll, 9},
      {"PayloadMissingClosingBytes", "$3\r\nabc\r", -1, 0, 0},
      {"BinaryPayload", "$5\r\n\r\n\0\n\r\r\n"s, 1, kAll, 11},
      // Arrays.
      {"EmptyArray", "*0\r\n", 1, kAll, 4},
      {"NegativeCount", "*-1\r\n", 1, kAll, 4},
      {"EmptyCountLine", "*\r\n", 1, kAll, 4},
      {"NilElement", "*2\r\n$3\r\nGET\r\n$-1\r\n", 1, kAll, 18},
      {"NonBulkElements", "*3\r\n+OK\r\n-ERR x\r\n:42\r\n", 1, kAll, 22},
      {"NestedArray", "*2\r\n*1\r\n$1\r\na\r\n:7\r\n", 1, kAll, 19},
      {"CutAfterAnElement", "*2\r\n$1\r\na\r\n", -1, 0, 0},
      {"BadByteAfterAnElement", "*2\r\n$1\r\na\r\nQ", 0, 0, 0},
      {"HugeCountWaits", "*99999999\r\n", -1, 0, 0},
      {"HugeBulkWaits", "*1\r\n$99999999\r\nab", -1, 0, 0},
      {"LeadingZeroCount", "*01\r\n$0\r\n\r\n", 1, kAll, 10},
      // Simple strings and errors.
      {"SimpleString", "+OK\r\n", 1, kAll, 5},
      {"ErrorString", "-ERR x\r\n", 1, kAll, 8},
      {"EmptySimpleString", "+\r\n", 1, kAll, 3},
      {"SimpleStringHoldsLfAndZero", "+a\nb\0c\r\n"s, 1, kAll, 8},
      {"SimpleStringCrThenOther", "+ab\rc", 0, 0, 0},
      {"SimpleStringCutAtCr", "+ab\r", -1, 0, 0},
      {"SimpleStringCut", "+ab", -1, 0, 0},
      {"SimpleStringOf4096", "+" + std::string(4096, 'x') + "\r\n", 1, kAll,
       4099},
      {"SimpleStringOf4097", "+" + std::string(4097, 'x') + "\r\n", 0, 0, 0},
      {"SimpleString4095Cut", "+" + std::string(4095, 'x'), -1, 0, 0},
      // At its greatest length without a CR right behind it, the text can
      // never end well, even before the next byte has arrived.
      {"SimpleString4096Cut", "+" + std::string(4096, 'x'), 0, 0, 0},
      // Integers.
      {"Integer", ":42\r\n", 1, kAll, 5},
      {"NegativeInteger", ":-42\r\n", 1, kAll, 6},
      {"IntegerWithLeadingSpaceAndZeros", ": +007x\r\n", 1, kAll, 4},
      {"IntegerNoDigits", ":abc\r\n", 1, kAll, 4},
      {"EmptyInteger", ":\r\n", 1, kAll, 4},
      {"IntegerOf20", ":-1234567890123456789\r\n", 1, kAll, 23},
      {"IntegerOf21", ":123456789012345678901\r\n", 0, 0, 0},
      {"IntegerWraps", ":18446744073709551615\r\n", 1, kAll, 5},
      {"IntegerCut19", ":1234567890123456789", -1, 0, 0},
      {"IntegerCut20", ":12345678901234567890", 0, 0, 0},
  };
}

class GrammarTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GrammarTest, ParseGivesResultConsumedAndLength) {
  const ParseCase& c = GetParam();
  // For a row with its own count this is 0 and is not used; the comparison below then takes
  // c.consumed.
  const size_t expectedConsumed = c.consumed == kAll ? c.input.size() : 0;
  // Both outputs start with values no row expects, so a parse that forgot to set them would fail
  // the checks.
  size_t consumed = 99;
  bool exceeded = true;
  std::unique_ptr<RespValue> value;
  ASSERT_EQ(
      ParseRespValue(c.input.data(), c.input.size(), RespLimits::Unlimited(),
                     &consumed, &exceeded, &value),
      c.result);
  EXPECT_FALSE(exceeded);
  // Neither malformed nor incomplete input may hand out a partly built value, so the pointer has
  // to stay null.
  if (c.result != 1) {
    EXPECT_EQ(value, nullptr);
    return;
  }
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(consumed, c.consumed == kAll ? expectedConsumed : c.consumed);
  EXPECT_EQ(value->encodedLength(), c.encodedLength);
}

// The scan has no value to hand back, so its result and count are the whole answer. Callers that
// find frames by scanning depend on both matching the parse.
TEST_P(GrammarTest, ScanAgreesWithParse) {
  const ParseCase& c = GetParam();
  size_t scanned = 99;
  bool exceeded = true;
  ASSERT_EQ(ScanRespValue(c.input.data(), c.input.size(),
                          RespLimits::Unlimited(), &scanned, &exceeded),
            c.result);
  EXPECT_FALSE(exceeded);
  if (c.result == 1) {
    EXPECT_EQ(scanned, c.consumed == kAll ? c.input.size() : c.consumed);
  } else {
    // Without a whole value the count must be written as 0, replacing the 99, so that a caller who
    // advances by it stays in place.
    EXPECT_EQ(scanned, 0u);
  }
}

// ParseRespValue picks the class from the marker. Here the test picks it and calls Parse on the
// object directly, so both ways in are held to the same table.
TEST_P(GrammarTest, KindsOwnParseAgrees) {
  const ParseCase& c = GetParam();
  if (c.input.empty()) return;
  std::unique_ptr<RespValue> value;
  switch (c.input[0]) {
    case '*':
      value = std::make_unique<RespArray>();
      break;
    case '$':
      value = std::make_unique<RespBulkString>();
      break;
    case ':':
      value = std::make_unique<RespInteger>();
      break;
    case '+':
    // Both markers share one class, and the parse records which of them it saw as the kind.
    case '-':
      value = std::make_unique<RespSimpleString>();
      break;
    default:
      // Rows such as "PING" or "?x" have no class that could be tried.
      return;
  }
  size_t consumed = 0;
  ASSERT_EQ(value->Parse(c.input.data(), c.input.size(), &consumed), c.result);
  if (c.result == 1) {
    EXPECT_EQ(value->encodedLength(), c.encodedLength);
  }
}

// The row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GrammarTest,
                         ::testing::ValuesIn(GrammarCases()),
                         [](const auto& info) { return info.param.name; });

// Called directly, a class accepts its own marker alone. Another kind's marker is malformed even
// when the bytes form a valid value, as "$1\r\na\r\n" does for an array.
TEST(RespParseTest, WrongMarkerForTheKindIsMalformed) {
  size_t consumed = 0;
  RespArray array;
  EXPECT_EQ(array.Parse("$1\r\na\r\n", 7, &consumed), 0);
  RespBulkString bulk;
  EXPECT_EQ(bulk.Parse("*0\r\n", 4, &consumed), 0);
  RespInteger integer;
  EXPECT_EQ(integer.Parse("+1\r\n", 4, &consumed), 0);
  RespSimpleString simple;
  EXPECT_EQ(simple.Parse(":1\r\n", 4, &consumed), 0);
  // Null data is malformed whatever length is claimed. An answer of -1 would leave the caller
  // waiting for bytes that cannot help.
  EXPECT_EQ(array.Parse(nullptr, 4, &consumed), 0);
}

TEST(RespParseTest, NeverReadsBeyondAvailable) {
  // The bytes past available would complete the value; they must not count.
  const std::string bytes = "*1\r\n$3\r\nabc\r\n";
  for (size_t n = 1; n < bytes.size(); ++n) {
    // The block has exactly n bytes, so a read at index n leaves the allocation and a memory
    // checker can report it. Cutting the length passed for the full string would hide such a read.
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), bytes.data(), n);
    RespArray array;
    size_t consumed = 0;
    EXPECT_EQ(array.Parse(exact.get(), n, &consumed), -1) << "cut at " << n;
  }
}

// Puts a nil and an empty bulk string side by side because they must stay distinct: nil has null
// data, while empty has length 0 and a real block.
TEST(RespParseTest, ParsedValuesHoldTheirContent) {
  const std::string bytes =
      "*5\r\n$3\r\nSET\r\n$-1\r\n$0\r\n\r\n+ok\r\n:-12\r\n"s;
  RespArray array;
  size_t consumed = 0;
  ASSERT_EQ(array.Parse(bytes.data(), bytes.size(), &consumed), 1);
  // Fatal on purpose, since the lines below index elements 0 to 4.
  ASSERT_EQ(array.Count(), 5);
  RespBulkString* name = array.BulkItem(0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->length(), 3);
  EXPECT_STREQ(name->data(), "SET");
  RespBulkString* nil = array.BulkItem(1);
  ASSERT_NE(nil, nullptr);
  EXPECT_TRUE(nil->IsNil());
  EXPECT_EQ(nil->data(), nullptr);
  RespBulkString* empty = array.BulkItem(2);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length(), 0);
  ASSERT_NE(empty->data(), nullptr);  // a one-byte block holding the zero
  EXPECT_EQ(empty->data()[0], '\0');
  // The kind must be asserted before the cast; static_cast checks nothing and would misread an
  // element of another class.
  ASSERT_EQ(array.Item(3)->kind(), RespKind::SimpleString);
  EXPECT_EQ(static_cast<RespSimpleString*>(array.Item(3))->text(), "ok");
  ASSERT_EQ(array.Item(4)->kind(), RespKind::Integer);
  EXPECT_EQ(static_cast<RespInteger*>(array.Item(4))->value(), -12);
  // BulkItem answers null for an element that is not a bulk string, here "+ok", whereas Item
  // returns an element of whatever kind. A nil bulk string still counts as one, as element 1
  // showed.
  EXPECT_EQ(array.BulkItem(3), nullptr);
  // Parsing well does not make an array a request. This one mixes a nil, a simple string and an
  // integer with its bulk strings.
  EXPECT_FALSE(array.IsRequest());
}

TEST(RespParseTest, BinaryPayloadKeepsEveryByteAndAZeroAfter) {
  // Seven bytes with a CR LF and a zero inside. The announced length alone decides where the
  // payload ends, so neither may cut it short.
  const std::string payload = "a\r\n\0\rb\n"s;
  const std::string bytes = "$7\r\n" + payload + "\r\n";
  RespBulkString bulk;
  size_t consumed = 0;
  ASSERT_EQ(bulk.Parse(bytes.data(), bytes.size(), &consumed), 1);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(bulk.view(), payload);
  EXPECT_EQ(bulk.data()[7], '\0');
}

// The same object is parsed twice to show that each parse sets the kind anew. An error kind left
// from the first reply would turn "+fine" into a failure. The marker itself stays out of the text.
TEST(RespParseTest, ErrorKindComesFromTheMarker) {
  RespSimpleString simple;
  size_t consumed = 0;
  ASSERT_EQ(simple.Parse("-ERR no\r\n", 9, &consumed), 1);
  EXPECT_EQ(simple.kind(), RespKind::Error);
  EXPECT_EQ(simple.text(), "ERR no");
  ASSERT_EQ(simple.Parse("+fine\r\n", 7, &consumed), 1);
  EXPECT_EQ(simple.kind(), RespKind::SimpleString);
}

// Both the elements and the length must start over. Appending would give three elements, and the
// length must be 11: four bytes for the count line and seven for "c".
TEST(RespParseTest, ParsingAgainReplacesTheOldElements) {
  RespArray array;
  size_t consumed = 0;
  const std::string first = "*2\r\n$1\r\na\r\n$1\r\nb\r\n";
  const std::string second = "*1\r\n$1\r\nc\r\n";
  ASSERT_EQ(array.Parse(first.data(), first.size(), &consumed), 1);
  ASSERT_EQ(array.Parse(second.data(), second.size(), &consumed), 1);
  ASSERT_EQ(array.Count(), 1);
  EXPECT_EQ(array.BulkItem(0)->view(), "c");
  EXPECT_EQ(array.encodedLength(), 11);
}

// Requests cut at every byte offset wait for more.
class CutPointTest : public ::testing::TestWithParam<std::string> {};

// Cuts start at one byte because an empty input counts as malformed, not as incomplete. Parse and
// scan must both answer -1 at each cut, since a 0 would condemn a request that was merely arriving
// slowly.
TEST_P(CutPointTest, EveryProperPrefixIsIncomplete) {
  const std::string& bytes = GetParam();
  for (size_t n = 1; n < bytes.size(); ++n) {
    RespArray array;
    size_t consumed = 0;
    bool exceeded = false;
    EXPECT_EQ(array.Parse(bytes.data(), n, &consumed), -1) << "cut at " << n;
    EXPECT_EQ(ScanRespValue(bytes.data(), n, RespLimits::Connection(),
                            &consumed, &exceeded),
              -1)
        << "cut at " << n;
  }
  RespArray array;
  size_t consumed = 0;
  // The array that gets the full input is a new one, so nothing from the cut attempts can help it.
  ASSERT_EQ(array.Parse(bytes.data(), bytes.size(), &consumed), 1);
  EXPECT_EQ(consumed, bytes.size());
}

// The rows place cuts where a wrong verdict is likely: between the digits of "*12", after the CR
// LF inside a ten-byte payload, within a nil length, and inside a nested array.
INSTANTIATE_TEST_SUITE_P(
    Requests, CutPointTest,
    ::testing::Values(
        "*1\r\n$4\r\nPING\r\n",
        "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$10\r\nvalue\r\n\0xy\r\n"s,
        "*2\r\n$3\r\nGET\r\n$-1\r\n", "*2\r\n$03\r\nGET\r\n$0\r\n\r\n",
        "*12\r\n" + Repeat("$1\r\nx\r\n", 12),
        "*1\r\n*2\r\n$1\r\na\r\n*1\r\n$1\r\nb\r\n"));

// Pairs an accepted spelling with the one form the encoder writes for it.
struct EncodingCase {
  const char* name;
  std::string input;
  std::string canonical;
};

class CanonicalEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// Checks a full round trip: the input is parsed, its value written in canonical form, and that
// form parsed again. The second parse must consume all of it and arrive at the same length.
TEST_P(CanonicalEncodingTest, ReencodesCanonicallyAndReparsesTheSame) {
  const EncodingCase& c = GetParam();
  std::unique_ptr<RespValue> value;
  size_t consumed = 0;
  bool exceeded = false;
  ASSERT_EQ(
      ParseRespValue(c.input.data(), c.input.size(), RespLimits::Unlimited(),
                     &consumed, &exceeded, &value),
      1);
  EXPECT_EQ(consumed, c.input.size());
  // Callers size their buffers from this length before encoding, so it must count the canonical
  // bytes and not the bytes read.
  ASSERT_EQ(value->encodedLength(), static_cast<int32_t>(c.canonical.size()));
  std::unique_ptr<char[]> block = value->Encode();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block.get(), value->encodedLength()), c.canonical);
  // Encode adds a zero behind the counted bytes; EncodeTo, checked next, does not.
  EXPECT_EQ(block[value->encodedLength()], '\0');

  // Into a caller's buffer: the same bytes, nothing written past them.
  std::string out(c.canonical.size() + 1, '#');
  // The extra '#' stands where a closing zero would land. A caller can thus encode several values
  // back to back, or into a buffer of exactly encodedLength() bytes.
  ASSERT_EQ(value->EncodeTo(out.data()), 1);
  EXPECT_EQ(out, c.canonical + "#");

  std::unique_ptr<RespValue> again;
  ASSERT_EQ(
      ParseRespValue(c.canonical.data(), c.canonical.size(),
                     RespLimits::Unlimited(), &consumed, &exceeded, &again),
      1);
  EXPECT_EQ(consumed, c.canonical.size());
  EXPECT_EQ(again->encodedLength(), value->encodedLength());
}

// What the parser tolerates is not written back. The closing bytes "XY" become CR LF, a count of
// -7 becomes 0, and ": -0042abc" loses its space, zeros and letters to become ":-42". Nil stays
// "$-1" and does not turn into an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalEncodingTest,
    ::testing::Values(
        EncodingCase{"AlreadyCanonical", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n",
                     "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"},
        EncodingCase{"LengthZeroThree", "*1\r\n$03\r\nabc\r\n",
                     "*1\r\n$3\r\nabc\r\n"},
        EncodingCase{"PlusCount", "*+1\r\n$1\r\nx\r\n", "*1\r\n$1\r\nx\r\n"},
        EncodingCase{"ClosingBytesBecomeCrLf", "$2\r\nabXY", "$2\r\nab\r\n"},
        EncodingCase{"NilWithZero", "$-01\r\n", "$-1\r\n"},
        EncodingCase{"EmptyLengthLine", "$\r\n\r\n", "$0\r\n\r\n"},
        EncodingCase{"NegativeCount", "*-7\r\n", "*0\r\n"},
        EncodingCase{"EmptyCountLine", "*\r\n", "*0\r\n"},
        EncodingCase{"IntegerText", ": -0042abc\r\n", ":-42\r\n"},
        EncodingCase{"IntegerNoDigits", ":\r\n", ":0\r\n"},
        EncodingCase{"ErrorKeepsMarker", "-ERR x\r\n", "-ERR x\r\n"},
        EncodingCase{"Mixed", "*3\r\n+OK\r\n:007\r\n*1\r\n$-1\r\n",
                     "*3\r\n+OK\r\n:7\r\n*1\r\n$-1\r\n"},
        EncodingCase{"BinaryBulk", "$4\r\n\0\r\n\0\r\n"s,
                     "$4\r\n\0\r\n\0\r\n"s}),
    [](const auto& info) { return info.param.name; });

// Arrays nested deeper than kRespMaxDepth are malformed; nothing recurses.
class DepthTest : public ::testing::Test {
 protected:
  // Each "*1" header opens an array whose single element is the next header, so depth counts the
  // open arrays. An empty innermost leaves the chain incomplete.
  static std::string Nested(int depth, const std::string& innermost) {
    return Repeat("*1\r\n", depth) + innermost;
  }
  // Goes through the array's own Parse without limits, as Scan below does with Unlimited(), so the
  // depth bound is what can stop either of them.
  static int Parse(const std::string& bytes) {
    RespArray array;
    size_t consumed = 0;
    return array.Parse(bytes.data(), bytes.size(), &consumed);
  }
  static int Scan(const std::string& bytes) {
    size_t consumed = 0;
    bool exceeded = false;
    return ScanRespValue(bytes.data(), bytes.size(), RespLimits::Unlimited(),
                         &consumed, &exceeded);
  }
};

// The bound is inclusive: kRespMaxDepth open arrays with a bulk string inside are accepted. Length
// and encoding are checked too, because they must cope with the same depth.
TEST_F(DepthTest, GreatestDepthParses) {
  const std::string bytes = Nested(kRespMaxDepth, "$1\r\na\r\n");
  EXPECT_EQ(Parse(bytes), 1);
  EXPECT_EQ(Scan(bytes), 1);
  RespArray array;
  size_t consumed = 0;
  ASSERT_EQ(array.Parse(bytes.data(), bytes.size(), &consumed), 1);
  EXPECT_EQ(array.encodedLength(), static_cast<int32_t>(bytes.size()));
  std::unique_ptr<char[]> block = array.Encode();
  EXPECT_EQ(std::string(block.get(), array.encodedLength()), bytes);
}

// The input is complete and well formed apart from its depth, so the 0 comes from the bound.
TEST_F(DepthTest, OneDeeperIsMalformed) {
  EXPECT_EQ(Parse(Nested(kRespMaxDepth + 1, "$1\r\na\r\n")), 0);
  EXPECT_EQ(Scan(Nested(kRespMaxDepth + 1, "$1\r\na\r\n")), 0);
}

TEST_F(DepthTest, TooDeepIsMalformedBeforeTheRestArrives) {
  // At the greatest depth another element may still arrive, so the parser waits. If its first byte
  // is '*', that byte alone settles the matter, before any count is read.
  EXPECT_EQ(Parse(Nested(kRespMaxDepth, "")), -1);
  EXPECT_EQ(Parse(Nested(kRespMaxDepth, "*")), 0);
  EXPECT_EQ(Scan(Nested(kRespMaxDepth, "*")), 0);
}

TEST_F(DepthTest, DeepNestingDoesNotExhaustTheStack) {
  // A million headers, four megabytes in all. Handling each level with a nested call could
  // overflow the stack; the verdict must come at the first array past the bound.
  const std::string bytes = Nested(1000000, "");
  EXPECT_EQ(Parse(bytes), 0);
  EXPECT_EQ(Scan(bytes), 0);
}

// The outer arrays and the three-element one reach kRespMaxDepth - 1, and each inner array adds
// one while it is open. If a finished sibling, including the empty "*0", were not taken off again,
// the later ones would pass the bound.
TEST_F(DepthTest, SiblingsDoNotAddDepth) {
  EXPECT_EQ(Parse(Nested(kRespMaxDepth - 2,
                         "*3\r\n*1\r\n$1\r\na\r\n*0\r\n*1\r\n:1\r\n")),
            1);
}

// A passed limit and malformed input both give 0, so exceeded is what tells the two apart.
struct LimitCase {
  const char* name;
  std::string input;
  RespLimits limits;
  int result;
  bool exceeded;
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTest, ParseAndScanGiveTheVerdict) {
  const LimitCase& c = GetParam();
  RespArray array;
  size_t parsed = 0;
  // Starts as the opposite of the expected answer, so the parse has to write it in either case.
  bool parseExceeded = !c.exceeded;
  EXPECT_EQ(array.Parse(c.input.data(), c.input.size(), &parsed, c.limits,
                        &parseExceeded),
            c.result);
  EXPECT_EQ(parseExceeded, c.exceeded);

  size_t scanned = 0;
  bool scanExceeded = !c.exceeded;
  EXPECT_EQ(ScanRespValue(c.input.data(), c.input.size(), c.limits, &scanned,
                          &scanExceeded),
            c.result);
  EXPECT_EQ(scanExceeded, c.exceeded);
  // Holds for failures as well: both must leave the same count when they stop early.
  EXPECT_EQ(scanned, parsed);
  if (c.result == 1) {
    EXPECT_EQ(parsed, c.input.size());
  }
}

// Bounds the total alone, so neither the element count nor a bulk length can be what stops the
// cases that use it.
constexpr RespLimits kTotal60{SIZE_MAX, SIZE_MAX, 60};

// A limit is judged when its line is whole: "*11\r" waits, "*11\r\n" exceeds, and "*11x" is
// plainly malformed. The total may be reached but not passed: 36 bytes read, 22 announced and 2
// closing make 60. With small elements, the count line and eleven nils also make 60, and the
// twelfth nil passes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitTest,
    ::testing::Values(
        LimitCase{"ElevenElementsAnnounced", "*11\r\n",
                  RespLimits::Unauthenticated(), 0, true},
        LimitCase{"TenElementsWait", "*10\r\n", RespLimits::Unauthenticated(),
                  -1, false},
        LimitCase{"HugeCountAnnounced", "*99999999\r\n",
                  RespLimits::Unauthenticated(), 0, true},
        LimitCase{"CountLineNotEndedYet", "*11\r",
                  RespLimits::Unauthenticated(), -1, false},
        LimitCase{"MalformedBeforeTheLimit", "*11x\r\n",
                  RespLimits::Unauthenticated(), 0, false},
        LimitCase{"NestedCount", "*1\r\n*11\r\n", RespLimits::Unauthenticated(),
                  0, true},
        LimitCase{"BulkOverSixteenKiB", "*1\r\n$16385\r\n",
                  RespLimits::Unauthenticated(), 0, true},
        LimitCase{"BulkOfSixteenKiBWaits", "*1\r\n$16384\r\nab",
                  RespLimits::Unauthenticated(), -1, false},
        LimitCase{"HugeBulkAnnounced", "*2\r\n$4\r\nAUTH\r\n$99999999\r\n",
                  RespLimits::Unauthenticated(), 0, true},
        LimitCase{"NilBulkWithinLimits", "*1\r\n$-1\r\n",
                  RespLimits::Unauthenticated(), 1, false},
        LimitCase{"CompleteWithinLimits", "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n",
                  RespLimits::Unauthenticated(), 1, false},
        // 36 bytes read when the second bulk announces 23 and its two
        // closing bytes: 61 > 60.
        LimitCase{"TotalPassedByAnnouncedPayload",
                  "*2\r\n$20\r\n" + std::string(20, 'a') + "\r\n$23\r\n",
                  kTotal60, 0, true},
        LimitCase{"TotalReachedExactly",
                  "*2\r\n$20\r\n" + std::string(20, 'a') + "\r\n$22\r\n" +
                      std::string(22, 'b') + "\r\n",
                  kTotal60, 1, false},
        LimitCase{"TotalPassedBySmallElements",
                  "*20\r\n" + Repeat("$-1\r\n", 12), kTotal60, 0, true},
        LimitCase{"PlainLimitsLetHugeRequestsWait",
                  "*99999999\r\n$99999999\r\n", RespLimits::Connection(), -1,
                  false}),
    [](const auto& info) { return info.param.name; });

// Pins the numbers, since sessions rely on them. 512u << 20 is 536870912 bytes, the total in both
// sets; the element count is bounded at 10 before authentication and unbounded by Connection().
TEST(RespLimitsTest, NamedBoundsForSessions) {
  EXPECT_EQ(RespLimits::Unauthenticated().maxElements, 10u);
  EXPECT_EQ(RespLimits::Unauthenticated().maxBulkLength, 16384u);
  EXPECT_EQ(RespLimits::Unauthenticated().maxTotalBytes, 512u << 20);
  EXPECT_EQ(RespLimits::Connection().maxTotalBytes, 512u << 20);
  EXPECT_EQ(RespLimits::Connection().maxElements, SIZE_MAX);
}

TEST(RespLimitsTest, TrickledAnnouncementIsCaughtAtItsLineEnd) {
  // A client that announces a huge bulk before authenticating and sends the
  // bytes one at a time is stopped as soon as the length line is whole.
  const std::string bytes = "*2\r\n$4\r\nAUTH\r\n$99999999\r\n";
  for (size_t n = 1; n <= bytes.size(); ++n) {
    size_t consumed = 0;
    bool exceeded = false;
    // This call keeps no state, so it reads from the first byte each time and the verdict depends
    // on the n bytes alone.
    const int result = ScanRespValue(
        bytes.data(), n, RespLimits::Unauthenticated(), &consumed, &exceeded);
    // Until the final LF the digits could not be judged, so -1 without a limit verdict is right
    // even when all eight nines are there.
    const bool whole = n == bytes.size();
    EXPECT_EQ(result, whole ? 0 : -1) << "after " << n << " bytes";
    EXPECT_EQ(exceeded, whole) << "after " << n << " bytes";
  }
}

// This form of Parse takes no limits and has no output to report one. The announcement that is
// refused before authentication therefore just waits for more bytes.
TEST(RespLimitsTest, PlainParseNeverReportsALimit) {
  const std::string bytes = "*99999999\r\n$99999999\r\n";
  RespArray array;
  size_t consumed = 0;
  EXPECT_EQ(array.Parse(bytes.data(), bytes.size(), &consumed), -1);
}

// Scan and parse agree on inputs mutated from valid requests: a table cannot
// reach every corner of the grammar. The fuzzer does this at large.
TEST(ScanAgreementTest, AgreesOnMutatedRequests) {
  const std::vector<std::string> seeds = {
      "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\nvalue\r\n",
      "*2\r\n*1\r\n:12\r\n+OK\r\n",
      "*4\r\n$-1\r\n-ERR\r\n$0\r\n\r\n*0\r\n",
  };
  // Holds markers, digits, signs and line ends, so that edits tend to give nearly valid input and
  // reach past the first byte. The sizeof - 1 below leaves out the closing zero.
  const char alphabet[] = "*$+-:0123456789\r\nab";
  // The fixed seed gives the same sequence in each run, so a disagreement can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = alphabet[random() % (sizeof(alphabet) - 1)];
          break;
        case 1:
          bytes.insert(at, 1, alphabet[random() % (sizeof(alphabet) - 1)]);
          break;
        default:
          // Keeps at least one byte, because the next edit takes a remainder by bytes.size(),
          // which must not be zero.
          if (bytes.size() > 1) bytes.erase(at, 1);
      }
    }
    // Tight enough for the seeds to meet them: the five bytes of "value" are already too long a
    // bulk string. Comparing under Unlimited() as well keeps the grammar itself covered.
    const RespLimits limits{3, 4, 40};
    for (const RespLimits& l : {RespLimits::Unlimited(), limits}) {
      size_t scanned = 0;
      size_t parsed = 0;
      bool scanExceeded = false;
      bool parseExceeded = false;
      std::unique_ptr<RespValue> value;
      const int scan =
          ScanRespValue(bytes.data(), bytes.size(), l, &scanned, &scanExceeded);
      const int parse = ParseRespValue(bytes.data(), bytes.size(), l, &parsed,
                                       &parseExceeded, &value);
      // Fatal, with the input printed, so the first disagreement is the one reported. Counts and
      // limit verdicts are compared for failures too.
      ASSERT_EQ(scan, parse) << bytes;
      ASSERT_EQ(scanned, parsed) << bytes;
      ASSERT_EQ(scanExceeded, parseExceeded) << bytes;
    }
  }
}

// A scan resumed piece by piece gives what one scan of the same bytes gives,
// at every cut: result, consumed count and limit verdict.
struct ResumeCase {
  std::string name;
  std::string input;
  RespLimits limits;
};

class ResumedScanTest : public ::testing::TestWithParam<ResumeCase> {};

// Feeds growing prefixes of one input and compares the resumed scan with a fresh scan of the same
// prefix. The steps of 1, 2 and 5 make the pauses fall at different places within lines and
// payloads.
TEST_P(ResumedScanTest, AgreesWithOneScanAtEveryCut) {
  const ResumeCase& c = GetParam();
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}}) {
    // Belongs to one value in progress, so each step size needs its own. It is valid only while
    // the caller passes the same bytes again with more behind them.
    RespScanState state;
    // Running to size + step makes the last round cover the whole input even if step does not
    // divide it: with 33 bytes and step 5, n ends at 35 and have at 33.
    for (size_t n = step; n < c.input.size() + step; n += step) {
      const size_t have = std::min(n, c.input.size());
      size_t whole = 99;
      size_t resumed = 99;
      bool wholeExceeded = true;
      bool resumedExceeded = true;
      const int one =
          ScanRespValue(c.input.data(), have, c.limits, &whole, &wholeExceeded);
      const int again = ScanRespValue(c.input.data(), have, c.limits, &state,
                                      &resumed, &resumedExceeded);
      ASSERT_EQ(again, one) << "step " << step << ", " << have << " bytes";
      ASSERT_EQ(resumed, whole) << "step " << step << ", " << have;
      ASSERT_EQ(resumedExceeded, wholeExceeded) << "step " << step;
      // Any verdict other than -1 ends the value, malformed or over a limit included. The offset
      // must then be 0, or the next value would be scanned from the middle.
      if (one != -1) {
        // Done with this value: the state starts the next one afresh.
        EXPECT_EQ(state.offset(), 0u);
        break;
      }
      EXPECT_LE(state.offset(), have);
    }
  }
}

// The late cases need a verdict that depends on what earlier calls had counted. In TotalMetLate 27
// bytes are read when 30 more and their closing two are announced, and 59 passes 40. Incomplete
// never gets a verdict, so its state lives through all rounds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumedScanTest,
    ::testing::Values(
        ResumeCase{"Request", "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\nvalue\r\n",
                   RespLimits::Connection()},
        ResumeCase{"Nested", "*3\r\n*2\r\n:1\r\n*1\r\n+OK\r\n$-1\r\n*0\r\n",
                   RespLimits::Unlimited()},
        ResumeCase{"LongBulk",
                   "*2\r\n$3\r\nGET\r\n$40\r\n" + std::string(40, 'k') + "\r\n",
                   RespLimits::Unlimited()},
        ResumeCase{"MalformedLate", "*3\r\n$1\r\na\r\n$1\r\nb\r\n$x\r\n",
                   RespLimits::Unlimited()},
        ResumeCase{"ErrorInside", "*2\r\n-ERR no\r\n:12345\r\n",
                   RespLimits::Unlimited()},
        ResumeCase{"LimitMetLate",
                   "*2\r\n$4\r\nAUTH\r\n$16385\r\n" + std::string(100, 'p'),
                   RespLimits::Unauthenticated()},
        ResumeCase{"TotalMetLate", "*4\r\n$3\r\nabc\r\n$3\r\ndef\r\n$30\r\n",
                   RespLimits{8, 64, 40}},
        ResumeCase{"Incomplete", "*5\r\n$1\r\na\r\n$2\r\nbc\r\n",
                   RespLimits::Unlimited()}),
    [](const auto& info) { return info.param.name; });

// An incomplete request's bulk payload bytes, lines left out, whether the
// scan saw the bytes at once or resumed one byte at a time.
struct PayloadCase {
  std::string name;
  std::string input;  // an incomplete value
  // Counts payload bytes that have arrived, not those announced, and leaves out markers, lengths
  // and line ends.
  size_t payload;
};

class ScanPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(ScanPayloadTest, CountsBulkPayloadsOnly) {
  const PayloadCase& c = GetParam();
  // The first step hands over everything in one call, the second a byte at a time. A resumed scan
  // that counted a payload again after each pause would give a larger number in the second.
  for (size_t step : {c.input.size(), size_t{1}}) {
    RespScanState state;
    int result = 0;
    // Has no condition of its own: have is capped at the input size, and the loop breaks after the
    // scan that saw all of it.
    for (size_t have = std::min(step, c.input.size());;
         have = std::min(have + step, c.input.size())) {
      size_t consumed = 0;
      bool exceeded = false;
      result = ScanRespValue(c.input.data(), have, RespLimits::Connection(),
                             &state, &consumed, &exceeded);
      if (have == c.input.size()) break;
    }
    // The count is checked for a value still in progress, so a row that completed or failed would
    // make the comparison below meaningless.
    ASSERT_EQ(result, -1) << "step " << step;
    EXPECT_EQ(state.payloadBytes(), c.payload) << "step " << step;
  }
}

// InsideALargeValue adds 3 for "SET", 1 for "k" and the 600 bytes received out of 1000. In
// BeforeTheValuesEnd the CR after "SET" is not counted, and nil and empty values add nothing,
// which leaves the 2 of "ab".
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanPayloadTest,
    ::testing::Values(
        PayloadCase{"Header", "*3\r\n$3\r", 0},
        PayloadCase{"InsideTheFirstValue", "*3\r\n$3\r\nSE", 2},
        PayloadCase{"BeforeTheValuesEnd", "*3\r\n$3\r\nSET\r", 3},
        PayloadCase{"AfterTwoValues", "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5", 6},
        PayloadCase{
            "InsideALargeValue",
            "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1000\r\n" + std::string(600, 'v'),
            604},
        PayloadCase{"NilAndEmptyValues", "*3\r\n$-1\r\n$0\r\n\r\n$4\r\nab", 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
