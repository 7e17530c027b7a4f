// CommandExecutor: runs one request at a time for one connection and leaves
// exactly one reply for it. Execute enforces the password rule, checks the
// request's shape and routes it by element count and name; PING, QUIT,
// SELECT and AUTH are answered here, every other command by its handler.
// INFO, ECHO, HELLO and CLIENT, which client libraries send on connecting,
// are routed by name alone; they keep the connection's name and library
// details here and are never written to the command log.
//
// Threading: caller serializes (one connection's loop thread, or the main
// thread for the command-log replay).
// Ownership: owns its reply buffer. The request passed to Execute is the
// caller's and is only read.
//
// A handler borrows one pooled store connection for its command (a
// StoreLease, so the store lock too) and still holds it while it appends to
// the command log: records reach the log in the order the store applied
// them.
#ifndef BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_
#define BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_

#include <cstdint>
#include <string>

#include "resp/reply_buffer.h"
#include "resp/resp_value.h"

class KvStorePool;

class CommandExecutor {
 public:
  CommandExecutor() = default;
  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;
  virtual ~CommandExecutor() = default;

  // request: an array of at least one bulk string. passwordRequired is 1
  // when a password is configured. authenticated, closeRequested and
  // failedAuthCount are the connection's state. Afterwards the reply is
  // replyBuffer when replyInBuffer is 1, else replyText.
  void Execute(const RespArray& request, int passwordRequired,
               int& authenticated, int& closeRequested, int& failedAuthCount,
               std::string& replyText);

  // False for the commands answered without the store (PING, QUIT, AUTH,
  // SELECT, ECHO, HELLO, CLIENT, and INFO without its keyspace section), so
  // a run of them need not wait for it.
  static bool TouchesStore(const RespArray& request);

  // The next connection's number: 1 for the first connection the process
  // accepts, then one more for each. Safe from any thread.
  static int64_t NextConnectionId();

  // Puts a bulk reply of any bytes into replyBuffer.
  void SetBulkReply(const char* bytes, int64_t length);

  // Command-log records of a write that changed data; both do nothing while
  // logWrites is 0. LogRequest records the request itself; LogExpiry the
  // PEXPIREAT record that makes an expiry absolute (key: zero-terminated,
  // at most 128 bytes).
  void LogRequest(const RespArray& request);
  void LogExpiry(const char* key, int64_t expireAt);

  int32_t selectedDb = 0;
  int32_t replyInBuffer = 0;
  ReplyBuffer replyBuffer;
  // 0 on the replay's executor: nothing it runs is appended to the log.
  int32_t logWrites = 1;
  // The connection's number (HELLO, CLIENT ID); 0 where no connection
  // stands behind the executor, as on the replay's.
  int64_t connectionId = 0;

 private:
  void Authenticate(const RespArray& request, int& authenticated,
                    int& failedAuthCount, std::string& replyText);
  // True when given, up to its first zero byte, is the password; a nil one
  // never is. The time taken does not depend on where they differ.
  static bool PasswordMatches(const RespBulkString* given);
  void DoSelect(const RespArray& request, std::string& replyText);
  // Commands that name a key; key is element 1, 1 to 128 bytes.
  void RunKeyCommand(const RespArray& request, const char* key,
                     std::string& replyText);

  // The handlers. Each checks its own element count and arguments before it
  // borrows a store connection, works on selectedDb and leaves one reply.
  // inSeconds: the time argument or reply is in seconds, else milliseconds;
  // absolute: the time argument is a point in time, else a duration.
  void DoSet(const RespArray& request, const char* key, std::string& replyText);
  void DoSetNx(const RespArray& request, const char* key,
               std::string& replyText);
  void DoGet(const RespArray& request, const char* key, std::string& replyText);
  void DoExpire(const RespArray& request, const char* key, int inSeconds,
                int absolute, std::string& replyText);
  void DoTtl(const RespArray& request, const char* key, int inSeconds,
             std::string& replyText);
  void DoPersist(const RespArray& request, const char* key,
                 std::string& replyText);
  void DoDel(const RespArray& request, const char* key, std::string& replyText);
  void DoExists(const RespArray& request, const char* key,
                std::string& replyText);
  void DoLock(const RespArray& request, const char* key,
              std::string& replyText);
  void DoUnlock(const RespArray& request, const char* key,
                std::string& replyText);
  void DoRenew(const RespArray& request, const char* key, int inSeconds,
               std::string& replyText);
  // Database-wide commands: no key.
  void DoDbSize(const RespArray& request, std::string& replyText);
  void DoFlushDb(const RespArray& request, std::string& replyText);
  void DoFlushAll(const RespArray& request, std::string& replyText);
  void DoKeys(const RespArray& request, std::string& replyText);
  // Commands of the connection and the server, routed by name alone
  // (server_commands.cc, client_commands.cc).
  void DoInfo(const RespArray& request, std::string& replyText);
  void DoEcho(const RespArray& request, std::string& replyText);
  // Takes the password rule's state: its AUTH option may authenticate the
  // connection, and before that every refusal counts as a failed attempt.
  void DoHello(const RespArray& request, int passwordRequired,
               int& authenticated, int& failedAuthCount,
               std::string& replyText);
  void DoClient(const RespArray& request, std::string& replyText);
  // HELLO with an AUTH option, the one command besides AUTH that may run
  // before authentication.
  static bool IsHelloWithAuth(const RespArray& request);

  // The server's pool of store connections.
  static KvStorePool* Pool();

  // The stored lock owner read by UNLOCK and the renew commands; kept so its
  // capacity is reused from request to request.
  std::string storedOwner_;
  // Set by CLIENT SETNAME or HELLO's SETNAME; empty for none.
  std::string clientName_;
  // Set by CLIENT SETINFO; kept for the operator, not otherwise used.
  std::string libraryName_;
  std::string libraryVersion_;
};

#endif  // BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_
