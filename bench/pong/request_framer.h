// RequestFramer: counts the complete RESP requests in a byte stream.
#ifndef BRINDLED_BENCH_PONG_REQUEST_FRAMER_H_
#define BRINDLED_BENCH_PONG_REQUEST_FRAMER_H_

#include <cstdint>

// Finds request boundaries in RESP arrays of bulk strings
// ("*N\r\n$L\r\n<L bytes>\r\n..."), fed in whatever pieces the socket gives;
// a request may be split anywhere, even inside a length. It keeps no copy of
// the bytes, only where it is in the current request, so the payload of a
// bulk string is skipped, not scanned. Anything else (inline commands,
// nested types) is malformed: this is the benchmark's peer, not a server.
//
// Threading: caller serializes (one framer per channel, used on the
// channel's loop thread). Ownership: plain value, no resources.
class RequestFramer {
 public:
  // Feeds count bytes. Returns the number of requests completed by them, or
  // -1 when the stream is malformed (the framer is then stuck in that state).
  [[nodiscard]] int Feed(const char* bytes, int count);
  // True when the bytes fed so far end inside a request.
  bool InsideRequest() const { return state_ != State::kArrayStart; }

 private:
  enum class State : uint8_t {
    kArrayStart,  // expects '*'
    kArrayLen,    // digits, then '\r'
    kArrayLenLf,  // expects '\n'
    kBulkStart,   // expects '$'
    kBulkLen,     // digits, then '\r'
    kBulkLenLf,   // expects '\n'
    kBulkBody,    // skips remaining_ payload bytes
    kBulkCr,      // expects '\r'
    kBulkLf,      // expects '\n'
    kBroken,
  };
  // Longest element count or bulk length taken; more is malformed.
  static constexpr int64_t kMaxLength = 512 * 1024 * 1024;

  // Digits of the length being read; false when it is not a length.
  bool AddDigit(char c);

  State state_ = State::kArrayStart;
  bool has_digit_ = false;
  int64_t number_ = 0;
  int64_t elements_left_ = 0;
  int64_t remaining_ = 0;
};

#endif  // BRINDLED_BENCH_PONG_REQUEST_FRAMER_H_
