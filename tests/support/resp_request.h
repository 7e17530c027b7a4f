// RESP request bytes for tests, written out by hand so that a test reads as
// the bytes a client sends.
#ifndef BRINDLED_TESTS_SUPPORT_RESP_REQUEST_H_
#define BRINDLED_TESTS_SUPPORT_RESP_REQUEST_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brindled::testing {

// "*N\r\n" then "$len\r\n<bytes>\r\n" per element, canonical lengths.
std::string EncodeRequest(const std::vector<std::string>& elements);
std::string EncodeRequest(std::initializer_list<std::string_view> elements);

// One bulk element: "$len\r\n<bytes>\r\n".
std::string EncodeBulk(std::string_view bytes);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_RESP_REQUEST_H_
