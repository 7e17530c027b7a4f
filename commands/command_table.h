// The names of the commands that take a key, the names of the commands
// that client libraries send on connecting, and how a request's name is
// matched against a command name.
//
// Threading: pure functions, safe from any thread.
#ifndef BRINDLED_COMMANDS_COMMAND_TABLE_H_
#define BRINDLED_COMMANDS_COMMAND_TABLE_H_

#include <cstdint>
#include <string_view>

enum class KeyCommand {
  kUnknown,
  kSet,
  kSetNx,
  kGet,
  kExpire,
  kPExpire,
  kExpireAt,
  kPExpireAt,
  kTtl,
  kPTtl,
  kPersist,
  kDel,
  kExists,
  kLock,
  kUnlock,
  kRenewEx,
  kRenewPx,
};

// Commands answered from the server's and the connection's own state,
// whatever their element count; none of them is written to the command log.
enum class ServerCommand {
  kNone,
  kInfo,
  kEcho,
  kHello,
  kClient,
};

// True when name (length bytes) is command: the lengths must be equal and
// the bytes equal apart from ASCII letter case.
bool IsCommand(const char* name, int64_t length, std::string_view command);

// The key command a request's name selects, or kUnknown.
KeyCommand FindKeyCommand(const char* name, int64_t length);

// The server command a request's name selects, or kNone.
ServerCommand FindServerCommand(const char* name, int64_t length);

#endif  // BRINDLED_COMMANDS_COMMAND_TABLE_H_
