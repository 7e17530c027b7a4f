// netloom_pong PORT [MAXCONN [THREADS]]: a listening server on libnetloom.so
// that answers every RESP request with "+PONG\r\n" and does nothing else, so
// redis-benchmark against it measures the library alone. Loads the library
// from its own directory, runs until SIGTERM or SIGINT, then stops it.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bench/pong/request_framer.h"
#include "netloom/netloom.h"

namespace {

constexpr char kPong[] = "+PONG\r\n";
constexpr int kPongSize = sizeof(kPong) - 1;
// Replies of one batch go out in as few Write calls as this allows.
constexpr int kPongsPerWrite = 64;
char g_pongs[kPongsPerWrite * kPongSize];

// The library's entry points, resolved from the loaded libnetloom.so.
struct NetloomApi {
  decltype(&StartServer) start_server;
  decltype(&SetChannelCallbackEvent) set_callbacks;
  decltype(&StopServer) stop_server;
};

// Directory of the running executable, without a trailing slash.
std::string ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  *slash = '\0';
  return path;
}

// Returns 1 with api filled, 0 after printing why the library is unusable.
int LoadNetloom(NetloomApi* api) {
  const std::string path = ExecutableDirectory() + "/libnetloom.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "netloom_pong: %s\n", dlerror());
    return 0;
  }
  api->start_server =
      reinterpret_cast<decltype(&StartServer)>(dlsym(lib, "StartServer"));
  api->set_callbacks = reinterpret_cast<decltype(&SetChannelCallbackEvent)>(
      dlsym(lib, "SetChannelCallbackEvent"));
  api->stop_server =
      reinterpret_cast<decltype(&StopServer)>(dlsym(lib, "StopServer"));
  if (!api->start_server || !api->set_callbacks || !api->stop_server) {
    fprintf(stderr, "netloom_pong: %s lacks an entry point\n", path.c_str());
    return 0;
  }
  return 1;  // Stays loaded for the life of the process.
}

void OnConnect(Channel* channel) {
  channel->SetUserData(new (std::nothrow) RequestFramer());
}

int OnReceive(Channel* channel, const char* bytes, int count, int* partial) {
  auto* framer = static_cast<RequestFramer*>(channel->GetUserData());
  if (framer == nullptr) return 0;
  int replies = framer->Feed(bytes, count);
  if (replies < 0) return 0;
  while (replies > 0) {
    const int n = replies < kPongsPerWrite ? replies : kPongsPerWrite;
    if (channel->Write(g_pongs, n * kPongSize) != kNetloomWriteOk) return 0;
    replies -= n;
  }
  *partial = framer->InsideRequest() ? 1 : 0;
  return 1;
}

void OnWriteComplete(Channel*, int* more) { *more = 0; }

void OnDisconnect(Channel* channel) {
  delete static_cast<RequestFramer*>(channel->GetUserData());
  channel->SetUserData(nullptr);
}

// A benchmark client never idles long enough to matter; keep the channel.
int OnTimeout(Channel*, int, int) { return 1; }

// Returns 1 with *value set when text is a whole decimal in [low, high].
int ParseArg(const char* text, long low, long high, int* value) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return 0;
  *value = static_cast<int>(v);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int max_conn = 100000;
  int threads = 0;  // one per core
  if (argc < 2 || argc > 4 || !ParseArg(argv[1], 1, 65535, &port) ||
      (argc > 2 && !ParseArg(argv[2], 1, 1 << 24, &max_conn)) ||
      (argc > 3 && !ParseArg(argv[3], 0, 1024, &threads))) {
    fprintf(stderr, "usage: netloom_pong PORT [MAXCONN [THREADS]]\n");
    return 2;
  }
  for (int i = 0; i < kPongsPerWrite; ++i) {
    memcpy(g_pongs + i * kPongSize, kPong, kPongSize);
  }
  NetloomApi api{};
  if (!LoadNetloom(&api)) return 1;

  // Blocked before the I/O threads exist, so only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const int handle =
      api.start_server(port, max_conn, threads, nullptr, nullptr, 0, 0, 1);
  if (handle <= 0) {
    fprintf(stderr, "netloom_pong: cannot listen on port %d\n", port);
    return 1;
  }
  api.set_callbacks(handle, OnConnect, OnReceive, OnWriteComplete, OnDisconnect,
                    OnTimeout);
  printf("netloom_pong listening on port %d\n", port);
  fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  api.stop_server(handle);
  return 0;
}
