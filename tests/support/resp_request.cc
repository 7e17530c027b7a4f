/*
 * Builds RESP requests from their elements, with each length taken from the bytes themselves.
 */
#include "tests/support/resp_request.h"

namespace brindled::testing {
namespace {

// "<marker><count>\r\n", appended piecewise (g++ 12 warns falsely about
// chained operator+ on temporaries).
void AppendLine(std::string* out, char marker, size_t count) {
  out->push_back(marker);
  out->append(std::to_string(count));
  out->append("\r\n");
}

}  // namespace

// "abc" becomes "$3\r\nabc\r\n". The content is not escaped, since the length alone marks its end
// and CR LF may occur inside.
std::string EncodeBulk(std::string_view bytes) {
  std::string out;
  AppendLine(&out, '$', bytes.size());
  out.append(bytes);
  out.append("\r\n");
  return out;
}

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::string EncodeRequest(const std::vector<std::string>& elements) {
  std::string out;
  AppendLine(&out, '*', elements.size());
  for (const std::string& element : elements) out += EncodeBulk(element);
  return out;
}

std::string EncodeRequest(std::initializer_list<std::string_view> elements) {
  std::string out;
  AppendLine(&out, '*', elements.size());
  for (std::string_view element : elements) out += EncodeBulk(element);
  return out;
}

}  // namespace brindled::testing
