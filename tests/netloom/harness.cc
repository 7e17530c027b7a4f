/*
 * Starts a server and turns its callbacks, which carry no context, into hook calls and counters on
 * a single Harness. The constructor publishes the object in a global pointer, Register hands the
 * static callbacks to the library, and each callback finds the object again through Live. A
 * ChannelRecord is attached at connect and freed at disconnect; in between it ties the channel to
 * its loop thread.
 */
#include "tests/netloom/harness.h"

#include <cstdlib>

#include "tests/netloom/test_client.h"

namespace netloom_test {

namespace {
std::atomic<Harness*> live{nullptr};
}  // namespace

Harness::Harness() {
  on_receive = [](Channel* channel, const char* bytes, int count) {
    channel->Write(bytes, count);
    return 1;
  };
  on_timeout = [](Channel*, int) { return 0; };
  Harness* expected = nullptr;
  // The exchange succeeds only while live is null, so a second Harness aborts at once instead of
  // taking over the first one's callbacks.
  if (!live.compare_exchange_strong(expected, this)) std::abort();
}

Harness::~Harness() {
  // The server stops before live is cleared, because callbacks dereference that pointer without a
  // null check.
  Stop();
  live.store(nullptr);
}

int Harness::Start(int max_conn, int threads, const char* cert,
                   const char* key) {
  // Another process can take the port between FreePort and the bind, so a failed start is tried
  // again with a new port, up to 20 times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = FreePort();
    if (port <= 0) continue;
    if (StartOn(port, max_conn, threads, cert, key)) return handle_;
  }
  return 0;
}

int Harness::StartOn(int port, int max_conn, int threads, const char* cert,
                     const char* key) {
  int handle = Api().StartServer(port, max_conn, threads, cert, key, 0, 0, 1);
  if (handle == 0) return 0;
  Register(handle, port);
  return handle_;
}

void Harness::Register(int handle, int port) {
  const NetloomApi& api = Api();
  handle_ = handle;
  port_ = port;
  // This is cleared before the callbacks are registered, since one may run at once and would
  // otherwise count in after_stop.
  stopped_ = false;
  api.SetChannelCallbackEvent(handle_, OnConnect, OnReceive, OnWriteComplete,
                              OnDisconnect, OnTimeout);
  api.SetServerStatusNotifyFunc(handle_, OnStatus);
  api.SetIoIdleCallbackFunc(handle_, OnIdle);
}

void Harness::Stop() {
  if (handle_ == 0) return;
  Api().StopServer(handle_);
  // The zero handle turns a later Stop, such as the destructor's, into a no-op. stopped_ is set
  // only once StopServer has returned, so disconnects that run during the call are not counted as
  // late.
  handle_ = 0;
  stopped_ = true;
}

bool Harness::WaitFor(const std::function<bool()>& pred, int seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::set<std::thread::id> Harness::LoopThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_threads_;
}

Harness* Harness::Live(Channel* channel) {
  Harness* harness = live.load();
  if (harness->stopped_) ++harness->after_stop;
  // Connect, status and idle callbacks pass null, as they have no record to compare with, and skip
  // the thread check.
  if (channel) {
    auto* record = static_cast<ChannelRecord*>(channel->GetUserData());
    if (record && record->thread != std::this_thread::get_id()) {
      ++harness->wrong_thread;
    }
  }
  return harness;
}

void Harness::OnConnect(Channel* channel) {
  Harness* harness = Live(nullptr);
  auto* record = new ChannelRecord;
  record->thread = std::this_thread::get_id();
  channel->SetUserData(record);
  {
    // The lock covers only the insertion. A hook that called LoopThreads while it was held would
    // deadlock, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(harness->mutex_);
    harness->loop_threads_.insert(record->thread);
  }
  ++harness->connects;
  if (harness->on_connect) harness->on_connect(channel);
}

int Harness::OnReceive(Channel* channel, const char* bytes, int count,
                       int* partial) {
  Harness* harness = Live(channel);
  *partial = 0;
  return harness->on_receive(channel, bytes, count);
}

void Harness::OnWriteComplete(Channel* channel, int* more) {
  Harness* harness = Live(channel);
  *more = 0;
  ++harness->write_completes;
  if (harness->on_write_complete) harness->on_write_complete(channel);
}

void Harness::OnDisconnect(Channel* channel) {
  Harness* harness = Live(channel);
  // The hook runs while the record still exists, and the count rises last, so a test that sees it
  // knows that the hook has finished.
  if (harness->on_disconnect) harness->on_disconnect(channel);
  delete static_cast<ChannelRecord*>(channel->GetUserData());
  channel->SetUserData(nullptr);
  ++harness->disconnects;
}

int Harness::OnTimeout(Channel* channel, int reserved, int read_flag) {
  Harness* harness = Live(channel);
  EXPECT_EQ(reserved, 0);
  ++(read_flag ? harness->read_timeouts : harness->write_timeouts);
  return harness->on_timeout(channel, read_flag);
}

void Harness::OnStatus(int kind, int a, int b) {
  Harness* harness = Live(nullptr);
  if (kind == kNetloomStatusConnections) {
    harness->last_open = a;
    harness->last_max_conn = b;
    int seen = harness->max_open.load();
    // Raises the maximum without ever lowering it. A failed exchange reloads seen: with a at 7 and
    // seen at 5, if another thread has stored 8 meanwhile, the loop ends and 8 stays.
    while (a > seen && !harness->max_open.compare_exchange_weak(seen, a)) {
    }
  } else if (kind == kNetloomStatusRefused) {
    harness->refused = a;
    harness->last_max_conn = b;
  }
}

void Harness::OnIdle() { ++Live(nullptr)->idle_calls; }

}  // namespace netloom_test
