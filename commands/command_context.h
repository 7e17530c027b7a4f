// CommandContext: what a command handler works with: the services, the
// selected database, the connection's details, the reply it leaves and the
// command-log records it stages. A connection (or the replay) has one, owned
// by its executor, which hands it to the handler of each request.
//
// Threading: caller serializes (the executor's).
// Ownership: owns its reply, the staged records, the unfinished KEYS and the
// transaction (queued requests, watches). The
// services must outlive it; the connection state is the executor's caller's
// and is only used while a request runs.
//
// A handler holds its key's shard for its command and still holds it while
// it stages its records: per key, records reach the log in the order the
// store applied them.
#ifndef BRINDLED_COMMANDS_COMMAND_CONTEXT_H_
#define BRINDLED_COMMANDS_COMMAND_CONTEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/client_registry.h"
#include "commands/connection_state.h"
#include "commands/keys_walk.h"
#include "commands/lock_waiters.h"
#include "commands/replies.h"
#include "commands/server_services.h"
#include "commands/transaction.h"
#include "resp/reply_buffer.h"
#include "resp/resp_value.h"

namespace brindled {

class StoreShard;

// One request's reply, as the client receives it: text (fixed or built) or
// a bulk string of any bytes in a buffer of its own.
class CommandReply {
 public:
  void Set(std::string_view text) {
    text_.assign(text);
    inBuffer_ = false;
  }
  // ":<value>\r\n".
  void SetInteger(int64_t value);
  // A bulk reply of any bytes; one the buffer cannot grow to hold leaves
  // the reply text in place.
  void SetBulk(const char* bytes, int64_t length) {
    inBuffer_ = buffer_.SetBulk(bytes, static_cast<size_t>(length)) == 1;
  }
  // The text, for a reply built in place (KEYS, HELLO).
  std::string& text() {
    inBuffer_ = false;
    return text_;
  }
  // The text emptied, for a reply built from nothing (CLIENT LIST, CONFIG
  // GET, COMMAND).
  std::string& EmptyText() {
    text_.clear();
    return text();
  }
  std::string_view view() const {
    return inBuffer_ ? buffer_.view() : std::string_view(text_);
  }

 private:
  // Reused for every request, so fixed replies cost no allocation.
  std::string text_;
  bool inBuffer_ = false;
  ReplyBuffer buffer_;
};

// A connection's LOCK that waits in its key's line (LOCK ... WAIT): the
// request stays first in the connection's queue and runs again when the
// connection is woken or its time comes, until it is granted or its wait
// ends.
struct LockWait {
  // The connection's place in lines; null where requests never wait (the
  // replay, tests, a connection without one).
  LockWaiters::Waiter* waiter = nullptr;
  // Set by the executor for a LOCK it runs itself: one inside a
  // transaction or a script answers at once.
  bool mayWait = false;
  // The last LOCK is waiting: the caller runs it again at the waiter's
  // retryAt() at the latest, or once woken.
  bool parked = false;
  // Wall-clock milliseconds when the wait ends (0: never).
  int64_t deadline = 0;
};

// What HELLO and CLIENT keep of a connection.
struct ClientDetails {
  // The protocol version HELLO last chose, 2 until then: only a missing
  // value and HELLO's own reply differ between 2 and 3.
  int protocol = 2;
  // Set by CLIENT SETNAME or HELLO's SETNAME; empty for none.
  std::string name;
  // Set by CLIENT SETINFO; shown by CLIENT LIST, not otherwise used.
  std::string libraryName;
  std::string libraryVersion;
};

class CommandContext {
 public:
  explicit CommandContext(const ServerServices& services)
      : transaction(services.watchedKeys), services_(&services) {}
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  const ServerServices& services() const { return *services_; }
  // The shard of key in the selected database, as the batch's grouping
  // picks it too.
  StoreShard* Shard(const char* key) const;
  // The state of the connection whose request runs.
  ConnectionState& connection() const { return *connection_; }

  // Begins a request, or the next slice of one, with text as its reply
  // until the handler leaves another. A null connection keeps the last.
  void StartRequest(std::string_view text, ConnectionState* connection) {
    reply.Set(text);
    touchedLog_ = false;
    if (connection != nullptr) connection_ = connection;
  }

  // A missing value, in the connection's protocol.
  std::string_view NilReply() const {
    return client.protocol == 3 ? reply::kNull : reply::kNil;
  }

  // Command-log records of a write that changed data; both do nothing while
  // logWrites is 0. LogRequest records the request itself; LogExpiry the
  // PEXPIREAT record that makes an expiry absolute (key: zero-terminated,
  // at most 128 bytes). Both touch the watched keys the record changes
  // (commands/watched_keys.h), whatever logWrites is.
  void LogRequest(const RespArray& request);
  // A grant's expiry wakes no waiter (wakeWaiters false): see LogGrant.
  void LogExpiry(const char* key, int64_t expireAt, bool wakeWaiters = true);
  // The record of a lock's grant, "LOCK key owner TOKEN n", which a replay
  // grants with the same token. It touches the watched keys but wakes no
  // waiter: the lock is held again.
  void LogGrant(const char* key, std::string_view owner, uint64_t token);
  // While records are held, LogRequest and LogExpiry collect them instead
  // of appending each: a batch's group appends its records in one step
  // (ReleaseRecords), still under its shard, so per key they keep the
  // store's order. Each held record goes with the database selected when
  // it was made (EXEC's SELECT moves between them).
  void HoldRecords() { holdRecords_ = true; }
  void ReleaseRecords() { Release(false); }
  // The same for EXEC's and a script's records: two or more are framed,
  // between a MULTI and an EXEC record in the one append, so that a replay
  // applies all or none.
  void ReleaseTransactionRecords() { Release(heldCount_ >= 2); }
  void DropRecords() {
    heldCount_ = 0;
    heldRecords_.clear();
    heldParts_.clear();
    holdRecords_ = false;
  }
  // Whether records are held: a script inside EXEC leaves its records to
  // EXEC's append.
  bool holdingRecords() const { return holdRecords_; }
  // Shows the connection's database and ClientDetails in its registry
  // entry, after a request changed them; nothing without an entry.
  void PublishDetails() const;

  // Whether the request appended to the command log, or was refused because
  // the log cannot be written (MarkLogTouched).
  bool touchedLog() const { return touchedLog_; }
  void MarkLogTouched() { touchedLog_ = true; }

  CommandReply reply;
  ClientDetails client;
  // The unfinished KEYS, if any.
  KeysWalk keysWalk;
  // The stored lock owner read by UNLOCK and the renew commands; kept so
  // its capacity is reused from request to request.
  std::string storedOwner;
  // MULTI's queue and WATCH's keys.
  Transaction transaction;
  // The LOCK waiting in line, if any.
  LockWait lockWait;

  int32_t selectedDb = 0;
  // 0 on the replay's: nothing it runs is appended to the log, and times
  // are read as the log holds them.
  int32_t logWrites = 1;
  // The connection's number (HELLO, CLIENT ID); 0 on the replay's.
  int64_t connectionId = 0;
  // The connection's entry in the registry of live connections (CLIENT
  // LIST); null on the replay's and where none was registered.
  ClientEntry* clientEntry = nullptr;
  // 1: KEYS runs in slices (CommandExecutor::runInSlices).
  int32_t runInSlices = 0;

 private:
  const ServerServices* services_;
  ConnectionState* connection_ = nullptr;
  bool touchedLog_ = false;
  bool holdRecords_ = false;
  std::string heldRecords_;
  size_t heldCount_ = 0;
  // Where in heldRecords_ the records of each database begin, in order.
  struct HeldPart {
    int32_t db;
    size_t begin;
  };
  std::vector<HeldPart> heldParts_;
  // A held record of selectedDb begins at heldRecords_'s end.
  void NoteHeldDatabase();
  // Appends the held records in one call, framed when framed is true, and
  // stops holding.
  void Release(bool framed);
  // One record of selectedDb, into the lane of the shard this thread holds
  // when it holds one.
  void Put(CommandLogSink* sink, const char* record, size_t length);
  // A record of length bytes: held or appended.
  void Append(const char* record, size_t length);
  // The watched keys a record changes, and the lines of waiters for them
  // unless wakeWaiters is false.
  void TouchWatched(const RespArray& record, bool wakeWaiters = true) const;
  void TouchKey(std::string_view key, bool wakeWaiters) const;
  // Whether anyone watches a key, or waits for one (with wakeWaiters):
  // read relaxed, so that writes cost nothing while nobody does.
  bool Touching(bool wakeWaiters) const;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_COMMAND_CONTEXT_H_
