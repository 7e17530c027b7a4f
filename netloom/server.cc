/*
 * Builds a server in stages and takes it down in the reverse spirit. Start sets the limits, TLS,
 * loops and listener before it launches any thread, so a failed step can simply drop the object.
 * Accepting begins only with the first SetChannelCallbacks, posted to the accept loop. Stop closes
 * the listener first, then quits the loops, joins their threads and drains what is still queued.
 */
#include "netloom/server.h"

#include <sched.h>

#include <cstdlib>
#include <future>

namespace netloom {

namespace {

int CoreCount() {
  cpu_set_t set;
  // Counts the CPUs this process may use, not those installed: pinned to 2 of 64, it gets 2 loops.
  // The result is at least 1 on every path.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int>(count) : 1;
}

// Tests shrink the output cap through NETLOOM_OUTPUT_CAP (bytes) so that
// they need not queue 256 MiB.
size_t OutputCap() {
  const char* text = std::getenv("NETLOOM_OUTPUT_CAP");
  if (text && *text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // The whole text must be a positive number: "4096" gives 4096 bytes, while "4k" and "0" fall
    // back to 268435456.
    if (end != text && *end == '\0' && value > 0) {
      return static_cast<size_t>(value);
    }
  }
  return size_t{256} << 20;
}

}  // namespace

std::unique_ptr<Server> Server::Start(int port, int max_conn, int thread_count,
                                      const char* cert_file,
                                      const char* key_file) {
  std::unique_ptr<Server> server(new Server());
  ServerContext& context = server->context_;
  context.max_conn = max_conn;
  context.output_cap = OutputCap();
  if (cert_file && *cert_file) {
    server->tls_ = TlsContext::Load(cert_file, key_file);
    // Returning destroys the half-built server; its Stop finds no threads and skips the members
    // still null.
    if (!server->tls_) return nullptr;
    context.ssl_ctx = server->tls_->ctx();
  }
  int count = thread_count > 0 ? thread_count : CoreCount();
  std::vector<EventLoop*> loops;
  for (int i = 0; i < count; ++i) {
    auto loop = std::make_unique<EventLoop>(&context, i);
    if (!loop->Init()) return nullptr;
    loops.push_back(loop.get());
    server->loops_.push_back(std::move(loop));
  }
  // A loop of its own accepts, so that no request it serves delays an
  // accept.
  server->accept_loop_ = std::make_unique<EventLoop>(&context, count);
  if (!server->accept_loop_->Init()) return nullptr;
  server->acceptor_ = std::make_unique<Acceptor>(
      &context, server->accept_loop_.get(), std::move(loops));
  if (!server->acceptor_->Listen(port)) return nullptr;
  try {
    for (auto& loop : server->loops_) {
      EventLoop* raw = loop.get();
      server->threads_.emplace_back([raw] { raw->Run(); });
    }
    EventLoop* accepting = server->accept_loop_.get();
    server->threads_.emplace_back([accepting] { accepting->Run(); });
  } catch (...) {
    server->Stop();
    return nullptr;
  }
  return server;
}

Server::~Server() { Stop(); }

void Server::SetChannelCallbacks(OnChannelConnectFunc on_connect,
                                 OnChannelReceiveFunc on_receive,
                                 OnChannelWriteCompleteFunc on_write_complete,
                                 OnChannelDisconnectFunc on_disconnect,
                                 OnChannelTimeoutFunc on_timeout) {
  context_.on_connect.store(on_connect, std::memory_order_release);
  context_.on_receive.store(on_receive, std::memory_order_release);
  context_.on_write_complete.store(on_write_complete,
                                   std::memory_order_release);
  context_.on_disconnect.store(on_disconnect, std::memory_order_release);
  context_.on_timeout.store(on_timeout, std::memory_order_release);
  // Later calls only replace the callbacks. The stores come first, so the first accepted channel
  // already finds them.
  if (accepting_.exchange(true)) return;
  Acceptor* acceptor = acceptor_.get();
  accept_loop_->Post([acceptor] { acceptor->StartAccepting(); });
}

void Server::SetStatusCallback(OnServerStatusFunc on_status) {
  context_.on_status.store(on_status, std::memory_order_release);
}

void Server::SetIdleCallback(OnIoIdleFunc on_idle) {
  context_.on_idle.store(on_idle, std::memory_order_release);
}

void Server::Post(NetloomTaskFunc task, void* arg) {
  // Round robin: with 4 loops, counter value 5 picks loop 1. Start creates at least one loop, so
  // the divisor is not zero.
  size_t index =
      next_post_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  loops_[index]->Post([task, arg] { task(arg); });
}

bool Server::InOwnThread() const {
  for (const auto& loop : loops_) {
    if (loop->InLoopThread()) return true;
  }
  return accept_loop_ && accept_loop_->InLoopThread();
}

void Server::Stop() {
  // Held to the end, so a second concurrent caller returns only after the first has finished.
  std::lock_guard<std::mutex> lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (!threads_.empty()) {
    // No new connection may be handed to a loop once the loops quit.
    std::promise<void> closed;
    Acceptor* acceptor = acceptor_.get();
    // Posted so that it runs in turn with the accept loop's other work; the wait below also keeps
    // closed alive while the task refers to it.
    accept_loop_->Post([acceptor, &closed] {
      acceptor->StopAccepting();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Every loop is told to quit before the first join, so they wind down side by side.
  for (auto& loop : loops_) loop->Quit();
  if (accept_loop_) accept_loop_->Quit();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // With the threads joined, no loop thread competes for the leftover tasks.
  for (auto& loop : loops_) loop->DrainAfterJoin();
  if (accept_loop_) accept_loop_->DrainAfterJoin();
  // Needed when no thread ever ran, as the posted close above is then skipped.
  if (acceptor_) acceptor_->StopAccepting();
}

}  // namespace netloom
