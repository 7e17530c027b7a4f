// Harness: a server of the networking library driven by test hooks.
#ifndef BRINDLED_TESTS_NETLOOM_HARNESS_H_
#define BRINDLED_TESTS_NETLOOM_HARNESS_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "netloom/netloom.h"
#include "tests/netloom/netloom_api.h"

namespace netloom_test {

// What the harness attaches to every channel as its user data.
struct ChannelRecord {
  std::thread::id thread;  // loop thread that ran the connect callback
  std::string input;       // bytes a hook keeps between receives
  size_t counter = 0;      // free for hooks
};

// The C callbacks of one server, forwarded to std::function hooks, plus
// counters the tests wait on. Only one Harness is live at a time (the C
// callbacks carry no context).
// Threading: hooks are set before Start and then only read, on the loop
// threads; counters are atomics or guarded by mutex_.
// Ownership: owns the server it starts; the destructor stops it.
class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Starts on a free port and registers every callback; the handle, or 0.
  int Start(int max_conn = 0, int threads = 2, const char* cert = nullptr,
            const char* key = nullptr);
  // Starts on the given port; the handle or 0.
  int StartOn(int port, int max_conn = 0, int threads = 2,
              const char* cert = nullptr, const char* key = nullptr);
  // Registers every callback on a server started elsewhere.
  void Register(int handle, int port);
  void Stop();
  int handle() const { return handle_; }
  int port() const { return port_; }

  // Polls pred until it holds or seconds pass.
  static bool WaitFor(const std::function<bool()>& pred, int seconds = 10);

  // Hooks. Default receive echoes; default time-out closes.
  std::function<void(Channel*)> on_connect;
  std::function<int(Channel*, const char*, int)> on_receive;
  std::function<void(Channel*)> on_write_complete;
  std::function<int(Channel*, int)> on_timeout;
  std::function<void(Channel*)> on_disconnect;

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> read_timeouts{0};
  std::atomic<int> write_timeouts{0};
  std::atomic<int> write_completes{0};
  std::atomic<int> idle_calls{0};
  // Callbacks of one channel that ran on another thread than its connect.
  std::atomic<int> wrong_thread{0};
  // Callbacks that ran after StopServer returned.
  std::atomic<int> after_stop{0};

  std::atomic<int> last_open{-1};
  std::atomic<int> max_open{0};
  std::atomic<int> last_max_conn{-1};
  std::atomic<int> refused{0};

  std::set<std::thread::id> LoopThreads();

 private:
  static void OnConnect(Channel* channel);
  static int OnReceive(Channel* channel, const char* bytes, int count,
                       int* partial);
  static void OnWriteComplete(Channel* channel, int* more);
  static void OnDisconnect(Channel* channel);
  static int OnTimeout(Channel* channel, int reserved, int read_flag);
  static void OnStatus(int kind, int a, int b);
  static void OnIdle();
  static Harness* Live(Channel* channel);

  int handle_ = 0;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::set<std::thread::id> loop_threads_;  // guarded by mutex_
};

}  // namespace netloom_test

#endif  // BRINDLED_TESTS_NETLOOM_HARNESS_H_
