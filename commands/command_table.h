// The command table: one row per command name, telling how a request with
// that name is routed and checked, where its keys are, whether it writes
// the command log, and which handler answers it. A request's name is
// looked up once; the session and the executor both work from the row.
//
// Threading: the table is constant; every function here is pure and safe
// from any thread.
// Ownership: rows are static; a row pointer stays valid for the process.
#ifndef BRINDLED_COMMANDS_COMMAND_TABLE_H_
#define BRINDLED_COMMANDS_COMMAND_TABLE_H_

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>

#include "resp/resp_value.h"

namespace brindled {

class CommandContext;

// Where the executor routes a request, in the order it checks them.
enum class CommandRoute : uint8_t {
  // INFO, ECHO, HELLO, CLIENT, CONFIG, COMMAND: by name alone, at any
  // element count (a count the row does not take is answered "wrong number
  // of arguments"). MULTI, EXEC, DISCARD, WATCH and UNWATCH too, taking
  // every count and answering a wrong one themselves.
  kByName,
  // PING, QUIT, DBSIZE, FLUSHDB, FLUSHALL, KEYS, SELECT: only at the counts
  // the row takes; at any other count element 1 is checked as a key would
  // be, and a request that passes is "command not support".
  kExact,
  // Names a key in element 1, the first of its key positions: the key is
  // checked (1 to 128 bytes) before the row's counts, then the handler runs.
  kKey,
  // AUTH: answered only before authentication, but for AUTH user password
  // on a server without a password; otherwise as kExact at a count it does
  // not take.
  kAuth,
};

// The element counts a row takes: bit n for n elements, the top bit for
// kOpenCount elements and more.
using ElementCounts = uint32_t;
inline constexpr int kOpenCount = 31;

constexpr ElementCounts CountsOf(int count) {
  return ElementCounts{1} << count;
}
constexpr ElementCounts CountsFrom(int first) {
  return ~ElementCounts{0} << first;
}
constexpr ElementCounts CountsBetween(int first, int last) {
  return CountsFrom(first) & ~CountsFrom(last + 1);
}
constexpr bool TakesCount(ElementCounts counts, int count) {
  return ((counts >> (count < kOpenCount ? count : kOpenCount)) & 1u) != 0;
}
// The arity the common RESP servers' COMMAND reports for counts: n when
// they are exactly n elements, -n when they are n or more, or several
// counts from n on (SET, LOCK).
constexpr int Arity(ElementCounts counts) {
  const int fewest = std::countr_zero(counts);
  if (fewest < kOpenCount && counts == CountsOf(fewest)) return fewest;
  return -fewest;
}

// Runs one request of the row's command and leaves its reply on the
// context (commands/handlers.h). key is element 1 for kKey rows
// (zero-terminated, 1 to 128 bytes), else null.
using CommandHandler = void (*)(CommandContext& context,
                                const RespArray& request, const char* key);

// The longest key the store takes, in bytes.
inline constexpr int64_t kMaxKeyLength = 128;

// Where a request's keys are, as the common RESP servers' command tables
// say it: the elements of the first and the last key, and the step between
// keys. A negative last counts from the end (-1: the last element); 0, 0, 0
// names no key.
struct KeyPositions {
  int8_t first;
  int8_t last;
  int8_t step;
};
inline constexpr KeyPositions kNoKeys = {0, 0, 0};
inline constexpr KeyPositions kOneKey = {1, 1, 1};
// EXISTS: every element after the name.
inline constexpr KeyPositions kEveryKey = {1, -1, 1};
// MSET: key value pairs.
inline constexpr KeyPositions kKeyValuePairs = {1, -1, 2};
// RENAME, COPY: elements 1 and 2.
inline constexpr KeyPositions kTwoKeys = {1, 2, 1};

struct CommandRow {
  // Upper case; requests match it apart from ASCII letter case.
  std::string_view name;
  CommandRoute route;
  ElementCounts counts;
  KeyPositions keys;
  // Appends to the command log when it changes data.
  bool writesLog;
  CommandHandler handler;
  // HELLO: an AUTH option carries the password, so before authentication
  // the handler answers a request that has one, under the password rule.
  bool authOption = false;
};

// How many keys a request of count elements names by row's key positions; 0
// when the request is too short to hold them.
constexpr int KeyCount(const CommandRow& row, int count) {
  const KeyPositions keys = row.keys;
  if (keys.first <= 0 || keys.step <= 0 || count <= keys.first) return 0;
  const int last = keys.last < 0 ? count + keys.last : keys.last;
  if (last < keys.first || last >= count) return 0;
  return (last - keys.first) / keys.step + 1;
}

// The row of the command name (length bytes), or null for an unknown name.
// No allocation: a switch on the length, then a compare per candidate.
const CommandRow* FindCommand(const char* name, int64_t length);
// The row of a request's name (element 0); null for a nil or unknown name.
const CommandRow* FindCommand(const RespArray& request);

// Every row of the table, for COMMAND.
std::span<const CommandRow> CommandRows();
// The row's name in lower case, zero-terminated, as COMMAND and CLIENT LIST
// show it; it lives for the process. "" for a row not of CommandRows().
const char* LowerName(const CommandRow& row);

// True when name (length bytes) is command: the lengths must be equal and
// the bytes equal apart from ASCII letter case.
bool IsCommand(const char* name, int64_t length, std::string_view command);

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_COMMAND_TABLE_H_
