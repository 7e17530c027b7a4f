#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

namespace brindled::testing {
namespace {

// Binds 127.0.0.1 on the given port (0: the kernel picks one) and reports
// the bound port; -1 on failure.
int BindLoopback(uint16_t* port, uint16_t wanted = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wanted);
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

// Lowest port of the kernel's ephemeral range (the ports clients get).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 0;
  return low;
}

uint16_t PickFreePort() {
  // Below the ephemeral range, so that no client connection of a parallel
  // test can take the port between this pick and the server's bind.
  static const int low = EphemeralLow();
  constexpr int kFirst = 10000;
  if (low > kFirst + 1000) {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}() ^
                               static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int wanted;
      {
        std::lock_guard<std::mutex> lock(mutex);
        wanted = pick(random);
      }
      uint16_t port = 0;
      int fd = BindLoopback(&port, static_cast<uint16_t>(wanted));
      if (fd >= 0) {
        close(fd);
        return port;
      }
    }
  }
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
