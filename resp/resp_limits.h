// Bounds the parser applies while it reads a request, so that a session can
// close a connection that announces an abusive request before its bytes have
// arrived (a receive buffer has no size limit of its own).
#ifndef BRINDLED_RESP_RESP_LIMITS_H_
#define BRINDLED_RESP_RESP_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace brindled {

// Arrays nested deeper than this parse as malformed. Requests never nest, so
// any depth will do; a fixed one keeps the parser's own stack bounded.
inline constexpr int kRespMaxDepth = 32;

// The bounds a connection that must still authenticate lives with.
inline constexpr size_t kUnauthenticatedMaxElements = 10;
inline constexpr size_t kUnauthenticatedMaxBulkLength = 16384;

// No request on any connection may grow past this many bytes.
inline constexpr size_t kMaxRequestBytes = size_t{512} * 1024 * 1024;

// What a parse will accept before it gives up with "limit exceeded". Every
// check is made the moment a length line has been read, against the announced
// numbers, so it fires before the announced bytes arrive.
// A plain value type; copy freely.
struct RespLimits {
  // Largest announced element count of any array (nested ones too).
  size_t maxElements = SIZE_MAX;
  // Largest announced bulk payload length.
  size_t maxBulkLength = SIZE_MAX;
  // Largest size of the whole value: bytes read so far, plus the payload and
  // closing bytes of a bulk string just announced.
  size_t maxTotalBytes = SIZE_MAX;

  // No bounds beyond the grammar's own (the command-log replay).
  static constexpr RespLimits Unlimited() { return RespLimits{}; }
  // Every connection.
  static constexpr RespLimits Connection() {
    return RespLimits{SIZE_MAX, SIZE_MAX, kMaxRequestBytes};
  }
  // A connection that has not authenticated while a password is set.
  static constexpr RespLimits Unauthenticated() {
    return RespLimits{kUnauthenticatedMaxElements,
                      kUnauthenticatedMaxBulkLength, kMaxRequestBytes};
  }
};

}  // namespace brindled

#endif  // BRINDLED_RESP_RESP_LIMITS_H_
