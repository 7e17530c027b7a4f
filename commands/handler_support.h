// Small helpers the command handlers share: reading arguments, option words
// and times, and holding the store.
//
// Threading: each function works only on what it is given, from any thread;
// a LeasedStore belongs to its thread, like the lease it holds.
#ifndef BRINDLED_COMMANDS_HANDLER_SUPPORT_H_
#define BRINDLED_COMMANDS_HANDLER_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_context.h"
#include "commands/command_table.h"
#include "commands/replies.h"
#include "resp/decimal.h"
#include "resp/resp_limits.h"
#include "resp/resp_value.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

namespace handler {

// Element i of a request; requests hold bulk strings only.
inline const RespBulkString* Arg(const RespArray& request, int i) {
  return request.BulkItem(i);
}

// False for a nil bulk string (the client sent "$-1" in its place).
inline bool Present(const RespBulkString* arg) {
  return arg != nullptr && !arg->IsNil();
}

// The argument's bytes; an empty argument may have no block at all.
inline const char* Bytes(const RespBulkString* arg) {
  return arg->data() != nullptr ? arg->data() : "";
}

// Leaves "-ERR wrong number of arguments for '<name>' command", name as
// the common servers spell it ("multi", "script|load").
void SetWrongArgs(CommandContext& context, const char* name);

// True when a present argument is the option word, letter case aside.
inline bool IsWord(const RespBulkString* arg, std::string_view word) {
  return Present(arg) && brindled::IsCommand(arg->data(), arg->length(), word);
}

// The argument as a whole number: an optional sign and decimal digits
// alone, within 64 bits. 1 read; 0 when it is not one.
[[nodiscard]] int ReadInteger(const RespBulkString* arg, int64_t* value);

// How a time argument is read. A client's request must hold a number, an
// optional sign and decimal digits alone, whose milliseconds fit in 64 bits
// (kChecked). A record of the command log is read as it was when it was
// logged, by the decimal rule, with a result out of range held at its
// limit (kAsLogged), so a log an older build wrote still replays.
enum class TimeRule { kChecked, kAsLogged };

// The rule and the moment rows are judged live at for an executor:
// logWrites 0 is the replay's (store/kv_store.h, kEveryRowLive).
inline TimeRule RuleFor(int32_t logWrites) {
  return logWrites == 1 ? TimeRule::kChecked : TimeRule::kAsLogged;
}
inline int64_t LiveAt(int32_t logWrites, int64_t now) {
  return logWrites == 1 ? now : KvStore::kEveryRowLive;
}

// The time argument in milliseconds, read in seconds when inSeconds is 1.
// 1 read; 0 when, under kChecked, it is not a number or does not fit.
[[nodiscard]] int ReadMs(const RespBulkString* arg, int inSeconds,
                         TimeRule rule, int64_t* ms);

// The expiry ms milliseconds after now. One that falls before 1970 is 1, as
// due at once as every time already passed, and never 0, which would mean
// no expiry. 1 done; 0 when, under kChecked, the sum does not fit.
[[nodiscard]] int ExpiryAfter(int64_t now, int64_t ms, TimeRule rule,
                              int64_t* expireAt);

// True when a present argument is "default", the one user there is (AUTH,
// HELLO's AUTH option), compared byte for byte.
inline bool IsDefaultUser(const RespBulkString* user) {
  constexpr std::string_view kDefaultUser = "default";
  return Present(user) &&
         std::string_view(Bytes(user), static_cast<size_t>(user->length())) ==
             kDefaultUser;
}

// True when given is the settings' password, every byte of it (a zero byte
// is one more byte); a nil one never is. The time taken does not depend on
// where they differ.
bool PasswordMatches(const ServerSettings& settings,
                     const RespBulkString* given);

// The reply to a lease that has no store: a script past its time holds the
// shard ("-BUSY ..."), or the shard is closed ("-ERR db bussy.").
inline std::string_view LeaseRefusal(const StoreLease& lease) {
  return lease.refusedBusy() ? reply::kScriptBusy : reply::kDbBusy;
}

// The store of a shard, held for the scope: how every handler reaches the
// store. False after answering LeaseRefusal.
class LeasedStore {
 public:
  LeasedStore(CommandContext& context, StoreShard* shard) : lease_(shard) {
    if (lease_.store() == nullptr) context.reply.Set(LeaseRefusal(lease_));
  }
  // The shard of key in the selected database.
  LeasedStore(CommandContext& context, const char* key)
      : LeasedStore(context, context.Shard(key)) {}
  LeasedStore(const LeasedStore&) = delete;
  LeasedStore& operator=(const LeasedStore&) = delete;

  explicit operator bool() const { return lease_.store() != nullptr; }
  KvStore* operator->() const { return lease_.store(); }
  KvStore* get() const { return lease_.store(); }

 private:
  StoreLease lease_;
};

// A subcommand (CLIENT LIST, COMMAND INFO, CONFIG GET, ...): its word, the
// name CLIENT LIST shows for it, and what answers it.
struct Subcommand {
  std::string_view word;
  const char* shownAs;
  void (*run)(CommandContext& context, const RespArray& request);
};

// Runs the subcommand of subcommands (count of them) whose word is element
// 1 of the request, noting its name for CLIENT LIST; "command not support."
// for any other word.
void RunSubcommand(CommandContext& context, const RespArray& request,
                   const Subcommand* subcommands, size_t count);
template <size_t kCount>
void RunSubcommand(CommandContext& context, const RespArray& request,
                   const Subcommand (&subcommands)[kCount]) {
  RunSubcommand(context, request, subcommands, kCount);
}

// A key a command stores under beyond element 1 (MSET's further keys, a
// new name) is held to the rules the executor holds element 1 to: the
// refusal for the first key of the request's keys at first, first + step,
// ... that the store cannot take (too long, nil or empty, a zero byte while
// logWrites is 1); empty when every key passes. Further keys a command only
// reads or removes are looked up as sent: a key the store cannot hold names
// no row.
std::string_view RefusedStoredKeys(const RespArray& request, int first,
                                   int step, int32_t logWrites);

// The shards, one bit each, of the keys at elements first, first + step,
// ... of the request up to last (a negative last counts from the end, -1
// the last element), in the selected database. Keys are zero-terminated.
uint64_t ShardsOfKeys(const CommandContext& context, const RespArray& request,
                      int first, int last, int step);

// The shards of a set (ShardsOfKeys), held together for the scope, so that
// work on keys of several shards is one step for every other client. The
// stores are then reached through a LeasedStore per key, which shares the
// hold. Taken only while the thread holds no shard.
class LeasedShards {
 public:
  LeasedShards(CommandContext& context, uint64_t shards)
      : lease_(context.services().store, shards) {}
  LeasedShards(const LeasedShards&) = delete;
  LeasedShards& operator=(const LeasedShards&) = delete;

  // A script past its time holds one: nothing is held, and every store the
  // scope asks for is refused "-BUSY ...".
  bool refused() const { return lease_.refused(); }

 private:
  ShardSetLease lease_;
};

// Runs read(), which reads keys of the shards in shards, each through a
// LeasedStore, as one step against every other client: it reads one shard
// at a time, holding none while it waits for the next, and reads again
// when a shard it reads changed meanwhile (KvStore::changes), so what it
// read was all there at once, when it checked; after kOptimisticReads such
// reads it holds the shards together. read() starts its reply afresh each
// time and returns 1, or 0 after answering (a busy shard). Its result.
inline constexpr int kOptimisticReads = 3;
int ChangesOf(CommandContext& context, uint64_t shards, uint64_t* counts);
template <typename Read>
int ReadAsOneStep(CommandContext& context, uint64_t shards, Read&& read) {
  uint64_t before[ShardedStore::kMaxShards];
  uint64_t after[ShardedStore::kMaxShards];
  // One shard, or all of them held already (inside EXEC): one step as it is.
  if ((shards & (shards - 1)) == 0 || ChangesOf(context, shards, before) != 1) {
    const LeasedShards hold(context, shards);
    return read();
  }
  for (int attempt = 0; attempt < kOptimisticReads; ++attempt) {
    if (attempt > 0) (void)ChangesOf(context, shards, before);
    const int done = read();
    if (done != 1) return done;
    (void)ChangesOf(context, shards, after);
    bool same = true;
    for (uint64_t rest = shards; rest != 0; rest &= rest - 1) {
      const int i = __builtin_ctzll(rest);
      if (before[i] != after[i]) same = false;
    }
    if (same) return 1;
  }
  const LeasedShards hold(context, shards);
  return read();
}

// Runs visit(KvStore*) on the store of each shard in turn, holding that
// shard alone. 1 when every shard was visited; 0 when one was busy (the
// reply says so) or visit returned 0 (it left the reply).
template <typename Visit>
int ForEachShard(CommandContext& context, Visit&& visit) {
  ShardedStore* shards = context.services().store;
  for (int i = 0; i < shards->count(); ++i) {
    const LeasedStore store(context, shards->shard(i));
    if (!store || visit(store.get()) != 1) return 0;
  }
  return 1;
}

// The strings and counters commands' helpers.

// The longest value APPEND and SETRANGE may make: no request the framer
// takes (resp/resp_limits.h) could carry a longer one, and the common RESP
// servers refuse past the same 512 MiB.
inline constexpr int64_t kMaxValueLength =
    static_cast<int64_t>(kMaxRequestBytes);

// True when an element from first on is nil: the newer commands refuse such
// a request "-ERR parameter not expect.", as every other command does.
bool AnyNil(const RespArray& request, int first);

// A 64-bit integer as the counters and the newer commands' numbers (COUNT,
// DB, offsets) are written: "0", or an optional '-' and 1 to 19 digits without
// a leading zero, nothing else ("+1", "01", "-0", " 1" and "" are not numbers).
// 1 read; 0 not such a number, or out of range.
[[nodiscard]] int ReadStrictInteger(const char* text, int64_t length,
                                    int64_t* value);
[[nodiscard]] inline int ReadStrictInteger(const RespBulkString* arg,
                                           int64_t* value) {
  return Present(arg) ? ReadStrictInteger(Bytes(arg), arg->length(), value) : 0;
}

// How ReadStrictExpiry ended.
enum class ExpiryRead { kRead, kNotInteger, kInvalid };

// The expiry a strict time argument names: base plus the argument, read in
// seconds when inSeconds is 1 (base is now for a duration, 0 for a point in
// time). kInvalid when the milliseconds do not fit in 64 bits, alone or
// with base, and, when positiveOnly is 1, for an argument of 0 or less.
// Under TimeRule::kAsLogged a sum past the limits is held at them instead:
// a record that passed at the client's moment passes again later.
[[nodiscard]] ExpiryRead ReadStrictExpiry(const RespBulkString* arg,
                                          int inSeconds, int64_t base,
                                          int positiveOnly, TimeRule rule,
                                          int64_t* expireAt);

// Leaves "-ERR invalid expire time in '<command>' command", command
// spelled in lower case.
void SetInvalidExpire(CommandReply& reply, std::string_view command);

// Sink of KvStore::GetEntry that leaves the value as the bulk reply of the
// CommandReply at reply.
void BulkReplySink(void* reply, const char* bytes, int length);

// What CopyValueSink copies a value into: every byte of it, when it is no
// longer than limit and its copy can be allocated; otherwise bytes stays
// empty and tooLong or failed says why. The sink runs inside the store's
// statement, so it throws nothing.
struct ValueCopy {
  std::string bytes;
  size_t limit = SIZE_MAX;
  bool tooLong = false;
  bool failed = false;
};

// Sink of KvStore::GetEntry that copies the value into the ValueCopy at
// copy.
void CopyValueSink(void* copy, const char* bytes, int length) noexcept;

// Reads key's live row of database db (judged at liveAt) into *value and
// *expireAt: 1 found, 0 none; -1 when the store failed or the copy could
// not be made, with the reply set.
int ReadEntry(CommandContext& context, KvStore* store, int db, const char* key,
              int64_t liveAt, ValueCopy* value, int64_t* expireAt);

// The same without the value: the length of key's live row (and its
// expiry, when expireAt is not null): 1 found, 0 none; -1 when the store
// failed, with the reply set.
int ReadLength(CommandContext& context, KvStore* store, int db, const char* key,
               int64_t liveAt, int* length, int64_t* expireAt);

// Records a change as "SET key value" (with KEEPTTL when keepTtl is 1), or
// as "DEL key": for a change whose own request would not replay to what the
// client saw (one that met no live row: the replay may still hold the row
// whose time passed). Nothing is built while logWrites is 0.
void LogSet(CommandContext& context, const char* key, std::string_view value,
            int keepTtl);
void LogDel(CommandContext& context, const char* key);

}  // namespace handler

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_HANDLER_SUPPORT_H_
