// GlobMatch (commands/glob_match.h): every pattern of the table against
// every key of kKeys. The matches were recorded from redis-server 7.0.15
// (KEYS pattern over a database holding just kKeys, as a set, sorted here
// in byte order).
#include "commands/glob_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using brindled::GlobLiteralPrefix;
using brindled::GlobMatch;
using brindled::GlobMatchesAll;

// Runs the glob functions over fixed tables and compares their exact results. Every pattern in
// kCases meets every key here, and a key that a case does not list must not match, so adding a key
// means revisiting the list of each case. Inputs that do not suit this grid, such as the empty
// text and runs of 200 bytes, are tested as pairs of pattern and text. The keys with \x escapes
// are raw bytes, because matching works on bytes and not on characters.
const std::vector<std::string> kKeys = {
    "a",        "b",        "c",       "z",       "A",       "-",     "^",
    "]",        "[",        "\\",      "!",       "_",       "ab",    "a-",
    "abc",      "aXc",      "Abc",     "he",      "hello",   "hallo", "hxllo",
    "hllo",     "heeeello", "Hello",   "h*llo",   "h?llo",   "h[llo", "h-llo",
    "h!llo",    "h\\llo",   "rs:dx:1", "rs:dx:2", "rs:dy:1", "x\\",   "\xff",
    "\xc3\xa9", "\x7f",     "\x80"};

struct GlobCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores, as GoogleTest requires.
  const char* name;
  // A std::string and not a C string, so that a pattern can contain a zero byte; such cases pass
  // the length explicitly.
  std::string pattern;
  std::vector<std::string> matches;
};

// Some results surprise. A reversed range is swapped. In "[a-]" the bracket is the end of the
// range, not of the set, so it covers ']' to 'a'. An unclosed set works as if it closed at the end
// of the pattern. Range ends compare as signed bytes: \xff is -1, so "[a-\xff]" means -1 to 97 and
// takes '!' but not 'b', while "[\x7f-\x80]" spans -128 to 127, every byte. Comparing unsigned
// bytes would break the Signed cases.
const GlobCase kCases[] = {
    {"Star",
     "*",
     {"!",     "-",        "A",       "Abc",     "Hello",    "[",     "\\",
      "]",     "^",        "_",       "a",       "a-",       "aXc",   "ab",
      "abc",   "b",        "c",       "h!llo",   "h*llo",    "h-llo", "h?llo",
      "h[llo", "h\\llo",   "hallo",   "he",      "heeeello", "hello", "hllo",
      "hxllo", "rs:dx:1",  "rs:dx:2", "rs:dy:1", "x\\",      "z",     "\x7f",
      "\x80",  "\xc3\xa9", "\xff"}},
    {"Stars",
     "***",
     {"!",     "-",        "A",       "Abc",     "Hello",    "[",     "\\",
      "]",     "^",        "_",       "a",       "a-",       "aXc",   "ab",
      "abc",   "b",        "c",       "h!llo",   "h*llo",    "h-llo", "h?llo",
      "h[llo", "h\\llo",   "hallo",   "he",      "heeeello", "hello", "hllo",
      "hxllo", "rs:dx:1",  "rs:dx:2", "rs:dy:1", "x\\",      "z",     "\x7f",
      "\x80",  "\xc3\xa9", "\xff"}},
    {"Empty", "", {}},
    {"OneByte",
     "?",
     {"!", "-", "A", "[", "\\", "]", "^", "_", "a", "b", "c", "z", "\x7f",
      "\x80", "\xff"}},
    {"TwoBytes", "??", {"a-", "ab", "he", "x\\", "\xc3\xa9"}},
    {"Prefix", "rs:dx:*", {"rs:dx:1", "rs:dx:2"}},
    {"Suffix", "*c", {"Abc", "aXc", "abc", "c"}},
    {"Inner", "*a*", {"a", "a-", "aXc", "ab", "abc", "hallo"}},
    {"Question", "a?c", {"aXc", "abc"}},
    {"CaseSensitive", "A*", {"A", "Abc"}},
    {"Literal", "hello", {"hello"}},
    {"SetOf", "h[ae]llo", {"hallo", "hello"}},
    {"Negated",
     "h[^e]llo",
     {"h!llo", "h*llo", "h-llo", "h?llo", "h[llo", "h\\llo", "hallo", "hxllo"}},
    {"BangIsNotNegation", "h[!e]llo", {"h!llo", "hello"}},
    {"Range", "h[a-z]llo", {"hallo", "hello", "hxllo"}},
    {"ReversedRange", "h[z-a]llo", {"hallo", "hello", "hxllo"}},
    {"RangeOverPunctuation", "[Z-a]", {"[", "\\", "]", "^", "_", "a"}},
    {"DashLast", "[a-]", {"]", "^", "_", "a"}},
    {"DashFirst", "[-a]", {"-", "a"}},
    {"DashAlone", "[-]", {"-"}},
    {"DashAfterRange", "[a-c-e]", {"-", "a", "b", "c"}},
    {"RangeToBracket", "[a-]]", {"]", "^", "_", "a"}},
    {"RangeToBackslash", "[a-\\]", {"\\", "]", "^", "_", "a"}},
    {"EscapedDash", "[a\\-z]", {"-", "a", "z"}},
    {"EscapeThenDash", "[\\a-\\c]", {"-", "a", "c"}},
    {"EmptySet", "[]", {}},
    {"EmptySetThenBracket", "[]]", {}},
    {"NegatedEmptySet",
     "[^]",
     {"!", "-", "A", "[", "\\", "]", "^", "_", "a", "b", "c", "z", "\x7f",
      "\x80", "\xff"}},
    {"NegatedEmptySetThenText", "h[^]", {"he"}},
    {"EscapedBracketInSet", "[\\]]", {"]"}},
    {"NegatedCaret",
     "[^^]",
     {"!", "-", "A", "[", "\\", "]", "_", "a", "b", "c", "z", "\x7f", "\x80",
      "\xff"}},
    {"BracketInSet", "[[]", {"["}},
    {"UnclosedBracket", "[", {}},
    {"UnclosedAfterText", "h[", {}},
    {"UnclosedSet", "h[e", {"he"}},
    {"UnclosedNegated",
     "[^a",
     {"!", "-", "A", "[", "\\", "]", "^", "_", "b", "c", "z", "\x7f", "\x80",
      "\xff"}},
    {"UnclosedRange", "[a-b", {"a", "b"}},
    {"UnclosedDash", "[a-", {"-", "a"}},
    {"UnclosedBackslash", "[\\", {"\\"}},
    {"Backslash", "\\", {"\\"}},
    {"TrailingBackslash", "x\\", {"x\\"}},
    {"EscapedBackslash", "x\\\\", {"x\\"}},
    {"EscapedStar", "h\\*llo", {"h*llo"}},
    {"EscapedQuestion", "h\\?llo", {"h?llo"}},
    {"EscapedBracket", "h\\[llo", {"h[llo"}},
    {"EscapedLetter", "\\a", {"a"}},
    {"HighByte", "\xff", {"\xff"}},
    {"HighByteInSet", "[\xc3]?", {"\xc3\xa9"}},
    {"ByteNotCharacter", "?\xa9", {"\xc3\xa9"}},
    {"ZeroByte", std::string("\x00", 1), {}},
    {"NegatedZeroByte",
     std::string("[^\x00]", 4),
     {"!", "-", "A", "[", "\\", "]", "^", "_", "a", "b", "c", "z", "\x7f",
      "\x80", "\xff"}},
    {"SignedRangeUpToHighByte",
     "[a-\xff]",
     {"!", "-", "A", "[", "\\", "]", "^", "_", "a", "\xff"}},
    {"SignedRangeOverEveryByte",
     "[\x7f-\x80]",
     {"!", "-", "A", "[", "\\", "]", "^", "_", "a", "b", "c", "z", "\x7f",
      "\x80", "\xff"}},
    {"SignedHighRange", "[\x80-\xff]*", {"\x80", "\xc3\xa9", "\xff"}},
};

class GlobMatchTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatchTest, MatchesWhatRedisServerMatches) {
  const GlobCase& c = GetParam();
  for (const std::string& key : kKeys) {
    // The list is searched from the start for each key, so its order does not affect the result.
    const bool listed =
        std::find(c.matches.begin(), c.matches.end(), key) != c.matches.end();
    // The result is compared with 1 or 0 exactly; another non-zero value for a match would fail.
    EXPECT_EQ(GlobMatch(c.pattern, key), listed ? 1 : 0)
        << "pattern '" << c.pattern << "' key '" << key << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, GlobMatchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GlobCase>& info) {
                           return std::string(info.param.name);
                         });

struct PairCase {
  std::string pattern;
  std::string text;
  int expected;
};

// Texts the key table cannot hold: the empty one, and long runs.
TEST(GlobMatchPairs, EmptyAndLongTexts) {
  const std::string many(200, 'a');
  // The pattern of seven a's and a final b can place them in more than two trillion ways among 200
  // a's, so a matcher that tries every split would seem to hang. The question marks pin the
  // length: "a*" with 100 of them leaves 99 bytes to the star, while 200 of them would need 201
  // bytes. "[^]" accepts any byte but still needs one, so it fails on the empty text.
  const PairCase cases[] = {
      {"", "", 1},
      {"*", "", 1},
      {"?", "", 0},
      {"[^]", "", 0},
      {"\\", "", 0},
      {"*a*a*a*a*a*a*a*b", many, 0},
      {"*a*a*a*a*a*a*a*", many, 1},
      {"a*" + std::string(100, '?'), many, 1},
      {"a*" + std::string(200, '?'), many, 0},
      {"*?*?*", "ab", 1},
      {"*?*?*", "a", 0},
  };
  for (const PairCase& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(GlobMatchPairs, LiteralPrefix) {
  // The prefix ends at the first star, question mark, bracket or backslash. For "a\\*" that gives
  // "a", although the escaped star is literal too: the result may be shorter than possible, but
  // each match still starts with it.
  const std::pair<std::string, std::string> cases[] = {
      {"rs:dx:*", "rs:dx:"}, {"abc", "abc"},  {"", ""},      {"*", ""},
      {"a?c", "a"},          {"ab[c]", "ab"}, {"a\\*", "a"}, {"[a]b", ""},
  };
  for (const auto& [pattern, prefix] : cases) {
    EXPECT_EQ(GlobLiteralPrefix(pattern), prefix) << pattern;
  }
}

TEST(GlobMatchPairs, MatchesAll) {
  // Only a run of one or more stars counts. The empty pattern matches just the empty text, "*?"
  // needs at least one byte, and an escaped star stands for itself.
  const std::pair<std::string, int> cases[] = {
      {"*", 1}, {"***", 1}, {"", 0}, {"*?", 0}, {"a*", 0}, {"\\*", 0},
  };
  for (const auto& [pattern, all] : cases) {
    EXPECT_EQ(GlobMatchesAll(pattern), all) << pattern;
  }
}

}  // namespace
