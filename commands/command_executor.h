// CommandExecutor: runs one request at a time for one connection and leaves
// exactly one reply for it. Execute enforces the password rule, checks the
// request's shape and hands the request to its command-table row's handler
// (commands/handlers.h) with the connection's context; INFO, ECHO, HELLO,
// CLIENT, CONFIG and COMMAND, which client libraries send on connecting,
// are routed by name alone and never written to the command log. Inside
// MULTI a request that passes the checks is queued for EXEC instead of run,
// and one refused by them fails the transaction (commands/transaction.h).
// Each request is noted in the connection's registry entry, for CLIENT
// LIST. The password rule lives here
// whole but for HELLO's AUTH option, which HELLO checks as AUTH does: the
// session asks the executor whether to close a connection.
//
// Threading: caller serializes (one connection's loop thread, or the main
// thread for the command-log replay).
// Ownership: owns the context (commands/command_context.h): the reply, the
// staged records and what HELLO and CLIENT keep. The services must outlive
// the executor; the request passed to Execute is the caller's and is only
// read.
//
// A handler holds its key's shard for its command and still holds it while
// it appends to the command log: per key, records reach the log in the
// order the store applied them. A command of several keys holds all their
// shards together (MGET, MSET, RENAME, ...). Whole-store commands hold
// every shard (FLUSHDB, FLUSHALL) or each in turn (DBSIZE, KEYS, SCAN,
// RANDOMKEY, INFO); KEYS and SCAN hold each only for a slice of its rows at
// a time (commands/keys_walk.h).
#ifndef BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_
#define BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_

#include <cstdint>
#include <string_view>

#include "commands/command_context.h"
#include "commands/command_table.h"
#include "commands/connection_state.h"
#include "commands/server_services.h"
#include "resp/resp_value.h"

namespace brindled {

class CommandExecutor {
  // Declared first: the public fields below refer into it.
  CommandContext context_;

 public:
  explicit CommandExecutor(const ServerServices& services)
      : context_(services) {}
  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;
  ~CommandExecutor() = default;

  // request: an array of at least one bulk string; row: its
  // brindled::FindCommand, which the caller looked up once. state is the
  // connection's, changed by the password rule and QUIT.
  void Execute(const RespArray& request, const CommandRow* row,
               ConnectionState& state);
  // The same, looking the row up.
  void Execute(const RespArray& request, ConnectionState& state) {
    Execute(request, brindled::FindCommand(request), state);
  }

  // A request that runs long (KEYS) runs in slices while this is 1: Execute
  // and Resume may leave it unfinished, so that the caller can give other
  // work its turn between slices. 0 (the default) runs every request
  // through in Execute.
  int32_t& runInSlices = context_.runInSlices;
  // True while the last request is not finished: reply() holds the part of
  // its reply made so far (often empty), to be sent before the rest, and
  // Resume runs its next slice. A request that runs in slices is never
  // written to the command log.
  bool unfinished() const { return context_.keysWalk.active(); }
  // Runs the next slice of the unfinished request; reply() then holds the
  // part of the reply it made.
  void Resume();

  // A LOCK ... WAIT that found its key held waits in line: it left no
  // reply, and the caller runs the same request again once woken or at
  // parkUntil() (wall-clock milliseconds; -1: only once woken), before any
  // request behind it. Requests wait only where the connection has a
  // place in lines (SetLockWaiter).
  bool parked() const { return context_.lockWait.parked; }
  int64_t parkUntil() const {
    const LockWaiters::Waiter* waiter = context_.lockWait.waiter;
    return waiter != nullptr ? waiter->retryAt() : -1;
  }
  // True, taking the wake, when the parked LOCK should run again now.
  bool DueToRetry(int64_t now) {
    LockWaiters::Waiter* waiter = context_.lockWait.waiter;
    if (waiter == nullptr) return false;
    const int64_t retryAt = waiter->retryAt();
    return waiter->TakeWoken() || (retryAt >= 0 && now >= retryAt);
  }
  void SetLockWaiter(LockWaiters::Waiter* waiter) {
    context_.lockWait.waiter = waiter;
  }

  // The reply of the last request, as the client receives it. Valid until
  // the next request or SetBulkReply.
  std::string_view reply() const { return context_.reply.view(); }

  // The password rule, as the session asks it.
  // True while the connection must still authenticate: its requests are
  // framed under the tighter limits of an unauthenticated one.
  static bool MustAuthenticate(const ConnectionState& state) {
    return brindled::MustAuthenticate(state);
  }
  // True when the connection closes after the request just run, without its
  // reply: QUIT, or one refused request too many before authentication.
  bool CloseAfterRequest(const ConnectionState& state) const {
    return state.closeRequested ||
           (state.passwordRequired &&
            state.failedAuthCount > context_.services().settings->tryAuthCount);
  }
  // Counts malformed input before authentication as a refused request. True
  // when the connection closes for it, without a reply.
  [[nodiscard]] bool CloseOnMalformed(ConnectionState& state) const {
    if (!MustAuthenticate(state)) return false;
    ++state.failedAuthCount;
    return state.failedAuthCount > context_.services().settings->tryAuthCount;
  }

  // The next connection's number: 1 for the first connection the process
  // accepts, then one more for each. Safe from any thread.
  static int64_t NextConnectionId();

  // While records are held, the handlers' records are collected instead of
  // appended each: a batch's group appends its records in one step
  // (ReleaseRecords), still under its shard, so per key they keep the
  // store's order. All held records are of selectedDb.
  void HoldRecords() { context_.HoldRecords(); }
  // Appends the held records to the log in one call and stops holding.
  void ReleaseRecords() { context_.ReleaseRecords(); }
  // Forgets the held records (their changes did not happen) and stops
  // holding.
  void DropRecords() { context_.DropRecords(); }

  // Whether the last request appended to the command log, or was refused
  // because the log cannot be written: its reply waits for the log's write
  // through (the session's), which also retries a failing log.
  bool touchedLog() const { return context_.touchedLog(); }

  int32_t& selectedDb = context_.selectedDb;
  const ServerServices& services() const { return context_.services(); }
  // The protocol version HELLO chose (2 or 3).
  int protocol() const { return context_.client.protocol; }
  // MULTI is open; failed: a request was refused while queueing (EXEC
  // answers EXECABORT).
  bool inTransaction() const { return context_.transaction.open(); }
  bool transactionFailed() const { return context_.transaction.failed(); }
  // Ends the open transaction, handing over its queued requests: a group
  // decides them as one where the executor would have run them at EXEC.
  void TakeTransaction(std::vector<Transaction::Queued>* queued) {
    context_.transaction.End(queued);
  }
  // 0 on the replay's executor: nothing it runs is appended to the log.
  int32_t& logWrites = context_.logWrites;
  // The connection's number (HELLO, CLIENT ID); 0 where no connection
  // stands behind the executor, as on the replay's.
  int64_t& connectionId = context_.connectionId;
  // The connection's entry in the registry of live connections, which
  // each request notes; null where none stands behind the executor.
  ClientEntry*& clientEntry = context_.clientEntry;

 private:
  void Authenticate(const RespArray& request, const CommandRow* row,
                    ConnectionState& state);
  // The checks of an authenticated connection's request: 1 when row's
  // handler may run it, with *key its key (element 1) for a key-routed
  // row; 0 with the refusal's reply set.
  int Check(const RespArray& request, const CommandRow* row,
            ConnectionState& state, const char** key);
  // True, with the reply set, when row's command would append to a command
  // log that cannot be written: it is refused before it runs.
  bool RefusedForLog(const CommandRow* row);
  // A request of a row with an AUTH option (HELLO) that gives one: the one
  // command besides AUTH that may run before authentication.
  static bool HasAuthOption(const RespArray& request, const CommandRow* row);
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_
