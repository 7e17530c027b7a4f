/*
 * Turns decimal text into 64-bit integers in two separate loops: one stops at the first non-digit
 * and wraps on overflow, the other rejects both.
 */
#include "resp/decimal.h"

#include <limits>

namespace brindled {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

int64_t ParseDecimal(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Unsigned arithmetic gives the wrap-around without undefined behaviour.
  uint64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // Negation is modulo 2^64: 5 becomes 2^64 - 5, which the cast reads as -5.
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

int ReadCheckedDigits(const char* text, size_t from, size_t length,
                      bool negative, int64_t* value) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Summed on the negative side, which reaches one further than the
  // positive.
  int64_t sum = 0;
  for (size_t i = from; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    const int digit = text[i] - '0';
    // Tested before multiplying, so sum cannot overflow: at -922337203685477580 a digit 8 still
    // fits and lands on kMin, while 9 is refused.
    if (sum < (kMin + digit) / 10) return 0;
    sum = sum * 10 - digit;
  }
  // kMin has no positive counterpart, so negating it would overflow.
  if (!negative && sum == kMin) return 0;
  *value = negative ? sum : -sum;
  return 1;
}

}  // namespace brindled
