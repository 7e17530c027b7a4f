// Acceptor: the listening socket of one server.
#ifndef BRINDLED_NETLOOM_ACCEPTOR_H_
#define BRINDLED_NETLOOM_ACCEPTOR_H_

#include <cstddef>
#include <vector>

#include "netloom/io_handler.h"
#include "netloom/server_context.h"

namespace netloom {

class EventLoop;

// Listens on every IPv4 and IPv6 address of a port (one dual-stack socket,
// IPv4 only where IPv6 is missing), enforces MaxConn and hands accepted
// connections round-robin to the loops, passing over a stalled one
// (EventLoop::Stalled). The home loop accepts and serves no connection, so
// a long request cannot keep connections from being accepted.
// Threading: Listen on the starting thread before the loops serve;
// StartAccepting, StopAccepting and HandleEvents on the home loop's thread.
// Ownership: owns the listening socket. *context, the home loop and every
// loop in `loops` must outlive it.
class Acceptor final : public IoHandler {
 public:
  Acceptor(ServerContext* context, EventLoop* home,
           std::vector<EventLoop*> loops);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Binds and listens; the kernel backlog holds connections until
  // StartAccepting. False when the port cannot be bound.
  [[nodiscard]] bool Listen(int port);
  void StartAccepting();
  // Closes the listening socket; idempotent.
  void StopAccepting();

  void HandleEvents(uint32_t events) override;

 private:
  void Refuse(int fd);

  ServerContext* context_;
  EventLoop* home_;
  std::vector<EventLoop*> loops_;
  size_t next_loop_ = 0;
  int fd_ = -1;
  // Held open so that accept can still take (and drop) a connection when
  // the process runs out of descriptors.
  int spare_fd_ = -1;
  bool accepting_ = false;
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_ACCEPTOR_H_
