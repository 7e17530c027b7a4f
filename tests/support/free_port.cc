#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindled::testing {
namespace {

// Binds 127.0.0.1:0 and reports the chosen port; -1 on failure.
int BindLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

uint16_t PickFreePort() {
  uint16_t port = 0;
  int fd = BindLoopback(&port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

PortHolder::PortHolder() {
  uint16_t port = 0;
  fd_ = BindLoopback(&port);
  if (fd_ < 0) return;
  if (listen(fd_, 4) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = port;
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace brindled::testing
