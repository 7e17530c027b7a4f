// A plain TCP client for byte-exact exchanges with the server on loopback.
#ifndef BRINDLED_TESTS_SUPPORT_RAW_CLIENT_H_
#define BRINDLED_TESTS_SUPPORT_RAW_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/subprocess.h"

namespace brindled::testing {

// One connection to a loopback address. Every operation is bounded by a
// time-out and reports a closed peer (end of stream or reset) instead of
// hanging. Threading: caller serializes. Ownership: owns the socket.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to host (a numeric address, loopback unless a test made a
  // network of its own), retrying a refused connection until the timeout.
  bool Connect(uint16_t port, Duration timeout = kWait,
               std::string_view host = "127.0.0.1");
  bool connected() const { return fd_ >= 0; }
  // The socket, for options a test sets itself; -1 when not connected.
  int fd() const { return fd_; }
  // The client's own port, as the server's log lines show it.
  uint16_t local_port() const { return local_port_; }

  // Sends every byte; false when the peer is gone or the timeout passed.
  bool Send(std::string_view bytes, Duration timeout = kWait);

  // Reads until n bytes arrived, the peer closed or the timeout passed;
  // returns what arrived (compare with the expected bytes).
  std::string Read(size_t n, Duration timeout = kWait);

  // Everything that arrives within the window (for "nothing more came").
  std::string ReadFor(Duration window);

  // Reads until the peer closes; true when it did within the timeout. The
  // bytes that came before the close are stored in *data.
  bool WaitClosed(std::string* data, Duration timeout = kWait);

  // True once a read met the end of the stream or a reset.
  bool peer_closed() const { return peer_closed_; }

  // Send, then read as many bytes as `expected` holds.
  std::string Exchange(std::string_view request, std::string_view expected,
                       Duration timeout = kWait);

  void Close();

 private:
  // One read into out; false once the peer closed or nothing came in time.
  bool ReadSome(std::string* out, size_t max, int timeout_ms);

  int fd_ = -1;
  uint16_t local_port_ = 0;
  bool peer_closed_ = false;
};

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_RAW_CLIENT_H_
