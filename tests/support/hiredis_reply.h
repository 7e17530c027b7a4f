// hiredis replies as short text, for comparing them in tests, and owning
// pointers for hiredis's contexts and replies.
#ifndef BRINDLED_TESTS_SUPPORT_HIREDIS_REPLY_H_
#define BRINDLED_TESTS_SUPPORT_HIREDIS_REPLY_H_

#include <hiredis/hiredis.h>

#include <memory>
#include <string>

namespace brindled::testing {

struct RedisContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
// A connection and a reply, freed the way hiredis frees them.
using ContextPtr = std::unique_ptr<redisContext, RedisContextFree>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// "status:OK", "string:v", "nil", "integer:1", "error:ERR ...", and for an
// array "array:" and its elements, each in brackets; "<no reply>" for null.
std::string DescribeReply(const redisReply* reply);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_HIREDIS_REPLY_H_
