// Feeds bytes in pieces to a client session: whatever the bytes and however
// they are cut, the session frames requests (each piece scanned from where
// the last one stopped) or sticks in its malformed state, and never
// crashes, leaks or writes more than one reply a request.
//
// Input layout: byte 0 picks the password rule (odd: a password is set) and
// the piece sizes come from byte 1 on; the rest is the byte stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/client_session.h"
#include "tests/net/fake_channel.h"
#include "tests/support/test_services.h"

using brindled::ClientSession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The pool is never opened: a request that needs the store is answered
  // "db bussy", which is as good for framing.
  static brindled::testing::TestServices* services =
      new brindled::testing::TestServices();
  services->settings.password = (data[0] & 1) ? "pw" : "";
  services->settings.tryAuthCount = 6;
  const uint8_t step = static_cast<uint8_t>(data[1] | 1);
  const char* stream = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  FakeChannel channel;
  ClientSession session(&channel, services->services());
  size_t offset = 0;
  while (offset < length) {
    const size_t piece = std::min<size_t>(step, length - offset);
    const int keep =
        session.HandleReceive(stream + offset, static_cast<uint32_t>(piece));
    offset += piece;
    if (keep == 0) break;
    // The buffer holds only what has not been framed yet.
    if (session.receiveBuffer->length() > offset) __builtin_trap();
    if (session.partialRequest == 1 && session.receiveBuffer->length() == 0) {
      __builtin_trap();
    }
  }
  // Output that drains lets what was held back run, once.
  channel.unsent = 0;
  if (offset == length && session.HandleDrained() == 1) {
    if (session.partialRequest == 1 && session.receiveBuffer->length() == 0) {
      __builtin_trap();
    }
  }
  // Every request answers with at most one write; malformed receives one.
  if (static_cast<size_t>(channel.writes) > offset) __builtin_trap();
  return 0;
}
