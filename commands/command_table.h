// The command table: one row per command name, telling how a request with
// that name is routed and checked, whether it needs the store, whether it
// writes the command log, and which handler answers it. A request's name is
// looked up once; the session and the executor both work from the row.
//
// Threading: the table is constant; every function here is pure and safe
// from any thread.
// Ownership: rows are static; a row pointer stays valid for the process.
#ifndef BRINDLED_COMMANDS_COMMAND_TABLE_H_
#define BRINDLED_COMMANDS_COMMAND_TABLE_H_

#include <cstdint>
#include <string_view>

#include "resp/resp_value.h"

class CommandExecutor;

namespace brindled {

struct ConnectionState;

// Where the executor routes a request, in the order it checks them.
enum class CommandRoute : uint8_t {
  // INFO, ECHO, HELLO, CLIENT: by name alone, at any element count (a count
  // the row does not take is answered "wrong number of arguments").
  kByName,
  // PING, QUIT, DBSIZE, FLUSHDB, FLUSHALL, KEYS, SELECT: only at the counts
  // the row takes; at any other count the name is treated as unknown.
  kExact,
  // Names a key in element 1 (needs-key): the key is checked (1 to 128
  // bytes) before the row's counts, then the handler runs.
  kKey,
  // AUTH: answered only before authentication; afterwards the name is
  // treated as unknown.
  kAuth,
};

// Whether a command needs the store, and so the store's combiner.
enum class StoreUse : uint8_t {
  kNone,
  kAlways,
  // INFO: only when its keyspace section is asked for.
  kKeyspaceSection,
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

// Runs one request of the row's command and leaves its reply on the
// executor. key is element 1 for kKey rows (zero-terminated, 1 to 128
// bytes), else null.
using CommandHandler = void (*)(CommandExecutor& executor,
                                const RespArray& request, const char* key,
                                ConnectionState& state);

struct CommandRow {
  // Upper case; requests match it apart from ASCII letter case.
  std::string_view name;
  CommandRoute route;
  ElementCounts counts;
  StoreUse store;
  // Appends to the command log when it changes data.
  bool writesLog;
  CommandHandler handler;
};

// The row of the command name (length bytes), or null for an unknown name.
// No allocation: a switch on the length, then a compare per candidate.
const CommandRow* FindCommand(const char* name, int64_t length);
// The row of a request's name (element 0); null for a nil or unknown name.
const CommandRow* FindCommand(const RespArray& request);

// False for the requests answered without the store (PING, QUIT, AUTH,
// SELECT, ECHO, HELLO, CLIENT at any count, INFO without its keyspace
// section, and a nil name), so a run of them need not wait for it. An
// unknown name counts as touching it. row is FindCommand(request).
bool TouchesStore(const CommandRow* row, const RespArray& request);

// True when name (length bytes) is command: the lengths must be equal and
// the bytes equal apart from ASCII letter case.
bool IsCommand(const char* name, int64_t length, std::string_view command);

// Builds the table; names the executor's handlers, so the executor lets it.
struct CommandTable;

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_COMMAND_TABLE_H_
