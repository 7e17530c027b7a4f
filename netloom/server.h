// Server: one listening server with its I/O threads.
#ifndef BRINDLED_NETLOOM_SERVER_H_
#define BRINDLED_NETLOOM_SERVER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "netloom/acceptor.h"
#include "netloom/event_loop.h"
#include "netloom/netloom.h"
#include "netloom/server_context.h"
#include "netloom/tls_context.h"

namespace netloom {

// What a handle of the C interface stands for: the loops, their threads,
// the listener and the optional TLS context.
// Threading: safe from any thread, except that Stop must not run on one of
// its own loop threads (it joins them).
// Ownership: owns everything it starts; its destructor stops it.
class Server {
 public:
  // Null when the port cannot be bound, the certificate or key cannot be
  // loaded, or the threads cannot be started.
  static std::unique_ptr<Server> Start(int port, int max_conn, int thread_count,
                                       const char* cert_file,
                                       const char* key_file);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stores the callbacks and, the first time, starts accepting.
  void SetChannelCallbacks(OnChannelConnectFunc on_connect,
                           OnChannelReceiveFunc on_receive,
                           OnChannelWriteCompleteFunc on_write_complete,
                           OnChannelDisconnectFunc on_disconnect,
                           OnChannelTimeoutFunc on_timeout);
  void SetStatusCallback(OnServerStatusFunc on_status);
  void SetIdleCallback(OnIoIdleFunc on_idle);
  void Post(NetloomTaskFunc task, void* arg);
  bool tls() const { return tls_ != nullptr; }
  bool InOwnThread() const;
  // Closes the listener and every channel, joins the threads. Idempotent.
  void Stop();

 private:
  Server() = default;

  ServerContext context_;
  std::unique_ptr<TlsContext> tls_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  // Accepts; serves no connection.
  std::unique_ptr<EventLoop> accept_loop_;
  std::unique_ptr<Acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<bool> accepting_{false};
  std::atomic<size_t> next_post_{0};
  std::mutex stop_mutex_;
  bool stopped_ = false;  // guarded by stop_mutex_
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_SERVER_H_
