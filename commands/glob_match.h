// GlobMatch: whether a key's bytes match a KEYS pattern, in the syntax of
// the common RESP servers, byte for byte and case-sensitive:
//   *       any run of bytes, the empty one too
//   ?       any one byte
//   [set]   one byte of the set: bytes, ranges a-z and \x for the byte x;
//           [^set] is one byte not in it. [!a] is the set of ! and a, not
//           a negation. A ] right after [ or [^ closes the set, so []
//           matches nothing and [^] any byte. A range goes either way round
//           ([z-a] is [a-z]) and ends at the byte after its -, whatever it
//           is ([a-]] is the range from a to ]); a - first, last or after a
//           range is a byte of the set. A range compares bytes as signed
//           numbers, as redis-server 7 does: 0x80 to 0xff come before 0x00,
//           so [\x7f-\x80] is every byte. A set left open runs to the
//           pattern's end.
//   \x      the byte x; a \ at the pattern's end is itself.
//   other   itself.
// The empty pattern matches only the empty text.
//
// Threading: safe from any thread (pure).
#ifndef BRINDLED_COMMANDS_GLOB_MATCH_H_
#define BRINDLED_COMMANDS_GLOB_MATCH_H_

#include <string_view>

namespace brindled {

// 1 when text matches pattern, else 0. Time is at most about
// pattern.size() * text.size() steps: only the last * backtracks.
[[nodiscard]] int GlobMatch(std::string_view pattern, std::string_view text);

// The bytes every match begins with: the pattern up to its first *, ?, [
// or \. Those are all of the pattern when it holds none of them.
std::string_view GlobLiteralPrefix(std::string_view pattern);

// 1 when the pattern matches every text (it is one or more * alone).
[[nodiscard]] int GlobMatchesAll(std::string_view pattern);

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_GLOB_MATCH_H_
