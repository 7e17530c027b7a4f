// Entry points of the RESP grammar beyond the value classes' own Parse: a
// frame scan that builds nothing, and a parse of a value of any kind.
//
// Both walk the same grammar as RespValue::Parse and agree with it on every
// input: result, consumed count and limit verdict.
#ifndef BRINDLED_RESP_RESP_PARSER_H_
#define BRINDLED_RESP_RESP_PARSER_H_

#include <cstddef>
#include <memory>

#include "resp/resp_limits.h"
#include "resp/resp_value.h"

namespace brindled {

// Where a frame scan of an incomplete value stopped: the offset of the
// element it was waiting for and the arrays still open around it. Handed
// back to the next scan of the same value, with more bytes behind it, the
// walk goes on from there, so a value arriving in many pieces costs its size
// once rather than once per piece.
// Threading: caller serializes (one value being received).
// Ownership: a plain value; holds no pointer into the bytes.
class RespScanState {
 public:
  // Bytes of the value already walked; 0 before the first scan.
  size_t offset() const { return offset_; }
  // Of the bytes the last scan saw, those that are bulk-string payloads
  // (a request's argument values, the one it stopped inside included), as
  // opposed to lines: the receive rule credits only these.
  size_t payloadBytes() const { return payloadDone_ + payloadPartial_; }

 private:
  template <bool kBuild>
  friend class RespWalker;

  struct Level {
    int64_t remaining;  // elements still to come
    int64_t encoded;    // canonical length so far
  };

  size_t offset_ = 0;
  // Payload bytes of the bulk strings before offset_, and of the one that
  // starts there.
  size_t payloadDone_ = 0;
  size_t payloadPartial_ = 0;
  int depth_ = 0;
  Level levels_[kRespMaxDepth];
};

// Walks one value of any kind at bytes[0, available) without building it or
// copying payloads: 1 complete (*consumed = the bytes it occupies), 0
// malformed, -1 incomplete. *limitExceeded is set as by the limited
// RespArray::Parse (the result is then 0). A session calls this on every
// receive and parses only once a request is complete, so a request that
// arrives in many pieces is not rebuilt on each of them.
// Thread-safe (pure).
[[nodiscard]] int ScanRespValue(const char* bytes, size_t available,
                                const RespLimits& limits, size_t* consumed,
                                bool* limitExceeded);

// The same scan, resumed from *state: the bytes must begin with those the
// state was last scanned over, and the limits must be the same or looser.
// Gives what ScanRespValue gives on the whole bytes. On -1 *state records
// where to go on; on 1 or 0 it is reset for the next value.
[[nodiscard]] int ScanRespValue(const char* bytes, size_t available,
                                const RespLimits& limits, RespScanState* state,
                                size_t* consumed, bool* limitExceeded);

// Parses one value of any kind, creating it by its first byte. On 1, *value
// holds it; otherwise *value is null. Other results as ScanRespValue.
// Thread-safe (pure).
[[nodiscard]] int ParseRespValue(const char* bytes, size_t available,
                                 const RespLimits& limits, size_t* consumed,
                                 bool* limitExceeded,
                                 std::unique_ptr<RespValue>* value);

}  // namespace brindled

#endif  // BRINDLED_RESP_RESP_PARSER_H_
