// brindled_locks MODE PORT CLIENTS KEYS SECONDS HOLD_US POLL_MS
//
// The clients of bench/locks_vs_redis.sh against the server on
// 127.0.0.1:PORT: CLIENTS connections, each on a thread of its own, hand
// the locks lock:0 .. lock:KEYS-1 between them (client n uses lock:n%KEYS).
// Each client loops for SECONDS: acquire with a token of its own for this
// acquire ("client-<n>-<count>"), hold HOLD_US (a sleep; 0 for none),
// release with the owner check, count one grant. Modes:
//   wait   LOCK key token PX 10000 WAIT 5000: the server queues the request
//          until the lock is free; +OK (or a fencing token :N) is a grant,
//          nil after the wait has passed is asked again. Released by
//          UNLOCK key token.
//   poll   LOCK key token PX 10000; on nil, sleep POLL_MS and ask again.
//          Released by UNLOCK key token.
//   setnx  SET key token NX PX 10000; on nil, sleep POLL_MS and ask again.
//          Released by EVAL of the common script that DELs the key only
//          when it still holds the token.
// A client past SECONDS starts no new acquire; a polling one gives up the
// acquire it is in at its next nil, a waiting one stays in line for it.
// The keys are DELeted before the clients start. Prints one line:
//   "grants seconds requests p50_ms p99_ms min_grants max_grants lost"
// requests counts every request sent (acquire attempts and releases, so at
// least two a grant); p50 and p99 are of the acquire latency, from the
// first attempt to the grant; min and max are of the clients' grants; lost
// counts releases answered 0 (the lock was no longer the client's).
// A reply other than the ones expected ends the run with the line
// "error: TEXT" (an error reply's own text, or what came instead) and exit
// status 3. Exit 1 on a usage error or when no connection can be made.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/load/load_client.h"

namespace {

using bench_load::Clock;
using bench_load::Context;
using bench_load::Describe;
using bench_load::Failure;
using bench_load::IsStatus;
using bench_load::NanosSince;
using bench_load::Percentile;
using bench_load::Reply;

constexpr std::string_view kLeaseMs = "10000";
constexpr int kWaitMs = 5000;
constexpr std::string_view kRelease =
    "if redis.call('get',KEYS[1])==ARGV[1] then return "
    "redis.call('del',KEYS[1]) else return 0 end";

enum class Mode { kWait, kPoll, kSetNx };

// A blocking connection whose reads give up well after the longest wait,
// so that a server that never answers ends the run instead of hanging it.
Context Connect(int port) {
  return bench_load::Connect(port, kWaitMs / 1000 + 10);
}

// Sends the request of WORDS and returns its reply, or null when the
// connection failed.
Reply Call(redisContext* context,
           std::initializer_list<std::string_view> words) {
  bench_load::Words request(words);
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(context, request.count, request.argv, request.lengths)));
}

bool IsInteger(const redisReply* reply, long long value) {
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == value;
}

struct Settings {
  Mode mode = Mode::kPoll;
  int holdUs = 0;
  int pollMs = 0;
  Clock::time_point deadline;
};

// One client: its connection, its lock and what it counted. Used by its
// own thread only until that thread is joined.
struct Client {
  Context context;
  int number = 0;
  std::string key;
  long grants = 0;
  long requests = 0;
  long lost = 0;
  std::vector<int64_t> latencies;
};

enum class Acquired { kGranted, kGaveUp, kFailed };

// Asks for c's lock with token until granted; a polling client gives up at
// a nil past the deadline.
Acquired Acquire(const Settings& settings, const std::string& token, Client* c,
                 Failure* failure) {
  static const std::string wait = std::to_string(kWaitMs);
  for (;;) {
    const Clock::time_point asked = Clock::now();
    Reply reply;
    const char* request = "LOCK";
    switch (settings.mode) {
      case Mode::kWait:
        reply = Call(c->context.get(),
                     {"LOCK", c->key, token, "PX", kLeaseMs, "WAIT", wait});
        break;
      case Mode::kPoll:
        reply = Call(c->context.get(), {"LOCK", c->key, token, "PX", kLeaseMs});
        break;
      case Mode::kSetNx:
        request = "SET NX";
        reply = Call(c->context.get(),
                     {"SET", c->key, token, "NX", "PX", kLeaseMs});
        break;
    }
    ++c->requests;
    const redisReply* r = reply.get();
    // A fencing token (:N) is a grant as +OK is.
    if (r != nullptr &&
        (IsStatus(r, "OK") ||
         (settings.mode == Mode::kWait && r->type == REDIS_REPLY_INTEGER))) {
      return Acquired::kGranted;
    }
    if (r == nullptr || r->type != REDIS_REPLY_NIL) {
      failure->Set(Describe(request, c->context.get(), r));
      return Acquired::kFailed;
    }
    if (settings.mode == Mode::kWait) {
      // A nil before the wait has passed means the server did not wait.
      const int64_t waitedMs = NanosSince(asked) / 1000000;
      if (waitedMs < kWaitMs - 100) {
        failure->Set("LOCK ... WAIT " + wait + " answered nil after " +
                     std::to_string(waitedMs) + " ms");
        return Acquired::kFailed;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.pollMs));
    }
    if (Clock::now() >= settings.deadline || failure->failed()) {
      return Acquired::kGaveUp;
    }
  }
}

// Releases c's lock held with token; false (and the failure set) on a reply
// other than :1 or :0.
bool Release(const Settings& settings, const std::string& token, Client* c,
             Failure* failure) {
  Reply reply;
  const char* request = "UNLOCK";
  if (settings.mode == Mode::kSetNx) {
    request = "EVAL of the release script";
    reply = Call(c->context.get(), {"EVAL", kRelease, "1", c->key, token});
  } else {
    reply = Call(c->context.get(), {"UNLOCK", c->key, token});
  }
  ++c->requests;
  const redisReply* r = reply.get();
  if (r != nullptr && IsInteger(r, 1)) return true;
  if (r != nullptr && IsInteger(r, 0)) {
    ++c->lost;
    return true;
  }
  failure->Set(Describe(request, c->context.get(), r));
  return false;
}

void RunClient(const Settings& settings, const std::atomic<bool>* go, Client* c,
               Failure* failure) {
  while (!go->load()) std::this_thread::yield();
  const std::string prefix = "client-" + std::to_string(c->number) + "-";
  long count = 0;
  while (Clock::now() < settings.deadline && !failure->failed()) {
    const std::string token = prefix + std::to_string(count++);
    const Clock::time_point begun = Clock::now();
    const Acquired acquired = Acquire(settings, token, c, failure);
    if (acquired != Acquired::kGranted) break;
    c->latencies.push_back(NanosSince(begun));
    if (settings.holdUs > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(settings.holdUs));
    }
    if (!Release(settings, token, c, failure)) break;
    ++c->grants;
  }
}

int Fail(const std::string& text) {
  std::printf("error: %s\n", text.c_str());
  return 3;
}

int Run(Mode mode, int port, int clients, int keys, double seconds, int holdUs,
        int pollMs) {
  // A lock left by an earlier run that ended early would hold the first
  // acquires up for its whole lease.
  {
    Context context = Connect(port);
    if (context == nullptr) return 1;
    for (int k = 0; k < keys; ++k) {
      const std::string key = "lock:" + std::to_string(k);
      Reply reply = Call(context.get(), {"DEL", key});
      if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) {
        return Fail(Describe("DEL", context.get(), reply.get()));
      }
    }
  }
  std::vector<std::unique_ptr<Client>> all;
  for (int n = 0; n < clients; ++n) {
    auto c = std::make_unique<Client>();
    c->context = Connect(port);
    if (c->context == nullptr) return 1;
    c->number = n;
    c->key = "lock:" + std::to_string(n % keys);
    all.push_back(std::move(c));
  }
  Failure failure;
  std::atomic<bool> go{false};
  Settings settings;
  settings.mode = mode;
  settings.holdUs = holdUs;
  settings.pollMs = pollMs;
  std::vector<std::thread> threads;
  for (const auto& c : all) {
    threads.emplace_back(RunClient, std::cref(settings), &go, c.get(),
                         &failure);
  }
  // The threads read the deadline only once go is set.
  const Clock::time_point start = Clock::now();
  settings.deadline =
      start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  const double elapsed = static_cast<double>(NanosSince(start)) / 1e9;
  if (failure.failed()) return Fail(failure.text());
  long grants = 0;
  long requests = 0;
  long lost = 0;
  long fewest = all.front()->grants;
  long most = fewest;
  std::vector<int64_t> latencies;
  for (const auto& c : all) {
    grants += c->grants;
    requests += c->requests;
    lost += c->lost;
    fewest = std::min(fewest, c->grants);
    most = std::max(most, c->grants);
    latencies.insert(latencies.end(), c->latencies.begin(), c->latencies.end());
  }
  const double p50 = Percentile(&latencies, 0.50);
  const double p99 = Percentile(&latencies, 0.99);
  std::printf("%ld %.3f %ld %.3f %.3f %ld %ld %ld\n", grants, elapsed, requests,
              p50, p99, fewest, most, lost);
  return 0;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s wait|poll|setnx PORT CLIENTS KEYS SECONDS HOLD_US "
               "POLL_MS\n",
               program);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return Usage(argv[0]);
  const std::string name = argv[1];
  Mode mode;
  if (name == "wait") {
    mode = Mode::kWait;
  } else if (name == "poll") {
    mode = Mode::kPoll;
  } else if (name == "setnx") {
    mode = Mode::kSetNx;
  } else {
    return Usage(argv[0]);
  }
  const int port = std::atoi(argv[2]);
  const int clients = std::atoi(argv[3]);
  const int keys = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  const int holdUs = std::atoi(argv[6]);
  const int pollMs = std::atoi(argv[7]);
  if (port <= 0 || clients <= 0 || keys <= 0 || seconds <= 0 || holdUs < 0 ||
      pollMs < 0) {
    return Usage(argv[0]);
  }
  return Run(mode, port, clients, keys, seconds, holdUs, pollMs);
}
