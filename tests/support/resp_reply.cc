#include "tests/support/resp_reply.h"

#include <chrono>
#include <cstdlib>

#include "tests/support/resp_request.h"

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;

Duration Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
  return left.count() < 0 ? Duration(0) : left;
}

// Appends one line with its CR LF; false when it did not arrive whole.
bool ReadLine(RawClient& client, Clock::time_point deadline, std::string* out) {
  size_t start = out->size();
  for (;;) {
    std::string byte = client.Read(1, Left(deadline));
    if (byte.empty()) return false;
    *out += byte;
    size_t size = out->size();
    if (size - start >= 2 && (*out)[size - 2] == '\r' &&
        (*out)[size - 1] == '\n') {
      return true;
    }
  }
}

bool ReadOne(RawClient& client, Clock::time_point deadline, std::string* out) {
  size_t start = out->size();
  if (!ReadLine(client, deadline, out)) return false;
  char kind = (*out)[start];
  long long count = std::strtoll(out->c_str() + start + 1, nullptr, 10);
  if ((kind == '$' || kind == '=') && count >= 0) {
    size_t want = static_cast<size_t>(count) + 2;
    std::string payload = client.Read(want, Left(deadline));
    *out += payload;
    return payload.size() == want;
  }
  if (kind == '*' || kind == '~' || kind == '%') {
    // A map's count is of its pairs.
    if (kind == '%') count *= 2;
    for (long long i = 0; i < count; ++i) {
      if (!ReadOne(client, deadline, out)) return false;
    }
  }
  return true;
}

}  // namespace

std::string ReadReply(RawClient& client, Duration timeout) {
  std::string out;
  ReadOne(client, Clock::now() + timeout, &out);
  return out;
}

bool SplitBulkArray(const std::string& reply,
                    std::vector<std::string>* elements) {
  size_t at = reply.find("\r\n");
  if (reply.empty() || reply[0] != '*' || at == std::string::npos) {
    return false;
  }
  const long long count = std::atoll(reply.c_str() + 1);
  // Rebuilt from the elements, to compare with the reply byte for byte.
  std::string again = std::string("*").append(std::to_string(count));
  again += "\r\n";
  at += 2;
  for (long long i = 0; i < count; ++i) {
    const size_t line = reply.find("\r\n", at);
    if (line == std::string::npos || reply[at] != '$') return false;
    const long long length = std::atoll(reply.c_str() + at + 1);
    at = line + 2;
    // Checked before substr, so a length larger than the text is refused.
    if (length < 0 || at + static_cast<size_t>(length) + 2 > reply.size()) {
      return false;
    }
    elements->push_back(reply.substr(at, static_cast<size_t>(length)));
    again += EncodeBulk(elements->back());
    at += static_cast<size_t>(length) + 2;
  }
  // Trailing bytes or a count such as "*01" make the texts differ. On false, elements may already
  // hold some entries.
  return again == reply;
}

}  // namespace brindled::testing
