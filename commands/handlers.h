// The command handlers, one for each row of the command table
// (commands/command_table.cc), grouped in modules by what they work on.
// Each runs one request on the context once the table's checks passed: it
// checks its own arguments before it holds a shard, works on the context's
// selected database, stages the records of what it changed and leaves one
// reply. key is element 1 on the rows that name a key (zero-terminated, 1
// to 128 bytes), else null.
//
// Threading: caller serializes (the context's).
// Ownership: the request is the caller's and is only read.
#ifndef BRINDLED_COMMANDS_HANDLERS_H_
#define BRINDLED_COMMANDS_HANDLERS_H_

#include "resp/resp_value.h"

namespace brindled {

class CommandContext;

// value_commands.cc
void HandleSet(CommandContext& context, const RespArray& request,
               const char* key);
void HandleSetNx(CommandContext& context, const RespArray& request,
                 const char* key);
void HandleGet(CommandContext& context, const RespArray& request,
               const char* key);

// expiry_commands.cc
void HandleExpire(CommandContext& context, const RespArray& request,
                  const char* key);
void HandlePexpire(CommandContext& context, const RespArray& request,
                   const char* key);
void HandleExpireAt(CommandContext& context, const RespArray& request,
                    const char* key);
void HandlePexpireAt(CommandContext& context, const RespArray& request,
                     const char* key);
void HandleTtl(CommandContext& context, const RespArray& request,
               const char* key);
void HandlePttl(CommandContext& context, const RespArray& request,
                const char* key);
void HandlePersist(CommandContext& context, const RespArray& request,
                   const char* key);

// multi_key_commands.cc: one key or several, whose shards are held
// together.
void HandleMget(CommandContext& context, const RespArray& request,
                const char* key);
void HandleMset(CommandContext& context, const RespArray& request,
                const char* key);
void HandleMsetNx(CommandContext& context, const RespArray& request,
                  const char* key);
// DEL and UNLINK.
void HandleDel(CommandContext& context, const RespArray& request,
               const char* key);
void HandleExists(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleTouch(CommandContext& context, const RespArray& request,
                 const char* key);

// keyspace_commands.cc
void HandleType(CommandContext& context, const RespArray& request,
                const char* key);
void HandleRename(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleRenameNx(CommandContext& context, const RespArray& request,
                    const char* key);
void HandleCopy(CommandContext& context, const RespArray& request,
                const char* key);
void HandleRandomKey(CommandContext& context, const RespArray& request,
                     const char* key);

// scan_command.cc: a slice of the keys per call, the place kept in the
// services' cursor registry.
void HandleScan(CommandContext& context, const RespArray& request,
                const char* key);

// lock_commands.cc
void HandleLock(CommandContext& context, const RespArray& request,
                const char* key);
// LOCKINFO key: owner, token, milliseconds left (-1 without expiry) and
// waiters of a live key; nil for none.
void HandleLockInfo(CommandContext& context, const RespArray& request,
                    const char* key);
void HandleUnlock(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleRenewEx(CommandContext& context, const RespArray& request,
                   const char* key);
void HandleRenewPx(CommandContext& context, const RespArray& request,
                   const char* key);

// database_commands.cc
void HandleDbSize(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleFlushDb(CommandContext& context, const RespArray& request,
                   const char* key);
void HandleFlushAll(CommandContext& context, const RespArray& request,
                    const char* key);
// Runs in slices while the context's runInSlices is 1 (keysWalk).
void HandleKeys(CommandContext& context, const RespArray& request,
                const char* key);

// server_commands.cc: what client libraries ask of the server on
// connecting, never logged.
void HandlePing(CommandContext& context, const RespArray& request,
                const char* key);
void HandleInfo(CommandContext& context, const RespArray& request,
                const char* key);
void HandleEcho(CommandContext& context, const RespArray& request,
                const char* key);
// Works under the password rule: its AUTH option may authenticate the
// connection, and before that every refusal counts as a failed attempt.
// The executor runs it before authentication for a request that has one.
void HandleHello(CommandContext& context, const RespArray& request,
                 const char* key);

// client_commands.cc: the connection's own state, and CLIENT LIST's lines
// of every connection.
void HandleQuit(CommandContext& context, const RespArray& request,
                const char* key);
void HandleSelect(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleClient(CommandContext& context, const RespArray& request,
                  const char* key);

// transaction_commands.cc: MULTI, EXEC, DISCARD, WATCH and UNWATCH, over
// the context's transaction (commands/transaction.h). Inside MULTI the
// executor queues every other request (but QUIT) instead of running it.
void HandleMulti(CommandContext& context, const RespArray& request,
                 const char* key);
void HandleExec(CommandContext& context, const RespArray& request,
                const char* key);
void HandleDiscard(CommandContext& context, const RespArray& request,
                   const char* key);
void HandleWatch(CommandContext& context, const RespArray& request,
                 const char* key);
void HandleUnwatch(CommandContext& context, const RespArray& request,
                   const char* key);

// config_commands.cc: CONFIG GET answers the settings client libraries and
// monitoring ask for; CONFIG SET, RESETSTAT and REWRITE are refused.
void HandleConfig(CommandContext& context, const RespArray& request,
                  const char* key);

// command_info.cc: COMMAND, COMMAND COUNT, INFO and DOCS, made from the
// command table.
void HandleCommand(CommandContext& context, const RespArray& request,
                   const char* key);
// string_commands.cc: the plain string commands beside SET and GET.
void HandleSetEx(CommandContext& context, const RespArray& request,
                 const char* key);
void HandlePsetEx(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleGetSet(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleGetDel(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleGetEx(CommandContext& context, const RespArray& request,
                 const char* key);
void HandleAppend(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleStrlen(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleGetRange(CommandContext& context, const RespArray& request,
                    const char* key);
void HandleSetRange(CommandContext& context, const RespArray& request,
                    const char* key);

// counter_commands.cc: a value read as a number and changed.
void HandleIncr(CommandContext& context, const RespArray& request,
                const char* key);
void HandleDecr(CommandContext& context, const RespArray& request,
                const char* key);
void HandleIncrBy(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleDecrBy(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleIncrByFloat(CommandContext& context, const RespArray& request,
                       const char* key);

// Scripts (commands/script_commands.cc).
void HandleEval(CommandContext& context, const RespArray& request,
                const char* key);
void HandleEvalRo(CommandContext& context, const RespArray& request,
                  const char* key);
void HandleEvalSha(CommandContext& context, const RespArray& request,
                   const char* key);
void HandleEvalShaRo(CommandContext& context, const RespArray& request,
                     const char* key);
void HandleScript(CommandContext& context, const RespArray& request,
                  const char* key);

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_HANDLERS_H_
