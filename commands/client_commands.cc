// CLIENT SETNAME, GETNAME, ID and SETINFO: the connection's name, number and
// library details, which client libraries set and read on connecting.
#include "commands/client_commands.h"

#include "commands/command_executor.h"
#include "commands/handler_support.h"
#include "commands/replies.h"

using handler::Arg;
using handler::IsWord;

// A length of zero skips the loop and passes. Bytes from 0x80 up fail whether char is signed (they
// compare below '!') or unsigned (above '~').
bool IsValidClientName(const char* bytes, int64_t length) {
  for (int64_t i = 0; i < length; ++i) {
    if (bytes[i] < '!' || bytes[i] > '~') return false;
  }
  return true;
}

// The table only guarantees two or more elements, so every branch checks its own exact count, with
// CLIENT and the subcommand included: CLIENT SETNAME bob is 3.
void CommandExecutor::DoClient(const RespArray& request) {
  const int count = request.Count();
  const RespBulkString* subcommand = Arg(request, 1);
  if (IsWord(subcommand, "SETNAME")) {
    if (count != 3) {
      replyText_ = reply::kWrongArgs;
      return;
    }
    const RespBulkString* name = Arg(request, 2);
    if (!handler::Present(name)) {
      replyText_ = reply::kParameterNotExpected;
    } else if (!IsValidClientName(handler::Bytes(name), name->length())) {
      replyText_ = reply::kClientNameInvalid;
    } else {
      // Assigning zero bytes clears the name, after which GETNAME answers nil again.
      clientName_.assign(handler::Bytes(name),
                         static_cast<size_t>(name->length()));
      replyText_ = reply::kOk;
    }
  } else if (IsWord(subcommand, "GETNAME")) {
    if (count != 2) {
      replyText_ = reply::kWrongArgs;
    } else if (clientName_.empty()) {
      replyText_ = NilReply();
    } else {
      // Goes out as a bulk with an explicit length, through replyBuffer_ instead of replyText_.
      SetBulkReply(clientName_.data(),
                   static_cast<int64_t>(clientName_.size()));
    }
  } else if (IsWord(subcommand, "ID")) {
    if (count != 2) {
      replyText_ = reply::kWrongArgs;
    } else {
      handler::SetIntegerReply(connectionId, replyText_);
    }
  } else if (IsWord(subcommand, "SETINFO")) {
    if (count != 4) {
      replyText_ = reply::kWrongArgs;
      return;
    }
    const RespBulkString* attribute = Arg(request, 2);
    const RespBulkString* value = Arg(request, 3);
    // The attribute chooses the field to overwrite, and is judged before the value: an unknown
    // attribute gets kSyntaxError even when the value is also invalid. A refused value leaves the
    // earlier one in place.
    std::string* kept = IsWord(attribute, "LIB-NAME")  ? &libraryName_
                        : IsWord(attribute, "LIB-VER") ? &libraryVersion_
                                                       : nullptr;
    if (kept == nullptr) {
      replyText_ = reply::kSyntaxError;
    } else if (!handler::Present(value)) {
      replyText_ = reply::kParameterNotExpected;
    } else if (!IsValidClientName(handler::Bytes(value), value->length())) {
      replyText_ = reply::kClientInfoInvalid;
    } else {
      kept->assign(handler::Bytes(value), static_cast<size_t>(value->length()));
      replyText_ = reply::kOk;
    }
  } else {
    replyText_ = reply::kNotSupported;
  }
}
