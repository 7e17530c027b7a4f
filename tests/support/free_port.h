// Picks a loopback TCP port that nobody listens on right now.
#ifndef BRINDLED_TESTS_SUPPORT_FREE_PORT_H_
#define BRINDLED_TESTS_SUPPORT_FREE_PORT_H_

#include <cstdint>

namespace brindled::testing {

// A random port below the kernel's ephemeral range that can be bound on
// 127.0.0.1 right now (or, failing that, one the kernel picks); 0 on
// failure. Safe from any thread. The port is free, not reserved: a caller
// that loses it to someone else must pick again.
uint16_t PickFreePort();

// A listening socket on 127.0.0.1 that keeps a port busy until destroyed
// (to make the server's own bind fail). Caller serializes; owns the socket.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // 0 when no socket could be bound.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_FREE_PORT_H_
