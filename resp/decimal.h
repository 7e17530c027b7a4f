// The one decimal rule by which lengths, settings and command arguments
// become numbers: leading white space is skipped, one optional sign is taken,
// then decimal digits up to the first other character; no digits give 0.
// Overflow is not detected: the value wraps modulo 2^64.
#ifndef BRINDLED_RESP_DECIMAL_H_
#define BRINDLED_RESP_DECIMAL_H_

#include <cstddef>
#include <cstdint>

namespace brindled {

// Reads at most length bytes of text and stops early at a zero byte.
// Thread-safe (pure).
int64_t ParseDecimal(const char* text, size_t length);

// The same rule, narrowed to 32 bits with the same wrap-around.
inline int32_t ParseDecimal32(const char* text, size_t length) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(ParseDecimal(text, length))));
}

// The one overflow-checked reader, beside that rule: the decimal digits
// text[from, length) as a number within 64 bits, negative when negative is
// set. 1 read; 0 for any other byte or past the bounds (no digits read 0).
// Command arguments and the settings' numbers both come through it.
int ReadCheckedDigits(const char* text, size_t from, size_t length,
                      bool negative, int64_t* value);

}  // namespace brindled

#endif  // BRINDLED_RESP_DECIMAL_H_
