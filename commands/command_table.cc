#include "commands/command_table.h"

namespace {

struct Entry {
  std::string_view name;
  KeyCommand command;
};

constexpr Entry kKeyCommands[] = {
    {"SET", KeyCommand::kSet},
    {"SETNX", KeyCommand::kSetNx},
    {"GET", KeyCommand::kGet},
    {"EXPIRE", KeyCommand::kExpire},
    {"PEXPIRE", KeyCommand::kPExpire},
    {"EXPIREAT", KeyCommand::kExpireAt},
    {"PEXPIREAT", KeyCommand::kPExpireAt},
    {"TTL", KeyCommand::kTtl},
    {"PTTL", KeyCommand::kPTtl},
    {"PERSIST", KeyCommand::kPersist},
    {"DEL", KeyCommand::kDel},
    {"EXISTS", KeyCommand::kExists},
    {"LOCK", KeyCommand::kLock},
    {"UNLOCK", KeyCommand::kUnlock},
    {"RENEWEX", KeyCommand::kRenewEx},
    {"RENEWPX", KeyCommand::kRenewPx},
};

struct ServerEntry {
  std::string_view name;
  ServerCommand command;
};

constexpr ServerEntry kServerCommands[] = {
    {"INFO", ServerCommand::kInfo},
    {"ECHO", ServerCommand::kEcho},
    {"HELLO", ServerCommand::kHello},
    {"CLIENT", ServerCommand::kClient},
};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

bool IsCommand(const char* name, int64_t length, std::string_view command) {
  if (name == nullptr || length != static_cast<int64_t>(command.size())) {
    return false;
  }
  for (size_t i = 0; i < command.size(); ++i) {
    if (Upper(name[i]) != Upper(command[i])) return false;
  }
  return true;
}

KeyCommand FindKeyCommand(const char* name, int64_t length) {
  for (const Entry& entry : kKeyCommands) {
    if (IsCommand(name, length, entry.name)) return entry.command;
  }
  return KeyCommand::kUnknown;
}

ServerCommand FindServerCommand(const char* name, int64_t length) {
  for (const ServerEntry& entry : kServerCommands) {
    if (IsCommand(name, length, entry.name)) return entry.command;
  }
  return ServerCommand::kNone;
}
