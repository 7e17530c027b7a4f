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

// Parses one value of any kind, creating it by its first byte. On 1, *value
// holds it; otherwise *value is null. Other results as ScanRespValue.
// Thread-safe (pure).
[[nodiscard]] int ParseRespValue(const char* bytes, size_t available,
                                 const RespLimits& limits, size_t* consumed,
                                 bool* limitExceeded,
                                 std::unique_ptr<RespValue>* value);

#endif  // BRINDLED_RESP_RESP_PARSER_H_
