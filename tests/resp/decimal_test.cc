// The overflow-checked decimal reader that command arguments and settings
// share: digits alone, within 64 bits on either side.
#include "resp/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using brindled::ReadCheckedDigits;

namespace {

// The sign never reaches the reader: the caller skips it through from and passes it as negative,
// so "-42" is read from index 1, while "+5" read from 0 is refused at the plus.
TEST(ReadCheckedDigitsTest, DigitsAloneWithinSixtyFourBits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    size_t from;
    // Decides which bound applies. The digits 9223372036854775808 are refused without it and give
    // kMin with it, because the negative side reaches one further.
    bool negative;
    int read;
    int64_t value;
  };
  const Case cases[] = {
      {"0", 0, false, 1, 0},
      {"42", 0, false, 1, 42},
      {"-42", 1, true, 1, -42},
      {"", 0, false, 1, 0},  // the callers refuse an empty number themselves
      {"9223372036854775807", 0, false, 1, kMax},
      {"9223372036854775808", 0, false, 0, 0},
      {"-9223372036854775808", 1, true, 1, kMin},
      {"-9223372036854775809", 1, true, 0, 0},
      {"99999999999999999999999", 0, false, 0, 0},
      {"12a", 0, false, 0, 0},
      {"1 2", 0, false, 0, 0},
      {"+5", 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(ReadCheckedDigits(c.text.data(), c.from, c.text.size(),
                                c.negative, &value),
              c.read)
        << c.text;
    // A refusal promises nothing here about the output, so value is compared on success alone.
    if (c.read == 1) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
