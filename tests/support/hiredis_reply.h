// hiredis replies as short text, for comparing them in tests.
#ifndef BRINDLED_TESTS_SUPPORT_HIREDIS_REPLY_H_
#define BRINDLED_TESTS_SUPPORT_HIREDIS_REPLY_H_

#include <hiredis/hiredis.h>

#include <string>

namespace brindled::testing {

// "status:OK", "string:v", "nil", "integer:1", "error:ERR ...", and for an
// array "array:" and its elements, each in brackets; "<no reply>" for null.
std::string DescribeReply(const redisReply* reply);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_HIREDIS_REPLY_H_
