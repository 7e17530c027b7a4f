/*
 * Holds the table that gives each command its route, accepted element counts, key positions, log
 * flag and handler, and finds a row by name in either letter case. At compile time the row numbers
 * are sorted by name length into kOrder, and kByLength marks the slice of each length, so
 * FindCommand compares a name only with rows of its own length. Two static_asserts hold the rows
 * to what the lookup and the executor rely on, and a row that breaks a rule stops the build. The
 * data is constant, so threads read it without locks and no set-up call is needed.
 */
#include "commands/command_table.h"

#include <array>
#include <functional>

#include "commands/handlers.h"

namespace brindled {

namespace {

// Folds only ASCII a to z and leaves other bytes, such as _ and digits, as they are; the process
// locale plays no part.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Shortest and longest command name.
constexpr int kMinNameLength = 3;
// Also sizes the length index and the lower-case name buffers. INCRBYFLOAT sets it, so a longer
// command name needs a larger value here, or the assertion on the rows fails.
constexpr int kMaxNameLength = 11;

// In blocks by command family; the index below finds them by name length.
constexpr CommandRow kRows[] = {
    // SET's forms with GET or KEEPTTL take any count (value_commands.cc).
    {"SET", CommandRoute::kKey, CountsFrom(3), kOneKey, true, HandleSet},
    {"GET", CommandRoute::kKey, CountsOf(2), kOneKey, false, HandleGet},
    {"TTL", CommandRoute::kKey, CountsOf(2), kOneKey, false, HandleTtl},
    {"DEL", CommandRoute::kKey, CountsFrom(2), kEveryKey, true, HandleDel},
    {"PING", CommandRoute::kExact, CountsOf(1), kNoKeys, false, HandlePing},
    {"QUIT", CommandRoute::kExact, CountsOf(1), kNoKeys, false, HandleQuit},
    {"KEYS", CommandRoute::kExact, CountsOf(2), kNoKeys, false, HandleKeys},
    // Answered by the password rule itself, before authentication.
    {"AUTH", CommandRoute::kAuth, CountsBetween(2, 3), kNoKeys, false, nullptr},
    {"INFO", CommandRoute::kByName, CountsFrom(1), kNoKeys, false, HandleInfo},
    {"ECHO", CommandRoute::kByName, CountsOf(2), kNoKeys, false, HandleEcho},
    // Transactions: each answers its own wrong counts, as redis-server does.
    {"EXEC", CommandRoute::kByName, CountsFrom(1), kNoKeys, false, HandleExec},
    {"PTTL", CommandRoute::kKey, CountsOf(2), kOneKey, false, HandlePttl},
    // LOCK key owner [EX s | PX ms] [FENCE] [WAIT ms].
    {"LOCK", CommandRoute::kKey, CountsBetween(3, 8), kOneKey, true,
     HandleLock},
    // Of several keys and the keyspace.
    {"MGET", CommandRoute::kKey, CountsFrom(2), kEveryKey, false, HandleMget},
    {"MSET", CommandRoute::kKey, CountsFrom(3), kKeyValuePairs, true,
     HandleMset},
    {"TYPE", CommandRoute::kKey, CountsOf(2), kOneKey, false, HandleType},
    {"COPY", CommandRoute::kKey, CountsFrom(3), kTwoKeys, true, HandleCopy},
    {"SCAN", CommandRoute::kExact, CountsFrom(2), kNoKeys, false, HandleScan},
    {"SETNX", CommandRoute::kKey, CountsOf(3), kOneKey, true, HandleSetNx},
    // Transactions.
    {"MULTI", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleMulti},
    {"WATCH", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleWatch},
    // Of several keys and the keyspace.
    {"TOUCH", CommandRoute::kKey, CountsFrom(2), kEveryKey, false, HandleTouch},
    {"HELLO", CommandRoute::kByName, CountsFrom(1), kNoKeys, false, HandleHello,
     /*authOption=*/true},
    {"DBSIZE", CommandRoute::kExact, CountsOf(1), kNoKeys, false, HandleDbSize},
    {"SELECT", CommandRoute::kExact, CountsOf(2), kNoKeys, false, HandleSelect},
    {"CLIENT", CommandRoute::kByName, CountsFrom(2), kNoKeys, false,
     HandleClient},
    {"CONFIG", CommandRoute::kByName, CountsFrom(2), kNoKeys, false,
     HandleConfig},
    {"EXPIRE", CommandRoute::kKey, CountsFrom(3), kOneKey, true, HandleExpire},
    {"EXISTS", CommandRoute::kKey, CountsFrom(2), kEveryKey, false,
     HandleExists},
    {"UNLOCK", CommandRoute::kKey, CountsOf(3), kOneKey, true, HandleUnlock},
    {"LOCKINFO", CommandRoute::kKey, CountsOf(2), kOneKey, false,
     HandleLockInfo},
    // Of several keys and the keyspace.
    {"MSETNX", CommandRoute::kKey, CountsFrom(3), kKeyValuePairs, true,
     HandleMsetNx},
    {"UNLINK", CommandRoute::kKey, CountsFrom(2), kEveryKey, true, HandleDel},
    {"RENAME", CommandRoute::kKey, CountsOf(3), kTwoKeys, true, HandleRename},
    {"FLUSHDB", CommandRoute::kExact, CountsOf(1), kNoKeys, true,
     HandleFlushDb},
    {"COMMAND", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleCommand},
    {"PEXPIRE", CommandRoute::kKey, CountsFrom(3), kOneKey, true,
     HandlePexpire},
    {"PERSIST", CommandRoute::kKey, CountsOf(2), kOneKey, true, HandlePersist},
    {"RENEWEX", CommandRoute::kKey, CountsOf(4), kOneKey, true, HandleRenewEx},
    {"RENEWPX", CommandRoute::kKey, CountsOf(4), kOneKey, true, HandleRenewPx},
    // Transactions.
    {"DISCARD", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleDiscard},
    {"UNWATCH", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleUnwatch},
    {"FLUSHALL", CommandRoute::kExact, CountsOf(1), kNoKeys, true,
     HandleFlushAll},
    {"EXPIREAT", CommandRoute::kKey, CountsFrom(3), kOneKey, true,
     HandleExpireAt},
    // Of several keys and the keyspace.
    {"RENAMENX", CommandRoute::kKey, CountsOf(3), kTwoKeys, true,
     HandleRenameNx},
    {"PEXPIREAT", CommandRoute::kKey, CountsFrom(3), kOneKey, true,
     HandlePexpireAt},
    // Of several keys and the keyspace.
    {"RANDOMKEY", CommandRoute::kExact, CountsOf(1), kNoKeys, false,
     HandleRandomKey},

    // Strings and counters.
    {"SETEX", CommandRoute::kKey, CountsOf(4), kOneKey, true, HandleSetEx},
    {"PSETEX", CommandRoute::kKey, CountsOf(4), kOneKey, true, HandlePsetEx},
    {"GETSET", CommandRoute::kKey, CountsOf(3), kOneKey, true, HandleGetSet},
    {"GETDEL", CommandRoute::kKey, CountsOf(2), kOneKey, true, HandleGetDel},
    {"GETEX", CommandRoute::kKey, CountsFrom(2), kOneKey, true, HandleGetEx},
    {"APPEND", CommandRoute::kKey, CountsOf(3), kOneKey, true, HandleAppend},
    {"STRLEN", CommandRoute::kKey, CountsOf(2), kOneKey, false, HandleStrlen},
    {"GETRANGE", CommandRoute::kKey, CountsOf(4), kOneKey, false,
     HandleGetRange},
    {"SETRANGE", CommandRoute::kKey, CountsOf(4), kOneKey, true,
     HandleSetRange},
    {"INCR", CommandRoute::kKey, CountsOf(2), kOneKey, true, HandleIncr},
    {"DECR", CommandRoute::kKey, CountsOf(2), kOneKey, true, HandleDecr},
    {"INCRBY", CommandRoute::kKey, CountsOf(3), kOneKey, true, HandleIncrBy},
    {"DECRBY", CommandRoute::kKey, CountsOf(3), kOneKey, true, HandleDecrBy},
    {"INCRBYFLOAT", CommandRoute::kKey, CountsOf(3), kOneKey, true,
     HandleIncrByFloat},

    // Scripts: their keys follow numkeys, and each command a script calls
    // is checked and logged for itself. EVAL and EVALSHA may write, so they
    // wait, as writes do, while the command log cannot be written.
    {"EVAL", CommandRoute::kByName, CountsFrom(1), kNoKeys, true, HandleEval},
    {"EVALSHA", CommandRoute::kByName, CountsFrom(1), kNoKeys, true,
     HandleEvalSha},
    {"EVAL_RO", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleEvalRo},
    {"EVALSHA_RO", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleEvalShaRo},
    {"SCRIPT", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
     HandleScript},
};

// Taken from the array itself, so a row added to the table resizes the order, the index and the
// lower-case names with it.
constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);

// The row numbers in order of name length, the table's order within one
// length.
constexpr std::array<int, kRowCount> OrderByLength() {
  // One pass over the rows per length, appending the matches. INCR stands far down the table but
  // lands in slot 18, right after the 4 three-letter names and the 14 four-letter ones above it,
  // and ahead of SETNX.
  std::array<int, kRowCount> order{};
  int at = 0;
  for (size_t length = 0; length <= kMaxNameLength; ++length) {
    for (int i = 0; i < kRowCount; ++i) {
      if (kRows[i].name.size() == length) order[static_cast<size_t>(at++)] = i;
    }
  }
  return order;
}

constexpr std::array<int, kRowCount> kOrder = OrderByLength();

// The rows of each name length: [first, end) in kOrder.
struct RowRange {
  // Both stay 0 for a length no row has, which makes an empty range that a lookup loop skips.
  int first = 0;
  int end = 0;
};

constexpr std::array<RowRange, kMaxNameLength + 1> IndexByLength() {
  std::array<RowRange, kMaxNameLength + 1> index{};
  // Walks kOrder backwards. The first row met of a length is its last slot and fixes end; each
  // further one lowers first. An end of 0 can mean not yet set because a set one is at least 1.
  // The 4 three-letter names give [0, 4) and the 17 four-letter names [4, 21). This needs the rows
  // of one length to be adjacent, as OrderByLength leaves them.
  for (int i = kRowCount - 1; i >= 0; --i) {
    const size_t length = kRows[kOrder[static_cast<size_t>(i)]].name.size();
    if (index[length].end == 0) index[length].end = i + 1;
    index[length].first = i;
  }
  return index;
}

constexpr std::array<RowRange, kMaxNameLength + 1> kByLength = IndexByLength();

// FindCommand folds only the request's letters, so a row spelled in lower case could never match,
// and of two rows with one name the later could never be reached. The inner loop compares each row
// with those before it, which covers every pair once.
constexpr bool RowsAreUpperCaseAndUnique() {
  for (int i = 0; i < kRowCount; ++i) {
    const std::string_view name = kRows[i].name;
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) {
      return false;
    }
    for (char c : name) {
      if ((c < 'A' || c > 'Z') && c != '_') return false;
    }
    for (int j = 0; j < i; ++j) {
      if (kRows[j].name == name) return false;
    }
  }
  return true;
}
static_assert(RowsAreUpperCaseAndUnique(),
              "rows are spelled in upper case (and _), each name once, within the "
              "name lengths the index covers");

// The executor hands a key-routed row's handler element 1 as its key, and
// a row routed otherwise none.
constexpr bool KeysMatchRoutes() {
  // Tested in both directions: a key route must start its keys at element 1, and a row starting
  // them there must have the key route. A step below 1 is refused for key routes because
  // IsKeyPosition would then find no keys at all.
  for (const CommandRow& row : kRows) {
    const bool routedByKey = row.route == CommandRoute::kKey;
    if (routedByKey != (row.keys.first == 1)) return false;
    if (!routedByKey && (row.keys.last != 0 || row.keys.step != 0)) {
      return false;
    }
    if (routedByKey && row.keys.step < 1) return false;
  }
  return true;
}
static_assert(KeysMatchRoutes(),
              "a key-routed row's first key is element 1; no other row names "
              "a key");

// The rows' names in lower case, in row order.
struct LowerNames {
  // Zero-filled and one byte wider than the longest name, so each entry ends in a zero byte and
  // can be handed out as a C string.
  char names[kRowCount][kMaxNameLength + 1] = {};
};

constexpr LowerNames MakeLowerNames() {
  LowerNames lower;
  for (int i = 0; i < kRowCount; ++i) {
    const std::string_view name = kRows[i].name;
    for (size_t at = 0; at < name.size(); ++at) {
      lower.names[i][at] = char(name[at] - 'A' + 'a');
    }
  }
  return lower;
}

constexpr LowerNames kLowerNames = MakeLowerNames();

}  // namespace

// In the table's own order, not by length. The rows are static, so pointers to them stay valid for
// the life of the process.
std::span<const CommandRow> CommandRows() { return kRows; }

// The row's address gives its number, so pass a reference to the table's own row: a copy lies
// outside the array and gets an empty string. std::less is used because the built-in < promises no
// consistent order for pointers into different objects.
const char* LowerName(const CommandRow& row) {
  const std::less<const CommandRow*> before;
  if (before(&row, kRows) || !before(&row, kRows + kRowCount)) return "";
  return kLowerNames.names[&row - kRows];
}

// The name comes with its length and needs no zero byte at its end. The length test must come
// first: it keeps the index access in bounds and ensures that name[0] exists.
const CommandRow* FindCommand(const char* name, int64_t length) {
  if (name == nullptr || length < kMinNameLength || length > kMaxNameLength) {
    return nullptr;
  }
  const RowRange range = kByLength[static_cast<size_t>(length)];
  const char first = Upper(name[0]);
  for (int i = range.first; i < range.end; ++i) {
    const CommandRow& row = kRows[kOrder[static_cast<size_t>(i)]];
    const std::string_view candidate = row.name;
    // Most rows of a length drop out on this one letter. For getex, six of the seven five-letter
    // rows are skipped here and only GETEX is compared further.
    if (candidate[0] != first) continue;
    int64_t at = 1;
    while (at < length &&
           Upper(name[at]) == candidate[static_cast<size_t>(at)]) {
      ++at;
    }
    // The comparison stops early at the first difference, so reaching the full length means every
    // letter agreed. Names are unique, so the first match is the only one.
    if (at == length) return &row;
  }
  return nullptr;
}

// Null covers a missing or nil name as well as an unknown one. The executor's Check tells them
// apart by testing for nil before it looks at the row.
const CommandRow* FindCommand(const RespArray& request) {
  const RespBulkString* name = request.BulkItem(0);
  if (name == nullptr || name->IsNil()) return nullptr;
  return FindCommand(name->data(), name->length());
}

// Compares with a given word without consulting the table, so the word need not be a command that
// has a row. Both sides are folded, so command may be in either case; lengths must be equal, so a
// prefix does not match.
bool IsCommand(const char* name, int64_t length, std::string_view command) {
  if (name == nullptr || length != static_cast<int64_t>(command.size())) {
    return false;
  }
  for (size_t i = 0; i < command.size(); ++i) {
    if (Upper(name[i]) != Upper(command[i])) return false;
  }
  return true;
}

}  // namespace brindled
