// Fuzzes the RESP grammar: the frame scan and the building parse must agree,
// never read beyond the bytes given, and a complete value must re-encode to
// bytes that parse back to the same encoding. A scan resumed piece by piece
// must agree with one scan of the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "resp/resp_parser.h"
#include "resp/resp_value.h"

using brindled::ParseRespValue;
using brindled::RespArray;
using brindled::RespKind;
using brindled::RespLimits;
using brindled::RespScanState;
using brindled::RespValue;
using brindled::ScanRespValue;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

struct Outcome {
  int result;
  size_t consumed;
  bool exceeded;
  std::unique_ptr<RespValue> value;
};

Outcome ParseAndScan(const char* bytes, size_t size, const RespLimits& limits) {
  Outcome parsed;
  parsed.result = ParseRespValue(bytes, size, limits, &parsed.consumed,
                                 &parsed.exceeded, &parsed.value);
  size_t scanned = 0;
  bool scanExceeded = false;
  const int scan = ScanRespValue(bytes, size, limits, &scanned, &scanExceeded);
  Check(scan == parsed.result);
  Check(scanned == parsed.consumed);
  Check(scanExceeded == parsed.exceeded);
  Check(parsed.consumed <= size);
  Check(parsed.result == 1 || parsed.consumed == 0);
  Check(!parsed.exceeded || parsed.result == 0);
  Check((parsed.result == 1) == (parsed.value != nullptr));
  return parsed;
}

// A copy of exactly size bytes, so that ASan catches a read past them.
std::unique_ptr<char[]> Exact(const char* bytes, size_t size) {
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), bytes, size);
  return copy;
}

// Scans growing prefixes with one resumed state; each answer must be the
// one a fresh scan of that prefix gives.
void CheckResumed(const char* bytes, size_t size, const RespLimits& limits) {
  if (size == 0) return;
  RespScanState state;
  const size_t step = 1 + size / 7;
  for (size_t n = step;; n += step) {
    const size_t have = n < size ? n : size;
    std::unique_ptr<char[]> exact = Exact(bytes, have);
    size_t whole = 0;
    size_t resumed = 0;
    bool wholeExceeded = false;
    bool resumedExceeded = false;
    const int one =
        ScanRespValue(exact.get(), have, limits, &whole, &wholeExceeded);
    const int again = ScanRespValue(exact.get(), have, limits, &state,
                                    &resumed, &resumedExceeded);
    Check(one == again);
    Check(whole == resumed);
    Check(wholeExceeded == resumedExceeded);
    Check(state.offset() <= have);
    if (one != -1 || have == size) break;
  }
}

void CheckComplete(const char* bytes, const Outcome& whole) {
  const RespValue& value = *whole.value;
  // Cut right behind the value, it still parses the same way.
  {
    std::unique_ptr<char[]> exact = Exact(bytes, whole.consumed);
    Outcome again =
        ParseAndScan(exact.get(), whole.consumed, RespLimits::Unlimited());
    Check(again.result == 1 && again.consumed == whole.consumed);
  }
  // Any shorter cut is never complete.
  for (size_t cut : {whole.consumed - 1, whole.consumed / 2, size_t{1}}) {
    if (cut == 0 || cut >= whole.consumed) continue;
    std::unique_ptr<char[]> exact = Exact(bytes, cut);
    Outcome part = ParseAndScan(exact.get(), cut, RespLimits::Unlimited());
    Check(part.result != 1);
  }
  if (value.kind() == RespKind::Array) {
    RespArray array;
    size_t consumed = 0;
    Check(array.Parse(bytes, whole.consumed, &consumed) == 1);
    Check(consumed == whole.consumed);
    Check(array.encodedLength() == value.encodedLength());
  }

  // The canonical encoding parses back to itself.
  const int32_t length = value.encodedLength();
  Check(length > 0);
  std::unique_ptr<char[]> encoded = value.Encode();
  Check(encoded != nullptr);
  Check(encoded[length] == '\0');
  std::unique_ptr<char[]> exact = Exact(encoded.get(), length);
  Outcome reparsed = ParseAndScan(exact.get(), length, RespLimits::Unlimited());
  Check(reparsed.result == 1);
  Check(reparsed.consumed == static_cast<size_t>(length));
  Check(reparsed.value->kind() == value.kind());
  Check(reparsed.value->encodedLength() == length);
  std::unique_ptr<char[]> twice(new char[length]);
  Check(reparsed.value->EncodeTo(twice.get()) == 1);
  Check(std::memcmp(twice.get(), encoded.get(), length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  Outcome whole = ParseAndScan(bytes, size, RespLimits::Unlimited());
  Check(!whole.exceeded);
  CheckResumed(bytes, size, RespLimits::Unlimited());
  CheckResumed(bytes, size, RespLimits{4, 64, 256});
  if (whole.result == 1) CheckComplete(bytes, whole);

  // Small bounds, so that every limit is met often.
  for (const RespLimits& limits :
       {RespLimits{4, 64, 256}, RespLimits::Unauthenticated()}) {
    Outcome bounded = ParseAndScan(bytes, size, limits);
    if (bounded.result == 1) {
      Check(whole.result == 1 && whole.consumed == bounded.consumed);
    }
    if (!bounded.exceeded) {
      Check(bounded.result == whole.result);
    }
  }
  return 0;
}
