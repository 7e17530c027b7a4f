// CommandExecutor: runs one request at a time for one connection and leaves
// exactly one reply for it. Execute enforces the password rule, checks the
// request's shape and routes it by element count and name; PING, QUIT,
// SELECT and AUTH are answered here, every other command by its handler.
//
// Threading: caller serializes (one connection's loop thread, or the main
// thread for the command-log replay).
// Ownership: owns its reply buffer. The request passed to Execute is the
// caller's and is only read.
#ifndef BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_
#define BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_

#include <cstdint>
#include <string>

#include "resp/reply_buffer.h"
#include "resp/resp_value.h"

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

  // Puts a bulk reply of any bytes into replyBuffer.
  void SetBulkReply(const char* bytes, int64_t length);

  int32_t selectedDb = 0;
  int32_t replyInBuffer = 0;
  ReplyBuffer replyBuffer;
  // 0 on the replay's executor: nothing it runs is appended to the log.
  int32_t logWrites = 1;

 private:
  void Authenticate(const RespArray& request, int& authenticated,
                    int& failedAuthCount, std::string& replyText);
  void DoSelect(const RespArray& request, std::string& replyText);
  // Commands that name a key; key is element 1, 1 to 128 bytes.
  void RunKeyCommand(const RespArray& request, const char* key,
                     std::string& replyText);
};

#endif  // BRINDLED_COMMANDS_COMMAND_EXECUTOR_H_
