/*
 * Drives one TCP connection with raw bytes, bounding its waits by deadlines. Connect leaves the
 * socket non-blocking, so sending and receiving wait in poll for the time left. ReadSome is the
 * one place that receives; it records the end of the stream in peer_closed_, on which Read,
 * ReadFor and WaitClosed base their loops. Only Connect clears that flag, so it survives Close.
 */
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as a wait without end.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool RawClient::Connect(uint16_t port, Duration timeout,
                        std::string_view host) {
  Close();
  peer_closed_ = false;
  sockaddr_storage address{};
  socklen_t address_size = 0;
  // inet_pton needs a terminated string, which a string_view does not promise. It parses only
  // numeric addresses, so a name such as "localhost" makes Connect return false without a lookup.
  std::string host_text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address_size = sizeof(*v4);
  } else if (inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address_size = sizeof(*v6);
  } else {
    return false;
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = socket(address.ss_family,
                    SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Non-blocking, so that a peer that never answers (an address cut off)
    // costs the timeout, not the system's minutes of retries.
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), address_size) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        socklen_t length = sizeof(err);
        err = poll(&pfd, 1, RemainingMs(deadline)) <= 0 ? ETIMEDOUT : 0;
        // A writable socket only means that the attempt has ended; SO_ERROR tells how, and writes
        // 0 into err when it succeeded.
        if (err == 0 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
          err = errno;
        }
      }
    }
    if (err == 0) {
      // Small pieces must leave as they are sent, so the server sees the
      // cut points a test makes.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      sockaddr_storage local{};
      socklen_t length = sizeof(local);
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      local_port_ =
          ntohs(local.ss_family == AF_INET6
                    ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      fd_ = fd;
      return true;
    }
    close(fd);
    // Only a refusal is retried, each time on a new socket, which lets a test connect while the
    // server is still coming up. One deadline spans the attempts.
    if (err != ECONNREFUSED || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Duration(10));
  }
}

bool RawClient::Send(std::string_view bytes, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process. send may accept only part of the bytes, and the loop goes on
    // with the rest.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd pfd{fd_, POLLOUT, 0};
    if (poll(&pfd, 1, RemainingMs(deadline)) <= 0) return false;
    if ((pfd.revents & (POLLERR | POLLHUP)) != 0 && !(pfd.revents & POLLOUT)) {
      return false;
    }
  }
  return true;
}

// True means carry on, not that bytes came: an interrupted recv also returns true. False with
// peer_closed_ unset means that poll timed out or failed.
bool RawClient::ReadSome(std::string* out, size_t max, int timeout_ms) {
  if (fd_ < 0 || peer_closed_) return false;
  pollfd pfd{fd_, POLLIN, 0};
  int ready = poll(&pfd, 1, timeout_ms);
  if (ready <= 0) return false;
  char buffer[65536];
  if (max > sizeof(buffer)) max = sizeof(buffer);
  ssize_t n = recv(fd_, buffer, max, 0);
  if (n > 0) {
    out->append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  peer_closed_ = true;  // end of stream, or a reset
  return false;
}

std::string RawClient::Read(size_t n, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    int left = RemainingMs(deadline);
    // A false result ends the loop only once the peer has closed or no time was left before the
    // call. After a poll that used up its last 50 ms, one more pass with left at 0 still picks up
    // bytes that have just arrived. Asking for n - out.size() leaves later bytes in the socket for
    // the next read.
    if (!ReadSome(&out, n - out.size(), left) && (peer_closed_ || left == 0)) {
      break;
    }
  }
  return out;
}

std::string RawClient::ReadFor(Duration window) {
  auto deadline = Clock::now() + window;
  std::string out;
  for (;;) {
    int left = RemainingMs(deadline);
    if (!ReadSome(&out, 65536, left) && (peer_closed_ || left == 0)) break;
  }
  return out;
}

bool RawClient::WaitClosed(std::string* data, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  // The end of the stream shows only after the bytes before it have been received, so they are
  // drained here and handed over through data, replacing what it held.
  while (!peer_closed_) {
    int left = RemainingMs(deadline);
    if (!ReadSome(&out, 65536, left) && !peer_closed_ && left == 0) break;
  }
  if (data != nullptr) *data = out;
  return peer_closed_;
}

std::string RawClient::Exchange(std::string_view request,
                                std::string_view expected, Duration timeout) {
  // Sending and reading each get the full timeout, so the call can take twice as long. expected
  // only sets how many bytes to read; comparing them is left to the caller.
  if (!Send(request, timeout)) return "<send failed>";
  return Read(expected.size(), timeout);
}

}  // namespace brindled::testing
