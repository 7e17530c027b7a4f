#include "commands/glob_match.h"

#include <cstddef>

namespace brindled {

namespace {

// Whether byte c is in the set that begins at pattern[at] (just past its
// [). *end is where the pattern goes on after the set.
bool InSet(std::string_view pattern, size_t at, unsigned char c, size_t* end) {
  bool negate = false;
  if (at < pattern.size() && pattern[at] == '^') {
    negate = true;
    ++at;
  }
  bool found = false;
  while (at < pattern.size() && pattern[at] != ']') {
    const auto first = static_cast<unsigned char>(pattern[at]);
    if (first == '\\' && at + 1 < pattern.size()) {
      found |= static_cast<unsigned char>(pattern[at + 1]) == c;
      at += 2;
    } else if (at + 2 < pattern.size() && pattern[at + 1] == '-') {
      // Signed, as redis-server compares: 0x80 to 0xff sort below 0x00.
      auto low = static_cast<signed char>(first);
      auto high = static_cast<signed char>(pattern[at + 2]);
      if (low > high) {
        const auto swap = low;
        low = high;
        high = swap;
      }
      const auto byte = static_cast<signed char>(c);
      found |= byte >= low && byte <= high;
      at += 3;
    } else {
      found |= first == c;
      ++at;
    }
  }
  *end = at < pattern.size() ? at + 1 : at;
  return found != negate;
}

// Whether the one-byte element of the pattern at *at matches c; on a match
// *at moves past it.
bool StepOne(std::string_view pattern, size_t* at, unsigned char c) {
  const char p = pattern[*at];
  if (p == '?') {
    ++*at;
    return true;
  }
  if (p == '[') {
    size_t end;
    if (!InSet(pattern, *at + 1, c, &end)) return false;
    *at = end;
    return true;
  }
  if (p == '\\' && *at + 1 < pattern.size()) {
    if (static_cast<unsigned char>(pattern[*at + 1]) != c) return false;
    *at += 2;
    return true;
  }
  if (static_cast<unsigned char>(p) != c) return false;
  ++*at;
  return true;
}

}  // namespace

int GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  // After the last * seen: where the pattern resumes, and the text byte
  // the * would take next when what follows it fails.
  size_t starPattern = std::string_view::npos;
  size_t starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return 1;
      starPattern = p;
      starText = t;
      continue;
    }
    if (p < pattern.size() &&
        StepOne(pattern, &p, static_cast<unsigned char>(text[t]))) {
      ++t;
      continue;
    }
    // Every element but * takes exactly one byte, so giving the last * one
    // byte more is the only choice left to try.
    if (starPattern == std::string_view::npos) return 0;
    p = starPattern;
    t = ++starText;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size() ? 1 : 0;
}

std::string_view GlobLiteralPrefix(std::string_view pattern) {
  const size_t special = pattern.find_first_of("*?[\\");
  return special == std::string_view::npos ? pattern
                                           : pattern.substr(0, special);
}

int GlobMatchesAll(std::string_view pattern) {
  return !pattern.empty() &&
                 pattern.find_first_not_of('*') == std::string_view::npos
             ? 1
             : 0;
}

}  // namespace brindled
