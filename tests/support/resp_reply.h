// Reads whole RESP replies off a raw connection, whatever their length.
#ifndef BRINDLED_TESTS_SUPPORT_RESP_REPLY_H_
#define BRINDLED_TESTS_SUPPORT_RESP_REPLY_H_

#include <string>
#include <vector>

#include "tests/support/raw_client.h"
#include "tests/support/subprocess.h"

namespace brindled::testing {

// The bytes of the next complete reply: a "+", "-", ":" or "_" line, a
// bulk or verbatim string with its payload, or an array, set or map with all
// its elements. Reads no byte
// beyond it, so the next reply stays on the socket. On a time-out or a close
// it returns what arrived (which then fails the comparison). Reads lines a
// byte at a time: for tests, not for load.
std::string ReadReply(RawClient& client, Duration timeout = kWait);

// The elements of an array of bulk strings (a KEYS reply); false unless
// reply is exactly such an array, canonically written.
bool SplitBulkArray(const std::string& reply,
                    std::vector<std::string>* elements);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_RESP_REPLY_H_
