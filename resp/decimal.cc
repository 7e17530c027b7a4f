/*
 * Parses in three forward steps, white space, sign and digits, each checking length before it
 * touches a byte.
 */
#include "resp/decimal.h"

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
  // For "-5" value is 5 and becomes 2^64 - 5, which the cast turns into -5.
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}
