// Many clients at once on overlapping keys: mixed SET, GET, DEL, EXPIRE,
// TTL, EXISTS, LOCK and UNLOCK (some pipelined, some on databases of their
// own with FLUSHDB and DBSIZE) for a bounded time. Every reply must be
// well-formed and true: no error reply of any kind, a key that only one
// client touches reads back what that client wrote, and a lock key has at
// most one holder at any time. The throughput reached is printed for
// information; nothing is asserted about speed.
#include <hiredis/hiredis.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/hiredis_reply.h"

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
// Clients 0 to 3 keep their own keys in databases 1 to 4, touch nothing
// else, and count and flush them there.
constexpr int kClientsWithOwnDatabase = 4;
constexpr int kOwnKeys = 8;
constexpr int kSharedKeys = 16;
constexpr int kLockKeys = 4;
constexpr int kPipelineDepth = 16;
constexpr size_t kMaxReportedProblems = 20;

// Soak length: $BRINDLED_E2E_SOAK_SECONDS when set, else shorter under the
// sanitizers, which slow the server down many times over.
int SoakSeconds() {
  if (const char* text = std::getenv("BRINDLED_E2E_SOAK_SECONDS")) {
    int seconds = std::atoi(text);
    if (seconds > 0) return seconds;
  }
#ifdef BRINDLED_E2E_SANITIZED
  return 3;
#else
  return 10;
#endif
}

// What all clients share: the problems found, the lock holders, the totals.
// Threading: safe from any thread. Ownership: the test owns it; it outlives
// every client thread.
class Soak {
 public:
  // A false result or an error reply; the first few are kept for the report.
  void Problem(std::string what) {
    problems_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (reported_.size() < kMaxReportedProblems) {
      reported_.push_back(std::move(what));
    }
  }
  // Counts a holder in; false when someone else already held the key.
  bool EnterLock(int index) {
    int before = holders_[index].fetch_add(1);
    if (before != 0) overlaps_.fetch_add(1);
    return before == 0;
  }
  void LeaveLock(int index) { holders_[index].fetch_sub(1); }

  void CountOps(long ops) { ops_.fetch_add(ops); }
  void CountLockTaken() { locks_taken_.fetch_add(1); }

  long problems() const { return problems_.load(); }
  long overlaps() const { return overlaps_.load(); }
  long ops() const { return ops_.load(); }
  long locks_taken() const { return locks_taken_.load(); }
  std::vector<std::string> reported() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_;
  }

 private:
  std::atomic<long> problems_{0};
  std::atomic<long> overlaps_{0};
  std::atomic<long> ops_{0};
  std::atomic<long> locks_taken_{0};
  std::array<std::atomic<int>, kLockKeys> holders_{};
  mutable std::mutex mutex_;
  std::vector<std::string> reported_;  // GUARDED_BY(mutex_)
};

// ":<n>", as Describe writes an integer reply (appended piecewise: g++ 12
// warns falsely about "text" + std::to_string()).
std::string Integer(long long n) {
  std::string text = ":";
  text += std::to_string(n);
  return text;
}

std::string Describe(const redisReply* reply) {
  if (reply == nullptr) return "<no reply>";
  std::string text(reply->str != nullptr ? reply->str : "",
                   reply->str != nullptr ? reply->len : 0);
  switch (reply->type) {
    case REDIS_REPLY_STATUS:
      return "+" + text;
    case REDIS_REPLY_ERROR:
      return "-" + text;
    case REDIS_REPLY_STRING:
      return "$" + text;
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_INTEGER:
      return Integer(reply->integer);
    default:
      return "type " + std::to_string(reply->type);
  }
}

// One client thread: its own connection, its own keys, its own owner token.
// Threading: runs on one thread. Ownership: owns its connection; *soak must
// outlive it.
class SoakClient {
 public:
  SoakClient(int id, Soak* soak) : id_(id), soak_(soak), random_(id * 7919u) {
    owner_ = "owner-" + std::to_string(id);
    database_ = id < kClientsWithOwnDatabase ? id + 1 : 0;
    for (int i = 0; i < kOwnKeys; ++i) {
      own_keys_.push_back("own:" + std::to_string(id) + ":" +
                          std::to_string(i));
    }
  }

  void Run(uint16_t port, Clock::time_point deadline) {
    timeval timeout{10, 0};
    context_.reset(redisConnectWithTimeout("127.0.0.1", port, timeout));
    if (!context_ || context_->err != 0) {
      soak_->Problem(Tag() + "cannot connect");
      return;
    }
    redisSetTimeout(context_.get(), timeout);
    if (database_ != 0 &&
        !Expect(Call({"SELECT", std::to_string(database_)}), "+OK")) {
      return;
    }
    while (!broken_ && Clock::now() < deadline) Step();
    soak_->CountOps(ops_);
  }

 private:
  void Step() {
    int pick = static_cast<int>(random_() % 100);
    if (pick < 25) {
      SetOwn();
    } else if (pick < 35) {
      DeleteOwn();
    } else if (pick < 45) {
      ExpireOwn();
    } else if (pick < 65) {
      // A database of its own holds this client's keys and nothing else.
      if (database_ == 0) {
        TouchShared();
      } else {
        CheckOwn(static_cast<int>(random_() % kOwnKeys));
      }
    } else if (pick < 85) {
      if (database_ == 0) {
        LockCycle();
      } else {
        SetOwn();
      }
    } else if (pick < 95) {
      PipelinedOwn();
    } else if (database_ != 0) {
      FlushOwnDatabase();
    } else {
      CheckOwn(static_cast<int>(random_() % kOwnKeys));
    }
  }

  std::string Tag() const { return "client " + std::to_string(id_) + ": "; }

  std::string NewValue() {
    // Values of 0 to 100 bytes, with zero bytes and CR LF inside.
    std::string value = std::to_string(id_) + ":" + std::to_string(++serial_);
    value.append(random_() % 90, "ab\0\r\n"[random_() % 5]);
    return value;
  }

  ReplyPtr Call(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    ++ops_;
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(context_.get(), static_cast<int>(argv.size()),
                         argv.data(), lengths.data())));
    if (!reply) Broken(args[0]);
    return reply;
  }

  void Broken(const std::string& command) {
    if (broken_) return;
    broken_ = true;
    soak_->Problem(Tag() + command + ": connection failed: " +
                   (context_ ? context_->errstr : ""));
  }

  // The reply must be well-formed and not an error; false reports it.
  bool Valid(const ReplyPtr& reply, const std::string& what) {
    if (!reply) return false;
    if (reply->type == REDIS_REPLY_ERROR) {
      soak_->Problem(Tag() + what + " answered " + Describe(reply.get()));
      return false;
    }
    return true;
  }

  // The reply must be exactly `expected` (as Describe writes it).
  bool Expect(const ReplyPtr& reply, const std::string& expected,
              const std::string& what = "") {
    if (!reply) return false;
    std::string got = Describe(reply.get());
    if (got == expected) return true;
    soak_->Problem(Tag() + what + " expected " + expected + ", got " +
                   Printable(got, 200));
    return false;
  }

  std::string ExpectedOwn(int index) const {
    return own_values_[index] ? "$" + *own_values_[index] : "nil";
  }

  void CheckOwn(int index) {
    const std::string& key = own_keys_[index];
    Expect(Call({"GET", key}), ExpectedOwn(index), "GET " + key);
  }

  void SetOwn() {
    int index = static_cast<int>(random_() % kOwnKeys);
    std::string value = NewValue();
    const std::string& key = own_keys_[index];
    bool with_expiry = random_() % 2 == 0;
    ReplyPtr reply = with_expiry ? Call({"SET", key, value, "EX", "100"})
                                 : Call({"SET", key, value});
    if (!Expect(reply, "+OK", "SET " + key)) return;
    own_values_[index] = value;
    CheckOwn(index);
    Expect(Call({"EXISTS", key}), ":1", "EXISTS " + key);
  }

  void DeleteOwn() {
    int index = static_cast<int>(random_() % kOwnKeys);
    const std::string& key = own_keys_[index];
    std::string expected = own_values_[index] ? ":1" : ":0";
    if (!Expect(Call({"DEL", key}), expected, "DEL " + key)) return;
    own_values_[index].reset();
    Expect(Call({"EXISTS", key}), ":0", "EXISTS " + key);
    CheckOwn(index);
  }

  void ExpireOwn() {
    int index = static_cast<int>(random_() % kOwnKeys);
    const std::string& key = own_keys_[index];
    bool present = own_values_[index].has_value();
    if (!Expect(Call({"EXPIRE", key, "100"}), present ? ":1" : ":0",
                "EXPIRE " + key)) {
      return;
    }
    ReplyPtr ttl = Call({"TTL", key});
    if (!ttl) return;
    std::string got = Describe(ttl.get());
    bool right = present ? got == ":99" || got == ":100" : got == ":-2";
    if (!right) soak_->Problem(Tag() + "TTL " + key + " answered " + got);
    CheckOwn(index);
  }

  void TouchShared() {
    std::string key = "shared:" + std::to_string(random_() % kSharedKeys);
    switch (random_() % 5) {
      case 0:
      case 1:
        Expect(Call({"SET", key, NewValue()}), "+OK", "SET " + key);
        break;
      case 2: {
        ReplyPtr reply = Call({"GET", key});
        if (Valid(reply, "GET " + key) && reply->type != REDIS_REPLY_NIL &&
            reply->type != REDIS_REPLY_STRING) {
          soak_->Problem(Tag() + "GET " + key + " answered " +
                         Describe(reply.get()));
        }
        break;
      }
      case 3: {
        ReplyPtr reply = Call({"DEL", key});
        if (Valid(reply, "DEL " + key) &&
            (reply->type != REDIS_REPLY_INTEGER || reply->integer < 0 ||
             reply->integer > 1)) {
          soak_->Problem(Tag() + "DEL " + key + " answered " +
                         Describe(reply.get()));
        }
        break;
      }
      default: {
        ReplyPtr reply = Call({"EXPIRE", key, "100"});
        if (Valid(reply, "EXPIRE " + key) &&
            (reply->type != REDIS_REPLY_INTEGER || reply->integer < 0 ||
             reply->integer > 1)) {
          soak_->Problem(Tag() + "EXPIRE " + key + " answered " +
                         Describe(reply.get()));
        }
        break;
      }
    }
  }

  // LOCK with this client's token; while held, GET must show the token and
  // nobody else may hold the key; UNLOCK must then release it.
  void LockCycle() {
    int index = static_cast<int>(random_() % kLockKeys);
    std::string key = "lock:" + std::to_string(index);
    ReplyPtr taken = Call({"LOCK", key, owner_, "PX", "60000"});
    if (!Valid(taken, "LOCK " + key)) return;
    if (taken->type == REDIS_REPLY_NIL) return;  // someone else holds it
    if (!Expect(taken, "+OK", "LOCK " + key)) return;
    soak_->CountLockTaken();
    if (!soak_->EnterLock(index)) {
      soak_->Problem(Tag() + "LOCK " + key + " taken while another held it");
    }
    Expect(Call({"GET", key}), "$" + owner_, "GET of held " + key);
    Expect(Call({"RENEWPX", key, "60000", owner_}), ":1", "RENEWPX " + key);
    soak_->LeaveLock(index);
    Expect(Call({"UNLOCK", key, owner_}), ":1", "UNLOCK " + key);
  }

  // A pipelined batch of SETs of own keys, each followed by its GET.
  void PipelinedOwn() {
    std::vector<std::string> expected;
    for (int i = 0; i < kPipelineDepth / 2; ++i) {
      int index = static_cast<int>(random_() % kOwnKeys);
      std::string value = NewValue();
      const std::string& key = own_keys_[index];
      redisAppendCommand(context_.get(), "SET %b %b", key.data(), key.size(),
                         value.data(), value.size());
      redisAppendCommand(context_.get(), "GET %b", key.data(), key.size());
      own_values_[index] = value;
      expected.push_back("+OK");
      expected.push_back("$" + value);
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      void* raw = nullptr;
      ++ops_;
      if (redisGetReply(context_.get(), &raw) != REDIS_OK) {
        Broken("pipelined batch");
        return;
      }
      Expect(ReplyPtr(static_cast<redisReply*>(raw)), expected[i],
             "pipelined reply " + std::to_string(i));
    }
  }

  // Only this client uses its database, so the count and the flush are
  // exact even while everybody else writes to the same table.
  void FlushOwnDatabase() {
    int present = 0;
    for (const auto& value : own_values_) present += value ? 1 : 0;
    Expect(Call({"DBSIZE"}), Integer(present), "DBSIZE");
    if (!Expect(Call({"FLUSHDB"}), "+OK", "FLUSHDB")) return;
    for (auto& value : own_values_) value.reset();
    Expect(Call({"DBSIZE"}), ":0", "DBSIZE after FLUSHDB");
    CheckOwn(static_cast<int>(random_() % kOwnKeys));
  }

  const int id_;
  Soak* const soak_;
  std::minstd_rand random_;
  std::string owner_;
  int database_ = 0;
  std::vector<std::string> own_keys_;
  std::array<std::optional<std::string>, kOwnKeys> own_values_;
  ContextPtr context_;
  long ops_ = 0;
  long serial_ = 0;
  bool broken_ = false;
};

using ConcurrencyTest = ServerTest;

TEST_F(ConcurrencyTest, MixedLoadGivesNoErrorAndNoFalseResult) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int seconds = SoakSeconds();
  Soak soak;
  std::vector<std::unique_ptr<SoakClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<SoakClient>(i, &soak));
  }
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back(
        [&client, this, deadline] { client->Run(server().port(), deadline); });
  }
  for (std::thread& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  double rate = static_cast<double>(soak.ops()) / elapsed;
  std::printf(
      "[ SOAK     ] %d clients, %.1f s: %ld operations, %.0f ops/s, %ld "
      "locks taken\n",
      kClients, elapsed, soak.ops(), rate, soak.locks_taken());
  RecordProperty("ops_per_second", std::to_string(static_cast<long>(rate)));
  EXPECT_EQ(soak.problems(), 0);
  for (const std::string& problem : soak.reported()) ADD_FAILURE() << problem;
  EXPECT_EQ(soak.overlaps(), 0) << "a lock key had two holders at once";
  EXPECT_GT(soak.locks_taken(), 0);
  // The server is still whole.
  RawClient& check = Connect();
  EXPECT_TRUE(Replies(check, kPing, kPong));
}

// Clients racing for one fresh lock key per round, released together: each
// round exactly one of them gets "+OK\r\n", all others "$-1\r\n".
TEST_F(ConcurrencyTest, RacingLockHasExactlyOneWinner) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr int kRacers = 16;
  constexpr int kRounds = 200;
  std::vector<RawClient*> racers;
  for (int i = 0; i < kRacers; ++i) racers.push_back(&Connect());
  std::barrier start_line(kRacers);
  std::array<std::atomic<int>, kRounds> winners{};
  std::atomic<int> other_replies{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      std::string owner = "racer-" + std::to_string(i);
      for (int round = 0; round < kRounds; ++round) {
        std::string key = "race:" + std::to_string(round);
        std::string request = EncodeRequest({"LOCK", key, owner});
        start_line.arrive_and_wait();
        std::string reply = racers[i]->Exchange(request, "$-1\r\n");
        if (reply == "+OK\r\n") {
          winners[round].fetch_add(1);
        } else if (reply != "$-1\r\n") {
          other_replies.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(other_replies.load(), 0);
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(winners[round].load(), 1) << "round " << round;
  }
  EXPECT_TRUE(Replies(*racers[0], EncodeRequest({"DBSIZE"}), ":200\r\n"));
}

}  // namespace
}  // namespace brindled::testing
