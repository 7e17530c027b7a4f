#include "commands/command_table.h"

#include <array>

#include "commands/command_executor.h"
#include "commands/handlers.h"
#include "commands/replies.h"

namespace brindled {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Shortest and longest command name.
constexpr int kMinNameLength = 3;
constexpr int kMaxNameLength = 9;

}  // namespace

struct CommandTable {
  using Executor = CommandExecutor;
  using State = ConnectionState;

  // Grouped by name length, shortest first, for the index below.
  static constexpr CommandRow kRows[] = {
      {"SET", CommandRoute::kKey, CountsBetween(3, 6), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleSet(e.context_, r, key);
       }},
      {"GET", CommandRoute::kKey, CountsOf(2), kOneKey, false,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleGet(e.context_, r, key);
       }},
      {"TTL", CommandRoute::kKey, CountsOf(2), kOneKey, false,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleTtl(e.context_, r, key);
       }},
      {"DEL", CommandRoute::kKey, CountsOf(2), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleDel(e.context_, r, key);
       }},
      {"PING", CommandRoute::kExact, CountsOf(1), kNoKeys, false,
       [](Executor& e, const RespArray&, const char*, State&) {
         e.context_.reply.Set(reply::kPong);
       }},
      {"QUIT", CommandRoute::kExact, CountsOf(1), kNoKeys, false,
       [](Executor&, const RespArray&, const char*, State& state) {
         state.closeRequested = true;
       }},
      {"KEYS", CommandRoute::kExact, CountsOf(2), kNoKeys, false,
       [](Executor& e, const RespArray& r, const char*, State&) {
         e.DoKeys(r);
       }},
      // Answered by the password rule itself, before authentication.
      {"AUTH", CommandRoute::kAuth, CountsOf(2), kNoKeys, false, nullptr},
      {"INFO", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
       [](Executor& e, const RespArray& r, const char*, State&) {
         e.DoInfo(r);
       }},
      {"ECHO", CommandRoute::kByName, CountsOf(2), kNoKeys, false,
       [](Executor& e, const RespArray& r, const char*, State&) {
         e.DoEcho(r);
       }},
      {"PTTL", CommandRoute::kKey, CountsOf(2), kOneKey, false,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandlePttl(e.context_, r, key);
       }},
      {"LOCK", CommandRoute::kKey, CountsOf(3) | CountsOf(5), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleLock(e.context_, r, key);
       }},
      {"SETNX", CommandRoute::kKey, CountsOf(3), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleSetNx(e.context_, r, key);
       }},
      {"HELLO", CommandRoute::kByName, CountsFrom(1), kNoKeys, false,
       [](Executor& e, const RespArray& r, const char*, State& state) {
         e.DoHello(r, state);
       },
       /*authOption=*/true},
      {"DBSIZE", CommandRoute::kExact, CountsOf(1), kNoKeys, false,
       [](Executor& e, const RespArray&, const char*, State&) {
         e.DoDbSize();
       }},
      {"SELECT", CommandRoute::kExact, CountsOf(2), kNoKeys, false,
       [](Executor& e, const RespArray& r, const char*, State&) {
         e.DoSelect(r);
       }},
      {"CLIENT", CommandRoute::kByName, CountsFrom(2), kNoKeys, false,
       [](Executor& e, const RespArray& r, const char*, State&) {
         e.DoClient(r);
       }},
      {"EXPIRE", CommandRoute::kKey, CountsOf(3), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleExpire(e.context_, r, key);
       }},
      {"EXISTS", CommandRoute::kKey, CountsFrom(2), kEveryKey, false,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleExists(e.context_, r, key);
       }},
      {"UNLOCK", CommandRoute::kKey, CountsOf(3), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleUnlock(e.context_, r, key);
       }},
      {"FLUSHDB", CommandRoute::kExact, CountsOf(1), kNoKeys, true,
       [](Executor& e, const RespArray& r, const char*, State&) {
         e.DoFlushDb(r);
       }},
      {"PEXPIRE", CommandRoute::kKey, CountsOf(3), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandlePexpire(e.context_, r, key);
       }},
      {"PERSIST", CommandRoute::kKey, CountsOf(2), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandlePersist(e.context_, r, key);
       }},
      {"RENEWEX", CommandRoute::kKey, CountsOf(4), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleRenewEx(e.context_, r, key);
       }},
      {"RENEWPX", CommandRoute::kKey, CountsOf(4), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleRenewPx(e.context_, r, key);
       }},
      {"FLUSHALL", CommandRoute::kExact, CountsOf(1), kNoKeys, true,
       [](Executor& e, const RespArray& r, const char*, State&) {
         e.DoFlushAll(r);
       }},
      {"EXPIREAT", CommandRoute::kKey, CountsOf(3), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandleExpireAt(e.context_, r, key);
       }},
      {"PEXPIREAT", CommandRoute::kKey, CountsOf(3), kOneKey, true,
       [](Executor& e, const RespArray& r, const char* key, State&) {
         HandlePexpireAt(e.context_, r, key);
       }},
  };
};

namespace {

constexpr int kRowCount = static_cast<int>(sizeof CommandTable::kRows /
                                           sizeof CommandTable::kRows[0]);

// The rows of each name length: [first, end) in kRows.
struct RowRange {
  int first = 0;
  int end = 0;
};

constexpr std::array<RowRange, kMaxNameLength + 1> IndexByLength() {
  std::array<RowRange, kMaxNameLength + 1> index{};
  for (int i = kRowCount - 1; i >= 0; --i) {
    const size_t length = CommandTable::kRows[i].name.size();
    if (index[length].end == 0) index[length].end = i + 1;
    index[length].first = i;
  }
  return index;
}

constexpr std::array<RowRange, kMaxNameLength + 1> kByLength = IndexByLength();

constexpr bool RowsAreGroupedAndUpperCase() {
  for (int i = 0; i < kRowCount; ++i) {
    const std::string_view name = CommandTable::kRows[i].name;
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) {
      return false;
    }
    if (i > 0 && name.size() < CommandTable::kRows[i - 1].name.size()) {
      return false;
    }
    for (char c : name) {
      if (c < 'A' || c > 'Z') return false;
    }
  }
  return true;
}
static_assert(RowsAreGroupedAndUpperCase(),
              "rows are grouped by name length and spelled in upper case");

// The executor hands a key-routed row's handler element 1 as its key, and
// a row routed otherwise none.
constexpr bool KeysMatchRoutes() {
  for (const CommandRow& row : CommandTable::kRows) {
    const bool routedByKey = row.route == CommandRoute::kKey;
    if (routedByKey != (row.keys.first == 1)) return false;
    if (!routedByKey && (row.keys.last != 0 || row.keys.step != 0)) {
      return false;
    }
    if (routedByKey && row.keys.step != 1) return false;
  }
  return true;
}
static_assert(KeysMatchRoutes(),
              "a key-routed row's first key is element 1; no other row names "
              "a key");

}  // namespace

const CommandRow* FindCommand(const char* name, int64_t length) {
  if (name == nullptr || length < kMinNameLength || length > kMaxNameLength) {
    return nullptr;
  }
  const RowRange range = kByLength[static_cast<size_t>(length)];
  const char first = Upper(name[0]);
  for (int i = range.first; i < range.end; ++i) {
    const std::string_view candidate = CommandTable::kRows[i].name;
    if (candidate[0] != first) continue;
    int64_t at = 1;
    while (at < length &&
           Upper(name[at]) == candidate[static_cast<size_t>(at)]) {
      ++at;
    }
    if (at == length) return &CommandTable::kRows[i];
  }
  return nullptr;
}

const CommandRow* FindCommand(const RespArray& request) {
  const RespBulkString* name = request.BulkItem(0);
  if (name == nullptr || name->IsNil()) return nullptr;
  return FindCommand(name->data(), name->length());
}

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
