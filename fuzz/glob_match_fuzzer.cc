// Fuzzes the KEYS pattern matcher: the first byte splits the input into a
// pattern and a text. The match must finish without reading past either,
// a text escaped byte by byte must match itself, and a pattern with a *
// put before it must match whatever the pattern matches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/glob_match.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const size_t rest = size - 1;
  const size_t split = data[0] < rest ? data[0] : rest;
  const std::string_view pattern(bytes, split);
  const std::string_view text(bytes + split, rest - split);

  const int matched = brindled::GlobMatch(pattern, text);
  Check(matched == 0 || matched == 1);
  if (matched == 1) {
    Check(brindled::GlobMatch(std::string("*").append(pattern), text) == 1);
  }
  std::string escaped;
  for (char c : text) {
    escaped.push_back('\\');
    escaped.push_back(c);
  }
  Check(brindled::GlobMatch(escaped, text) == 1);
  const std::string_view prefix = brindled::GlobLiteralPrefix(pattern);
  if (matched == 1) Check(text.substr(0, prefix.size()) == prefix);
  return 0;
}
