// brindled_multikey MODE PORT ARGS...
//
// The parts of bench/multikey_vs_redis.sh that redis-benchmark cannot
// drive, against the server on 127.0.0.1:PORT. Keys are key:<12 digits>, as
// redis-benchmark's __rand_int__ writes them; values are 16 bytes. Modes:
//   load PORT COUNT WINDOW
//     SET key:0 .. key:COUNT-1 through one connection, WINDOW requests sent
//     before their replies are read. Prints "answered seconds".
//   multi PORT CONNECTIONS THREADS SECONDS KEYSPACE
//     Each connection loops one transaction at a time for SECONDS: MULTI,
//     5 SETs on random keys below KEYSPACE and EXEC, sent in one write; the
//     replies must be +OK, five +QUEUED and EXEC's array of five +OK. The
//     connections are shared out over THREADS event loops, as
//     redis-benchmark's --threads does, so that the client's own threads do
//     not decide the latency. Prints "transactions seconds p99_ms" (of the
//     transactions' round trips).
//   scan PORT COUNT
//     One full SCAN iteration with COUNT, from cursor 0 until it is 0 again.
//     Prints "calls seconds distinct_keys p99_ms" (p99 of the calls); the
//     keys are counted once the clock has stopped.
//   scans PORT COUNT
//     Full SCAN iterations back to back until SIGTERM or SIGINT. Prints
//     "scanning" once the first call is answered, and at the end
//     "calls full_iterations".
// A reply other than the one expected ends the run with the line
// "error: TEXT" (an error reply's own text, or what came instead) and exit
// status 3. Exit 1 on a usage error or when no connection can be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/load/load_client.h"

namespace {

using bench_load::Clock;
using bench_load::Connect;
using bench_load::Context;
using bench_load::Failure;
using bench_load::IsStatus;
using bench_load::NanosSince;
using bench_load::Percentile;
using bench_load::Reply;

constexpr std::string_view kValue = "vvvvvvvvvvvvvvvv";
constexpr int kTransactionSets = 5;

std::string Key(uint32_t number) {
  char key[32];
  std::snprintf(key, sizeof(key), "key:%012u", number);
  return key;
}

// Queues one request; hiredis sends what is queued when a reply is asked
// for, so requests queued together leave in one write.
void Append(redisContext* context,
            std::initializer_list<std::string_view> words) {
  bench_load::Words request(words);
  redisAppendCommandArgv(context, request.count, request.argv, request.lengths);
}

// The next reply, or null when the connection failed.
Reply Next(redisContext* context) {
  void* reply = nullptr;
  if (redisGetReply(context, &reply) != REDIS_OK) return nullptr;
  return Reply(static_cast<redisReply*>(reply));
}

// What came, for the error line.
std::string Describe(std::string_view request, const redisReply* reply) {
  return bench_load::Describe(request, nullptr, reply);
}

int Fail(const std::string& text) {
  std::printf("error: %s\n", text.c_str());
  return 3;
}

double SecondsSince(Clock::time_point start) {
  return static_cast<double>(NanosSince(start)) / 1e9;
}

// One SCAN call with cursor; false (and the failure set) unless the reply
// is [cursor, [key...]]. The new cursor goes to *cursor.
bool ScanCall(redisContext* context, std::string* cursor,
              const std::string& count, Reply* reply, Failure* failure) {
  Append(context, {"SCAN", *cursor, "COUNT", count});
  *reply = Next(context);
  const redisReply* r = reply->get();
  bool good = r != nullptr && r->type == REDIS_REPLY_ARRAY &&
              r->elements == 2 && r->element[0]->type == REDIS_REPLY_STRING &&
              r->element[0]->len > 0 &&
              r->element[1]->type == REDIS_REPLY_ARRAY;
  for (size_t i = 0; good && i < r->element[1]->elements; ++i) {
    good = r->element[1]->element[i]->type == REDIS_REPLY_STRING;
  }
  if (good) {
    cursor->assign(r->element[0]->str, r->element[0]->len);
    good = cursor->find_first_not_of("0123456789") == std::string::npos;
  }
  if (!good) failure->Set(Describe("SCAN", r));
  return good;
}

int Load(int port, long count, long window) {
  Context context = Connect(port);
  if (context == nullptr) return 1;
  const Clock::time_point start = Clock::now();
  long answered = 0;
  for (long first = 0; first < count; first += window) {
    const long size = std::min(window, count - first);
    for (long i = 0; i < size; ++i) {
      const std::string key = Key(static_cast<uint32_t>(first + i));
      Append(context.get(), {"SET", key, kValue});
    }
    for (long i = 0; i < size; ++i) {
      Reply reply = Next(context.get());
      if (reply == nullptr || !IsStatus(reply.get(), "OK")) {
        return Fail(Describe("SET", reply.get()));
      }
      ++answered;
    }
  }
  std::printf("%ld %.3f\n", answered, SecondsSince(start));
  return 0;
}

// The request of WORDS in RESP, appended to *out.
void AppendRequest(std::initializer_list<std::string_view> words,
                   std::string* out) {
  out->append("*").append(std::to_string(words.size())).append("\r\n");
  for (std::string_view word : words) {
    out->append("$").append(std::to_string(word.size())).append("\r\n");
    out->append(word).append("\r\n");
  }
}

// A plain non-blocking socket connected to the port, or -1.
int ConnectNonBlocking(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    std::fprintf(stderr, "cannot connect to port %d\n", port);
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One connection of the transaction run, with the transaction it has in
// flight. Used by the one event loop that owns it; owns fd and reader.
struct Transactor {
  ~Transactor() {
    if (reader != nullptr) redisReaderFree(reader);
    if (fd >= 0) close(fd);
  }

  int fd = -1;
  redisReader* reader = nullptr;
  std::mt19937 random;
  std::string out;  // the transaction's bytes, out[sent..] not yet sent
  size_t sent = 0;
  bool writeWatched = false;
  int replies = 0;  // of the transaction in flight
  Clock::time_point begun;
  std::vector<int64_t> latencies;
};

// Sends what the socket takes of t's transaction, and watches for room
// when some is left. False when the connection failed.
bool Flush(int epoll, Transactor* t) {
  while (t->sent < t->out.size()) {
    const ssize_t n = send(t->fd, t->out.data() + t->sent,
                           t->out.size() - t->sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return false;
    t->sent += static_cast<size_t>(n);
  }
  const bool left = t->sent < t->out.size();
  if (left != t->writeWatched) {
    epoll_event event{};
    event.events = EPOLLIN | (left ? EPOLLOUT : 0u);
    event.data.ptr = t;
    epoll_ctl(epoll, EPOLL_CTL_MOD, t->fd, &event);
    t->writeWatched = left;
  }
  return true;
}

bool BeginTransaction(int epoll, uint32_t keyspace, Transactor* t) {
  t->out.clear();
  t->sent = 0;
  t->replies = 0;
  AppendRequest({"MULTI"}, &t->out);
  for (int i = 0; i < kTransactionSets; ++i) {
    const std::string key = Key(t->random() % keyspace);
    AppendRequest({"SET", key, kValue}, &t->out);
  }
  AppendRequest({"EXEC"}, &t->out);
  t->begun = Clock::now();
  return Flush(epoll, t);
}

// Checks reply number t->replies of the transaction; false (and the
// failure set) when it is not the one expected.
bool CheckTransactionReply(const Transactor& t, const redisReply* reply,
                           Failure* failure) {
  if (t.replies == 0) {
    if (IsStatus(reply, "OK")) return true;
    failure->Set(Describe("MULTI", reply));
    return false;
  }
  if (t.replies <= kTransactionSets) {
    if (IsStatus(reply, "QUEUED")) return true;
    failure->Set(Describe("SET after MULTI", reply));
    return false;
  }
  bool good = reply->type == REDIS_REPLY_ARRAY &&
              reply->elements == static_cast<size_t>(kTransactionSets);
  for (size_t i = 0; good && i < reply->elements; ++i) {
    good = IsStatus(reply->element[i], "OK");
  }
  if (!good) failure->Set(Describe("EXEC", reply));
  return good;
}

// One event loop over its share of the connections: each runs
// transactions until the deadline, then finishes the one in flight.
void RunTransactions(const std::vector<Transactor*>& mine,
                     Clock::time_point deadline, uint32_t keyspace,
                     Failure* failure) {
  const int epoll = epoll_create1(0);
  size_t active = 0;
  for (Transactor* t : mine) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = t;
    epoll_ctl(epoll, EPOLL_CTL_ADD, t->fd, &event);
    if (!BeginTransaction(epoll, keyspace, t)) {
      failure->Set("MULTI: the connection ended");
      break;
    }
    ++active;
  }
  epoll_event events[64];
  char buffer[1 << 16];
  while (active > 0 && !failure->failed()) {
    const int ready = epoll_wait(epoll, events, 64, 100);
    for (int e = 0; e < ready && !failure->failed(); ++e) {
      Transactor* t = static_cast<Transactor*>(events[e].data.ptr);
      if ((events[e].events & EPOLLOUT) != 0 && !Flush(epoll, t)) {
        failure->Set("MULTI: the connection ended");
        break;
      }
      if ((events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
      const ssize_t got = recv(t->fd, buffer, sizeof(buffer), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        failure->Set("MULTI: the connection ended");
        break;
      }
      redisReaderFeed(t->reader, buffer, static_cast<size_t>(got));
      for (;;) {
        void* parsed = nullptr;
        if (redisReaderGetReply(t->reader, &parsed) != REDIS_OK) {
          failure->Set("MULTI: a reply that is not RESP");
          break;
        }
        if (parsed == nullptr) break;
        const Reply reply(static_cast<redisReply*>(parsed));
        if (!CheckTransactionReply(*t, reply.get(), failure)) break;
        if (++t->replies < kTransactionSets + 2) continue;
        t->latencies.push_back(NanosSince(t->begun));
        if (Clock::now() >= deadline) {
          --active;
        } else if (!BeginTransaction(epoll, keyspace, t)) {
          failure->Set("MULTI: the connection ended");
          break;
        }
      }
    }
  }
  close(epoll);
}

int Multi(int port, int connections, int threads, double seconds,
          uint32_t keyspace) {
  std::vector<std::unique_ptr<Transactor>> transactors;
  for (int i = 0; i < connections; ++i) {
    auto t = std::make_unique<Transactor>();
    t->fd = ConnectNonBlocking(port);
    if (t->fd < 0) return 1;
    t->reader = redisReaderCreate();
    t->random.seed(static_cast<uint32_t>(i + 1));
    transactors.push_back(std::move(t));
  }
  threads = std::min(threads, connections);
  std::vector<std::vector<Transactor*>> shares(static_cast<size_t>(threads));
  for (size_t i = 0; i < transactors.size(); ++i) {
    shares[i % shares.size()].push_back(transactors[i].get());
  }
  Failure failure;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  std::vector<std::thread> loops;
  for (const auto& share : shares) {
    loops.emplace_back(RunTransactions, std::cref(share), deadline, keyspace,
                       &failure);
  }
  for (std::thread& loop : loops) loop.join();
  const double elapsed = SecondsSince(start);
  if (failure.failed()) return Fail(failure.text());
  std::vector<int64_t> all;
  for (const auto& t : transactors) {
    all.insert(all.end(), t->latencies.begin(), t->latencies.end());
  }
  const size_t transactions = all.size();
  std::printf("%zu %.3f %.3f\n", transactions, elapsed, Percentile(&all, 0.99));
  return 0;
}

int Scan(int port, const std::string& count) {
  Context context = Connect(port);
  if (context == nullptr) return 1;
  Failure failure;
  // The replies are kept and their keys counted after the clock stops, so
  // that the count costs the iteration nothing.
  std::vector<Reply> replies;
  std::vector<int64_t> latencies;
  std::string cursor = "0";
  const Clock::time_point start = Clock::now();
  do {
    Reply reply;
    const Clock::time_point before = Clock::now();
    if (!ScanCall(context.get(), &cursor, count, &reply, &failure)) {
      return Fail(failure.text());
    }
    latencies.push_back(NanosSince(before));
    replies.push_back(std::move(reply));
  } while (cursor != "0");
  const double elapsed = SecondsSince(start);
  size_t returned = 0;
  for (const Reply& reply : replies) returned += reply->element[1]->elements;
  std::unordered_set<std::string_view> distinct;
  distinct.reserve(returned);
  for (const Reply& reply : replies) {
    const redisReply* keys = reply->element[1];
    for (size_t i = 0; i < keys->elements; ++i) {
      distinct.emplace(keys->element[i]->str, keys->element[i]->len);
    }
  }
  std::printf("%zu %.3f %zu %.3f\n", replies.size(), elapsed, distinct.size(),
              Percentile(&latencies, 0.99));
  return 0;
}

volatile std::sig_atomic_t stopped = 0;

void OnStop(int) { stopped = 1; }

int Scans(int port, const std::string& count) {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  Context context = Connect(port);
  if (context == nullptr) return 1;
  Failure failure;
  long calls = 0;
  long iterations = 0;
  while (stopped == 0) {
    std::string cursor = "0";
    do {
      Reply reply;
      const bool good =
          ScanCall(context.get(), &cursor, count, &reply, &failure);
      // A call cut short by the stop is no failure.
      if (stopped != 0) break;
      if (!good) return Fail(failure.text());
      if (++calls == 1) {
        std::printf("scanning\n");
        std::fflush(stdout);
      }
    } while (cursor != "0");
    if (stopped == 0) ++iterations;
  }
  std::printf("%ld %ld\n", calls, iterations);
  return 0;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s load PORT COUNT WINDOW\n"
               "       %s multi PORT CONNECTIONS THREADS SECONDS KEYSPACE\n"
               "       %s scan PORT COUNT\n"
               "       %s scans PORT COUNT\n",
               program, program, program, program);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage(argv[0]);
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  if (port <= 0) return Usage(argv[0]);
  if (mode == "load" && argc == 5) {
    const long count = std::atol(argv[3]);
    const long window = std::atol(argv[4]);
    if (count <= 0 || window <= 0) return Usage(argv[0]);
    return Load(port, count, window);
  }
  if (mode == "multi" && argc == 7) {
    const int connections = std::atoi(argv[3]);
    const int threads = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    const long keyspace = std::atol(argv[6]);
    if (connections <= 0 || threads <= 0 || seconds <= 0 || keyspace <= 0) {
      return Usage(argv[0]);
    }
    return Multi(port, connections, threads, seconds,
                 static_cast<uint32_t>(keyspace));
  }
  if ((mode == "scan" || mode == "scans") && argc == 4) {
    if (std::atol(argv[3]) <= 0) return Usage(argv[0]);
    return mode == "scan" ? Scan(port, argv[3]) : Scans(port, argv[3]);
  }
  return Usage(argv[0]);
}
