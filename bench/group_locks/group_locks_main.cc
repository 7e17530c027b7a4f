// brindled_group_locks MODE PORTS CLIENTS KEYS SECONDS HOLD_US [KILL_AT PIDS]
//
// The clients of bench/group_vs_etcd.sh against the three servers whose
// client ports PORTS lists (comma separated; one port for a lone brindled):
// CLIENTS connections, each on a thread of its own, loop for SECONDS:
// acquire the lock of a key picked at random of KEYS, hold HOLD_US (a
// sleep; 0 for none), release it, count one grant. Every client starts on
// the leader. Modes:
//   wait   brindled: LOCK key owner PX 5000 FENCE WAIT 5000 (:token is a
//          grant, nil after the wait is asked again), UNLOCK key owner.
//   poll   brindled: LOCK key owner PX 5000 FENCE; on nil, sleep 1 ms and
//          ask again. UNLOCK key owner.
//   etcd   etcd's lock service through its JSON gateway on HTTP/1.1 with
//          keep-alive: a lease per client granted at the start (its TTL
//          outlasts the run; revoked at the end), POST /v3/lock/lock
//          {"name", "lease"}, which answers once the lock is granted, and
//          POST /v3/lock/unlock {"key"}.
// The owner of a brindled acquire is "c<n>-<count>"; the etcd lock names
// carry the run's start time, so a run finds no lock of an earlier one (the
// brindled keys are DELeted before the clients start).
//
// With KILL_AT (seconds) and PIDS (the servers' pids, in the order of
// PORTS), the leader of that moment is sent SIGKILL then, and the clients
// follow the group: a lost connection tries the next server, -READONLY
// names the leader, -TRYAGAIN and "the leader changed" are asked again,
// as is an etcd request that fails. The failover time is from the kill to
// the first grant on a connection made after it. Without KILL_AT any
// error ends the run.
//
// Prints one line:
//   "grants seconds p50_ms p99_ms min_grants max_grants failover_ms killed
//    elected_ms"
// p50 and p99 are of the acquire latency, from the first request to the
// grant; min and max are of the clients' grants; failover_ms, killed (the
// index in PORTS of the server killed) and elected_ms (from the kill until
// a survivor is the leader, polled every 10 ms) are "-" without a kill.
// A reply other than the ones expected ends the run with the line
// "error: TEXT" and exit status 3. Exit 1 on a usage error or when no
// connection can be made.
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/group_locks/http_client.h"
#include "bench/load/load_client.h"

namespace {

using bench_load::Clock;
using bench_load::Context;
using bench_load::Describe;
using bench_load::Failure;
using bench_load::NanosSince;
using bench_load::Percentile;
using bench_load::Reply;
using group_locks::Base64;
using group_locks::HttpConnection;
using group_locks::JsonString;

constexpr int kReadTimeoutSeconds = 15;
// A client still retrying this long after the end gives up: the run ends.
constexpr auto kGrace = std::chrono::seconds(20);

enum class Mode { kWait, kPoll, kEtcd };

// What every client shares. Set before the clients start, but for the
// atomics.
struct Shared {
  Mode mode = Mode::kWait;
  std::vector<int> ports;
  int leader = 0;  // index in ports at the start
  int holdUs = 0;
  int keys = 1;
  bool failover = false;
  std::string namePrefix;  // etcd's lock names
  int64_t leaseTtl = 60;
  Clock::time_point start;
  Clock::time_point deadline;
  Failure failure;
  std::atomic<int64_t> killNs{0};  // since start; 0 before the kill
  std::atomic<int64_t> firstGrantAfterKill{INT64_MAX};
};

Reply Call(redisContext* context,
           std::initializer_list<std::string_view> words) {
  bench_load::Words request(words);
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(context, request.count, request.argv, request.lengths)));
}

int IndexOfPort(const Shared& shared, int port) {
  for (size_t i = 0; i < shared.ports.size(); ++i) {
    if (shared.ports[i] == port) return static_cast<int>(i);
  }
  return -1;
}

enum class Outcome { kDone, kRetry, kFailed };

// One client's connection and counts, of either kind. Used by its own
// thread only until that thread is joined.
class Client {
 public:
  Client(Shared* shared, int number)
      : shared_(shared),
        number_(number),
        server_(shared->leader),
        random_(static_cast<unsigned>(number) * 7919u + 1) {}
  virtual ~Client() = default;

  // Connects to the server of the moment; false after a wait when it
  // cannot (the next one is tried next time).
  bool Connect() {
    if (Open(shared_->ports[server_])) {
      connectedNs_ = NanosSince(shared_->start);
      return true;
    }
    NextServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }

  void Run();

  long grants = 0;
  std::vector<int64_t> latencies;

 protected:
  virtual bool Open(int port) = 0;
  virtual bool connected() const = 0;
  // Asks for key's lock once: kDone granted, kRetry not yet (or a failure
  // worth asking again), kFailed with the failure set.
  virtual Outcome TryAcquire(const std::string& key, const std::string& owner,
                             bool* granted) = 0;
  virtual Outcome TryRelease(const std::string& key,
                             const std::string& owner) = 0;

  void NextServer() {
    server_ = (server_ + 1) % static_cast<int>(shared_->ports.size());
  }
  // A failure after which the client may go on only in a failover run.
  Outcome Transient(const std::string& text) {
    if (shared_->failover) return Outcome::kRetry;
    shared_->failure.Set(text);
    return Outcome::kFailed;
  }

  Shared* shared_;
  int number_;
  int server_;
  int64_t connectedNs_ = 0;

 private:
  bool PastGrace() const { return Clock::now() > shared_->deadline + kGrace; }
  std::mt19937 random_;
};

void Client::Run() {
  std::uniform_int_distribution<int> pick(0, shared_->keys - 1);
  long count = 0;
  while (Clock::now() < shared_->deadline && !shared_->failure.failed()) {
    std::string key("lock:");
    key += std::to_string(pick(random_));
    std::string owner(1, 'c');
    owner += std::to_string(number_);
    owner += '-';
    owner += std::to_string(count++);
    const Clock::time_point begun = Clock::now();
    bool granted = false;
    while (!granted) {
      if (shared_->failure.failed()) return;
      if (PastGrace()) {
        shared_->failure.Set("a client got no grant for 20 s past the end");
        return;
      }
      if (!connected() && !Connect()) continue;
      const Outcome outcome = TryAcquire(key, owner, &granted);
      if (outcome == Outcome::kFailed) return;
      // A waiter that was not granted by the end stops; one in line keeps
      // its place while the run lasts.
      if (!granted && Clock::now() >= shared_->deadline) return;
    }
    latencies.push_back(NanosSince(begun));
    const int64_t killNs = shared_->killNs.load();
    if (killNs != 0 && connectedNs_ > killNs) {
      const int64_t now = NanosSince(shared_->start);
      int64_t first = shared_->firstGrantAfterKill.load();
      while (now < first &&
             !shared_->firstGrantAfterKill.compare_exchange_weak(first, now)) {
      }
    }
    if (shared_->holdUs > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(shared_->holdUs));
    }
    for (;;) {
      if (shared_->failure.failed()) return;
      if (PastGrace()) {
        shared_->failure.Set("a release not answered 20 s past the end");
        return;
      }
      if (!connected() && !Connect()) continue;
      const Outcome outcome = TryRelease(key, owner);
      if (outcome == Outcome::kFailed) return;
      if (outcome == Outcome::kDone) break;
    }
    ++grants;
  }
}

// A client of a brindled group (or a lone brindled), through hiredis.
class RespClient final : public Client {
 public:
  using Client::Client;

 protected:
  bool Open(int port) override {
    context_ = bench_load::Connect(port, kReadTimeoutSeconds);
    return context_ != nullptr;
  }
  bool connected() const override { return context_ != nullptr; }

  Outcome TryAcquire(const std::string& key, const std::string& owner,
                     bool* granted) override {
    Reply reply;
    if (shared_->mode == Mode::kWait) {
      reply = Call(context_.get(),
                   {"LOCK", key, owner, "PX", "5000", "FENCE", "WAIT", "5000"});
    } else {
      reply = Call(context_.get(), {"LOCK", key, owner, "PX", "5000", "FENCE"});
    }
    const redisReply* r = reply.get();
    if (r != nullptr && r->type == REDIS_REPLY_INTEGER) {
      *granted = true;
      return Outcome::kDone;
    }
    if (r != nullptr && r->type == REDIS_REPLY_NIL) {
      if (shared_->mode == Mode::kPoll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Outcome::kRetry;
    }
    return Unexpected("LOCK", r);
  }

  Outcome TryRelease(const std::string& key,
                     const std::string& owner) override {
    Reply reply = Call(context_.get(), {"UNLOCK", key, owner});
    const redisReply* r = reply.get();
    // :0 after a failover: the release before the kill may have been
    // decided already.
    if (r != nullptr && r->type == REDIS_REPLY_INTEGER &&
        (r->integer == 1 || (shared_->failover && r->integer == 0))) {
      return Outcome::kDone;
    }
    return Unexpected("UNLOCK", r);
  }

 private:
  // A lost connection, a follower's -READONLY, no leader yet, or the
  // leader changed before it answered: asked again in a failover run.
  Outcome Unexpected(const char* request, const redisReply* r) {
    const std::string text = Describe(request, context_.get(), r);
    if (r == nullptr) {
      context_.reset();
      NextServer();
      return Transient(text);
    }
    if (r->type == REDIS_REPLY_ERROR) {
      const std::string_view error(r->str, r->len);
      if (error.starts_with("READONLY ")) {
        const size_t colon = error.rfind(':');
        const int index =
            colon == std::string_view::npos
                ? -1
                : IndexOfPort(
                      *shared_,
                      std::atoi(std::string(error.substr(colon + 1)).c_str()));
        context_.reset();
        if (index >= 0) {
          server_ = index;
        } else {
          NextServer();
        }
        return Transient(text);
      }
      if (error.starts_with("TRYAGAIN") ||
          error.starts_with("ERR the group's leader changed")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Transient(text);
      }
    }
    shared_->failure.Set(text);
    return Outcome::kFailed;
  }

  Context context_;
};

// A client of etcd's lock service through its JSON gateway.
class EtcdClient final : public Client {
 public:
  using Client::Client;

  // Grants the client's lease on the server it starts on; false after the
  // failure is set.
  bool GrantLease() {
    if (!Connect()) {
      shared_->failure.Set("cannot connect to etcd");
      return false;
    }
    std::string reply;
    const int status = http_.Post(
        "/v3/lease/grant",
        "{\"TTL\":" + std::to_string(shared_->leaseTtl) + "}", &reply);
    lease_ = JsonString(reply, "ID");
    if (status != 200 || lease_.empty()) {
      shared_->failure.Set("lease grant answered " + std::to_string(status) +
                           ": " + reply.substr(0, 200));
      return false;
    }
    return true;
  }

  // Revokes the lease, wherever the client is connected now; best effort.
  void RevokeLease() {
    if (lease_.empty()) return;
    for (size_t attempt = 0; attempt < shared_->ports.size(); ++attempt) {
      if (!http_.connected() && !Connect()) continue;
      std::string reply;
      if (http_.Post("/v3/lease/revoke", "{\"ID\":\"" + lease_ + "\"}",
                     &reply) == 200) {
        return;
      }
      http_.Close();
      NextServer();
    }
  }

 protected:
  bool Open(int port) override {
    return http_.Connect(port, kReadTimeoutSeconds);
  }
  bool connected() const override { return http_.connected(); }

  Outcome TryAcquire(const std::string& key, const std::string& /*owner*/,
                     bool* granted) override {
    std::string reply;
    const std::string body = "{\"name\":\"" +
                             Base64(shared_->namePrefix + key) +
                             "\",\"lease\":\"" + lease_ + "\"}";
    const int status = http_.Post("/v3/lock/lock", body, &reply);
    if (status == 200) {
      held_ = JsonString(reply, "key");
      if (!held_.empty()) {
        *granted = true;
        return Outcome::kDone;
      }
    }
    return Unexpected("lock", status, reply);
  }

  Outcome TryRelease(const std::string& /*key*/,
                     const std::string& /*owner*/) override {
    std::string reply;
    const int status =
        http_.Post("/v3/lock/unlock", "{\"key\":\"" + held_ + "\"}", &reply);
    if (status == 200) return Outcome::kDone;
    return Unexpected("unlock", status, reply);
  }

 private:
  // Any member serves etcd's clients: a lost connection tries the next one;
  // a failed request (no leader yet) is asked again after a pause.
  Outcome Unexpected(const char* request, int status,
                     const std::string& reply) {
    std::string text = std::string("etcd ") + request;
    if (status < 0) {
      text += ": the connection ended";
      NextServer();
    } else {
      text +=
          " answered " + std::to_string(status) + ": " + reply.substr(0, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Transient(text);
  }

  HttpConnection http_;
  std::string lease_;
  std::string held_;  // the key of the lock held
};

int Fail(const std::string& text) {
  std::printf("error: %s\n", text.c_str());
  return 3;
}

// The index in ports of the leader of the moment, or -1.
int FindLeader(const Shared& shared) {
  if (shared.mode == Mode::kEtcd) {
    std::string leaderId;
    std::vector<std::string> members(shared.ports.size());
    for (size_t i = 0; i < shared.ports.size(); ++i) {
      HttpConnection http;
      std::string reply;
      if (!http.Connect(shared.ports[i], 5) ||
          http.Post("/v3/maintenance/status", "{}", &reply) != 200) {
        continue;
      }
      members[i] = JsonString(reply, "member_id");
      const std::string leader = JsonString(reply, "leader");
      if (!leader.empty() && leader != "0") leaderId = leader;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (!leaderId.empty() && members[i] == leaderId)
        return static_cast<int>(i);
    }
    return -1;
  }
  if (shared.ports.size() == 1) return 0;
  for (size_t i = 0; i < shared.ports.size(); ++i) {
    Context context = bench_load::Connect(shared.ports[i], 5);
    if (context == nullptr) continue;
    Reply reply = Call(context.get(), {"INFO", "group"});
    if (reply != nullptr && reply->type == REDIS_REPLY_STRING &&
        std::string_view(reply->str, reply->len).find("group_role:leader") !=
            std::string_view::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<long> ParseList(const char* text) {
  std::vector<long> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ','))
    values.push_back(std::atol(item.c_str()));
  return values;
}

int Run(Shared* shared, int clients, double seconds, double killAt,
        const std::vector<long>& pids) {
  // Connections made before the run count as made before any kill.
  shared->start = Clock::now();
  // The leader may still be in its first election.
  shared->leader = -1;
  for (int attempt = 0; attempt < 100 && shared->leader < 0; ++attempt) {
    shared->leader = FindLeader(*shared);
    if (shared->leader < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (shared->leader < 0) return Fail("no leader among the servers");
  if (shared->mode != Mode::kEtcd) {
    Context context = bench_load::Connect(shared->ports[shared->leader], 10);
    if (context == nullptr) return 1;
    for (int k = 0; k < shared->keys; ++k) {
      Reply reply = Call(context.get(), {"DEL", "lock:" + std::to_string(k)});
      if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) {
        return Fail(Describe("DEL", context.get(), reply.get()));
      }
    }
  } else {
    shared->namePrefix =
        "run" +
        std::to_string(
            std::chrono::system_clock::now().time_since_epoch().count()) +
        "/";
    shared->leaseTtl = static_cast<int64_t>(seconds) + 60;
  }
  std::vector<std::unique_ptr<Client>> all;
  for (int n = 0; n < clients; ++n) {
    if (shared->mode == Mode::kEtcd) {
      auto c = std::make_unique<EtcdClient>(shared, n);
      if (!c->GrantLease()) return Fail(shared->failure.text());
      all.push_back(std::move(c));
    } else {
      auto c = std::make_unique<RespClient>(shared, n);
      if (!c->Connect()) return 1;
      all.push_back(std::move(c));
    }
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const auto& c : all) {
    threads.emplace_back([&go, client = c.get()] {
      while (!go.load()) std::this_thread::yield();
      client->Run();
    });
  }
  // The threads read start and deadline only once go is set.
  shared->start = Clock::now();
  shared->deadline = shared->start + std::chrono::microseconds(
                                         static_cast<int64_t>(seconds * 1e6));
  go.store(true);
  int killed = -1;
  int64_t electedNs = 0;
  if (killAt > 0) {
    std::this_thread::sleep_until(
        shared->start +
        std::chrono::microseconds(static_cast<int64_t>(killAt * 1e6)));
    // A node started again before this run may still be in an election.
    for (int attempt = 0; attempt < 50 && killed < 0; ++attempt) {
      killed = FindLeader(*shared);
      if (killed < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (killed >= 0) {
      shared->killNs.store(NanosSince(shared->start));
      kill(static_cast<pid_t>(pids[killed]), SIGKILL);
      // The election alone: until a survivor says it leads (or names the
      // new leader, for etcd).
      while (Clock::now() < shared->deadline) {
        const int leader = FindLeader(*shared);
        if (leader >= 0 && leader != killed) {
          electedNs = NanosSince(shared->start);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      shared->failure.Set("no leader to kill");
    }
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = static_cast<double>(NanosSince(shared->start)) / 1e9;
  if (shared->mode == Mode::kEtcd) {
    for (const auto& c : all) static_cast<EtcdClient*>(c.get())->RevokeLease();
  }
  if (shared->failure.failed()) return Fail(shared->failure.text());
  long grants = 0;
  long fewest = all.front()->grants;
  long most = fewest;
  std::vector<int64_t> latencies;
  for (const auto& c : all) {
    grants += c->grants;
    fewest = std::min(fewest, c->grants);
    most = std::max(most, c->grants);
    latencies.insert(latencies.end(), c->latencies.begin(), c->latencies.end());
  }
  const double p50 = Percentile(&latencies, 0.50);
  const double p99 = Percentile(&latencies, 0.99);
  std::string failover = "-";
  std::string killedText = "-";
  std::string elected = "-";
  if (killed >= 0) {
    killedText = std::to_string(killed);
    const int64_t first = shared->firstGrantAfterKill.load();
    if (first == INT64_MAX) return Fail("no grant after the leader was killed");
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f",
                  static_cast<double>(first - shared->killNs.load()) / 1e6);
    failover = text;
    if (electedNs > 0) {
      std::snprintf(
          text, sizeof(text), "%.1f",
          static_cast<double>(electedNs - shared->killNs.load()) / 1e6);
      elected = text;
    }
  }
  std::printf("%ld %.3f %.3f %.3f %ld %ld %s %s %s\n", grants, elapsed, p50,
              p99, fewest, most, failover.c_str(), killedText.c_str(),
              elected.c_str());
  return 0;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s wait|poll|etcd PORTS CLIENTS KEYS SECONDS HOLD_US "
               "[KILL_AT PIDS]\n",
               program);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9) return Usage(argv[0]);
  Shared shared;
  const std::string name = argv[1];
  if (name == "wait") {
    shared.mode = Mode::kWait;
  } else if (name == "poll") {
    shared.mode = Mode::kPoll;
  } else if (name == "etcd") {
    shared.mode = Mode::kEtcd;
  } else {
    return Usage(argv[0]);
  }
  for (long port : ParseList(argv[2]))
    shared.ports.push_back(static_cast<int>(port));
  const int clients = std::atoi(argv[3]);
  shared.keys = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  shared.holdUs = std::atoi(argv[6]);
  double killAt = 0;
  std::vector<long> pids;
  if (argc == 9) {
    killAt = std::atof(argv[7]);
    pids = ParseList(argv[8]);
    shared.failover = true;
    if (killAt <= 0 || killAt >= seconds ||
        pids.size() != shared.ports.size()) {
      return Usage(argv[0]);
    }
  }
  if (shared.ports.empty() || clients <= 0 || shared.keys <= 0 ||
      seconds <= 0 || shared.holdUs < 0) {
    return Usage(argv[0]);
  }
  for (int port : shared.ports) {
    if (port <= 0) return Usage(argv[0]);
  }
  return Run(&shared, clients, seconds, killAt, pids);
}
