// Runs a stream of commands on a store, then replays the command-log records
// they made on a second store, as a restart does: whatever the commands,
// every reply is one whole RESP value, and the replay lands on the same live
// rows, values and expiries as the store the clients saw.
//
// Input layout: requests separated by '\n', words by ' '; a word may hold
// any other byte. fuzz/command_replay.dict holds the command and option
// words.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "commands/command_executor.h"
#include "commands/connection_state.h"
#include "resp/resp_parser.h"
#include "resp/resp_value.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"
#include "tests/support/test_services.h"

namespace {

using brindled::CommandExecutor;
using brindled::KvStore;
using brindled::NowMs;
using brindled::ParseRespValue;
using brindled::RespArray;
using brindled::RespLimits;
using brindled::RespValue;
using brindled::testing::TestServices;

constexpr int kMaxRequests = 48;
constexpr int kMaxWords = 12;
constexpr int kShards = 4;

// A live row as both stores must hold it.
struct Row {
  std::string value;
  int64_t expireAt;
  bool operator==(const Row& other) const {
    return value == other.value && expireAt == other.expireAt;
  }
};
using Rows = std::map<std::pair<int, std::string>, Row>;

void AppendKey(void* keys, const char* bytes, int length) {
  static_cast<std::vector<std::string>*>(keys)->emplace_back(
      bytes, static_cast<size_t>(length));
}

void CopyValue(void* value, const char* bytes, int length) {
  static_cast<std::string*>(value)->assign(bytes == nullptr ? "" : bytes,
                                           static_cast<size_t>(length));
}

// Every row of store live at now, read in slices of key order.
Rows LiveRows(brindled::ShardedStore* store, int databases, int64_t now) {
  Rows rows;
  for (int s = 0; s < store->count(); ++s) {
    brindled::StoreLease lease(store->shard(s));
    KvStore* shard = lease.store();
    for (int db = 0; db < databases; ++db) {
      std::string after;
      for (;;) {
        std::vector<std::string> keys;
        const int listed =
            shard->ListKeysAfter(db, after.data(), static_cast<int>(after.size()),
                                 64, AppendKey, &keys, now);
        if (listed < 0) __builtin_trap();
        for (const std::string& key : keys) {
          Row row{{}, 0};
          int length = 0;
          if (shard->GetEntry(db, key.c_str(), &length, CopyValue, &row.value,
                              &row.expireAt, now) != 1) {
            __builtin_trap();
          }
          rows.emplace(std::make_pair(db, key), std::move(row));
        }
        if (listed < 64) break;
        after = keys.back();
      }
    }
  }
  return rows;
}

// Splits the input into requests of words.
std::vector<std::unique_ptr<RespArray>> Requests(std::string_view input) {
  std::vector<std::unique_ptr<RespArray>> requests;
  while (!input.empty() && static_cast<int>(requests.size()) < kMaxRequests) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view()
                                          : input.substr(end + 1);
    auto request = std::make_unique<RespArray>();
    while (request->Count() < kMaxWords) {
      const size_t space = line.find(' ');
      request->AddBulk(line.substr(0, space));
      if (space == std::string_view::npos) break;
      line = line.substr(space + 1);
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

// Runs a captured record (one or several requests) on the replay.
void Replay(CommandExecutor& replay, brindled::ConnectionState& connection,
            const brindled::testing::CapturedRecord& record) {
  std::string_view bytes = record.bytes;
  RespArray select;
  select.AddBulk("SELECT");
  select.AddBulk(std::to_string(record.db));
  replay.Execute(select, connection);
  while (!bytes.empty()) {
    RespArray request;
    size_t consumed = 0;
    // A record the executor made is always whole and well formed.
    if (request.Parse(bytes.data(), bytes.size(), &consumed) != 1 ||
        !request.IsRequest()) {
      __builtin_trap();
    }
    replay.Execute(request, connection);
    bytes.remove_prefix(consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestServices* live = [] {
    auto* services = new TestServices();
    if (services->store.Open(kShards) != 1) __builtin_trap();
    return services;
  }();
  static TestServices* restored = [] {
    auto* services = new TestServices();
    if (services->store.Open(kShards) != 1) __builtin_trap();
    return services;
  }();
  for (TestServices* services : {live, restored}) {
    brindled::AllShardsLease all(&services->store);
    for (int s = 0; s < kShards; ++s) {
      if (services->store.shard(s)->store()->ClearAll() != 1) __builtin_trap();
    }
    (void)services->commandLog.Take();
  }

  const std::vector<std::unique_ptr<RespArray>> requests =
      Requests(std::string_view(reinterpret_cast<const char*>(data), size));
  {
    CommandExecutor executor(live->services());
    brindled::ConnectionState connection;
    connection.authenticated = true;
    for (const std::unique_ptr<RespArray>& request : requests) {
      executor.Execute(*request, connection);
      const std::string_view reply = executor.reply();
      size_t consumed = 0;
      bool limitExceeded = false;
      std::unique_ptr<RespValue> value;
      if (ParseRespValue(reply.data(), reply.size(), RespLimits::Unlimited(), &consumed,
                         &limitExceeded, &value) != 1 ||
          consumed != reply.size()) {
        __builtin_trap();
      }
      if (executor.CloseAfterRequest(connection)) break;
    }
  }

  {
    CommandExecutor replay(restored->services());
    replay.logWrites = 0;
    brindled::ConnectionState connection;
    connection.authenticated = true;
    for (const auto& record : live->commandLog.Take()) {
      Replay(replay, connection, record);
    }
  }

  // Compared a millisecond after the last command: a row due at the very
  // moment the live store removed it is due for the replay's too, as it
  // always is by the time a restarted server replays.
  const int databases = live->settings.databaseCount;
  const int64_t done = NowMs();
  int64_t now = NowMs();
  while (now <= done) now = NowMs();
  if (!(LiveRows(&live->store, databases, now) ==
        LiveRows(&restored->store, databases, now))) {
    __builtin_trap();
  }
  return 0;
}
