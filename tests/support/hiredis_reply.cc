/*
 * Turns a hiredis reply into one line of text, descending into arrays, so that a test can compare
 * type and value with a single string equality.
 */
#include "tests/support/hiredis_reply.h"

namespace brindled::testing {

std::string DescribeReply(const redisReply* reply) {
  if (reply == nullptr) return "<no reply>";
  // The length comes from len rather than a terminator, so NUL bytes inside a value survive.
  std::string text(reply->str != nullptr ? reply->str : "",
                   reply->str != nullptr ? reply->len : 0);
  switch (reply->type) {
    case REDIS_REPLY_STATUS:
      return "status:" + text;
    case REDIS_REPLY_ERROR:
      return "error:" + text;
    case REDIS_REPLY_STRING:
      return "string:" + text;
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_INTEGER:
      return "integer:" + std::to_string(reply->integer);
    case REDIS_REPLY_ARRAY: {
      // An array of "a" and nil becomes "array:[string:a][nil]".
      std::string all = "array:";
      for (size_t i = 0; i < reply->elements; ++i) {
        all += '[';
        all += DescribeReply(reply->element[i]);
        all += ']';
      }
      return all;
    }
    default:
      return "type " + std::to_string(reply->type);
  }
}

}  // namespace brindled::testing
