#include "commands/handler_support.h"

#include "resp/reply_buffer.h"

namespace handler {

void SetIntegerReply(int64_t value, std::string& replyText) {
  char text[kIntegerReplySize];
  const size_t length = FormatIntegerReply(value, text);
  replyText.assign(text, length);
}

}  // namespace handler
