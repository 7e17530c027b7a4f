/*
 * Accepts the connections of one listening socket and deals them out to the event loops. Listen
 * opens the socket, StartAccepting registers it with the home loop, and from then on readiness
 * brings HandleEvents, which counts a connection against max_conn, picks a loop and posts the
 * descriptor to it. The count raised here is shared through the server context; EventLoop::Adopt
 * lowers it again when it cannot serve the connection.
 */
#include "netloom/acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netloom/event_loop.h"

namespace netloom {

namespace {

// Accepts per readiness, so that a connection storm does not starve the
// home loop's own channels.
constexpr int kMaxAcceptsPerEvent = 64;

int OpenListener(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int rc;
  if (family == AF_INET6) {
    int zero = 0;
    // With V6ONLY off, the one IPv6 socket also takes IPv4 peers, which show up as IPv4-mapped
    // addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, which Listen reads to decide on the IPv4 fallback.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

Acceptor::Acceptor(ServerContext* context, EventLoop* home,
                   std::vector<EventLoop*> loops)
    : context_(context), home_(home), loops_(std::move(loops)) {}

Acceptor::~Acceptor() {
  if (fd_ >= 0) close(fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
}

bool Acceptor::Listen(int port) {
  if (port < 0 || port > 65535) return false;
  fd_ = OpenListener(AF_INET6, port);
  // Only a missing IPv6 leads to the fallback; a port already in use fails at once.
  if (fd_ < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL ||
                  errno == EPROTONOSUPPORT)) {
    fd_ = OpenListener(AF_INET, port);
  }
  if (fd_ < 0) return false;
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

void Acceptor::StartAccepting() {
  if (accepting_ || fd_ < 0) return;
  // A failed Add leaves accepting_ false, so a later call tries again.
  accepting_ = home_->Add(fd_, EPOLLIN, this);
}

void Acceptor::StopAccepting() {
  if (fd_ < 0) return;
  if (accepting_) home_->Remove(fd_);
  accepting_ = false;
  close(fd_);
  // The -1 turns a repeated stop into a no-op and keeps the destructor from closing the descriptor
  // twice.
  fd_ = -1;
}

void Acceptor::Refuse(int fd) {
  close(fd);
  int refused =
      context_->refused_connections.fetch_add(1, std::memory_order_relaxed) + 1;
  OnServerStatusFunc status =
      context_->on_status.load(std::memory_order_acquire);
  if (status) status(kNetloomStatusRefused, refused, context_->max_conn);
}

void Acceptor::HandleEvents(uint32_t) {
  for (int i = 0; i < kMaxAcceptsPerEvent && fd_ >= 0; ++i) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
        // Out of descriptors: take the connection off the backlog and drop
        // it, or level-triggered epoll would spin on it.
        close(spare_fd_);
        int dropped = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) close(dropped);
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      return;  // EAGAIN, or an error the next readiness will show again
    }
    // Count first, then compare: with max_conn 100 and 100 open, the sum is 101, so the step is
    // undone and the connection refused.
    int open =
        context_->open_connections.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (context_->max_conn > 0 && open > context_->max_conn) {
      context_->open_connections.fetch_sub(1, std::memory_order_acq_rel);
      Refuse(fd);
      continue;
    }
    context_->ReportConnections(open);
    // Round-robin, past loops a long request holds (a script), so that a
    // new connection (SCRIPT KILL) is served; when every loop is held, the
    // next one.
    const int64_t now = EventLoop::NowMs();
    EventLoop* target = loops_[next_loop_];
    // With four loops, next_loop_ 2 and loop 2 stalled, the second try picks loop 3 and the
    // increment below wraps next_loop_ to 0.
    for (size_t tried = 0; tried < loops_.size(); ++tried) {
      EventLoop* candidate = loops_[(next_loop_ + tried) % loops_.size()];
      if (!candidate->Stalled(now)) {
        target = candidate;
        next_loop_ = (next_loop_ + tried) % loops_.size();
        break;
      }
    }
    next_loop_ = (next_loop_ + 1) % loops_.size();
    // Adopt must run on the target's own thread; until then the task alone carries the descriptor.
    target->Post([target, fd, peer] { target->Adopt(fd, peer); });
  }
}

}  // namespace netloom
