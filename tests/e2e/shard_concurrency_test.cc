// Many clients at once over the store's shards, for one shard and for
// sixteen: 32 connections of pipelined mixed commands on overlapping keys
// get no error and no false result, and 40 connections racing for a lock key
// (keys on different shards) leave exactly one winner per key.
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

#ifdef BRINDLED_E2E_SANITIZED
constexpr auto kLoadTime = std::chrono::milliseconds(1000);
#else
constexpr auto kLoadTime = std::chrono::milliseconds(2000);
#endif
constexpr int kClients = 32;
constexpr int kDatabases = 4;
constexpr int kOwnKeys = 4;
constexpr int kSharedKeys = 8;
constexpr int kLockKeys = 4;
// Keys a database can hold: every client's own, the shared and the locks.
constexpr long long kMostKeys =
    kClients / kDatabases * kOwnKeys + kSharedKeys + kLockKeys;
constexpr size_t kMaxReported = 20;

std::string Bulk(const std::string& value) { return EncodeBulk(value); }

// "s<client>-<n>": what clients write to the shared keys.
bool IsSharedValue(const std::string& value) {
  if (value.size() < 4 || value[0] != 's') return false;
  const size_t dash = value.find('-');
  if (dash == std::string::npos || dash == 1 || dash + 1 == value.size()) {
    return false;
  }
  for (size_t i = 1; i < value.size(); ++i) {
    if (i != dash && (value[i] < '0' || value[i] > '9')) return false;
  }
  return std::stoi(value.substr(1, dash - 1)) < kClients;
}

// The value of a bulk string reply; false when the reply is not one.
bool BulkValue(const std::string& reply, std::string* value) {
  const size_t line = reply.find("\r\n");
  if (reply.empty() || reply[0] != '$' || line == std::string::npos ||
      reply.size() < line + 4) {
    return false;
  }
  *value = reply.substr(line + 2, reply.size() - line - 4);
  return reply == Bulk(*value);
}

// A reply that is nil or the bulk string of a shared value.
bool IsSharedReply(const std::string& reply) {
  std::string value;
  return reply == "$-1\r\n" ||
         (BulkValue(reply, &value) && IsSharedValue(value));
}

// An integer reply from low to high, canonically written.
bool IsIntegerIn(const std::string& reply, long long low, long long high) {
  if (reply.size() < 4 || reply[0] != ':') return false;
  const long long n = std::atoll(reply.c_str() + 1);
  return n >= low && n <= high && reply == ":" + std::to_string(n) + "\r\n";
}

// What the clients found wrong. Threading: safe from any thread.
// Ownership: the test owns it; it outlives every client thread.
class Findings {
 public:
  void Add(const std::string& problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (reported_.size() < kMaxReported) reported_.push_back(problem);
  }
  long long count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::vector<std::string> reported() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_;
  }

 private:
  mutable std::mutex mutex_;
  long long count_ = 0;
  std::vector<std::string> reported_;
};

// A command and the test its reply must pass.
struct Check {
  Words words;
  std::function<bool(const std::string&)> passes;
};

// One client of the mixed load: its own keys (only it writes them, so it
// knows their values exactly), the shared keys of its database (values from
// a known set) and the lock keys (taken, read and released in one batch).
// Threading: its own thread. Ownership: uses the connection it is given,
// which outlives it.
class LoadClient {
 public:
  LoadClient(int index, RawClient* connection, Findings* findings)
      : index_(index),
        connection_(connection),
        findings_(findings),
        random_(static_cast<uint64_t>(index) + 1) {}

  void Run(Clock::time_point deadline) {
    if (!Exchange({{{"SELECT", std::to_string(index_ % kDatabases)},
                    Is("+OK\r\n")}})) {
      return;
    }
    while (Clock::now() < deadline) {
      std::vector<Check> batch;
      const int size = 4 + Below(12);
      for (int i = 0; i < size; ++i) Add(&batch);
      if (!Exchange(batch)) return;
    }
  }

  long long replies() const { return replies_; }
  long long locksTaken() const { return locksTaken_; }

 private:
  static std::function<bool(const std::string&)> Is(std::string expected) {
    return [expected](const std::string& reply) { return reply == expected; };
  }

  int Below(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random_);
  }

  std::string OwnKey(int j) const {
    return "own:" + std::to_string(index_) + ":" + std::to_string(j);
  }
  static std::string SharedKey(int j) { return "shared:" + std::to_string(j); }
  std::string Owner() const { return "owner-" + std::to_string(index_); }

  // The own key's value as the client wrote it; nullopt when it has none.
  struct Own {
    std::optional<std::string> value;
    bool expires = false;
  };

  void Add(std::vector<Check>* batch) {
    const int j = Below(kOwnKeys);
    Own& own = own_[static_cast<size_t>(j)];
    const std::string key = OwnKey(j);
    switch (Below(12)) {
      case 0: {
        own.value = "v" + std::to_string(next_++);
        own.expires = Below(2) == 0;
        batch->push_back({own.expires
                              ? Words{"SET", key, *own.value, "PX", "600000"}
                              : Words{"SET", key, *own.value},
                          Is("+OK\r\n")});
        break;
      }
      case 1:
        batch->push_back(
            {{"GET", key}, Is(own.value ? Bulk(*own.value) : "$-1\r\n")});
        break;
      case 2:
        batch->push_back({{"DEL", key}, Is(own.value ? ":1\r\n" : ":0\r\n")});
        own.value.reset();
        break;
      case 3: {
        Words words = {"EXISTS"};
        int present = 0;
        for (int k = 0; k < kOwnKeys; ++k) {
          words.push_back(OwnKey(k));
          present += own_[static_cast<size_t>(k)].value ? 1 : 0;
        }
        batch->push_back({words, Is(":" + std::to_string(present) + "\r\n")});
        break;
      }
      case 4:
        batch->push_back(
            {{"EXPIRE", key, "600"}, Is(own.value ? ":1\r\n" : ":0\r\n")});
        if (own.value) own.expires = true;
        break;
      case 5:
        if (!own.value) {
          batch->push_back({{"TTL", key}, Is(":-2\r\n")});
        } else if (!own.expires) {
          batch->push_back({{"TTL", key}, Is(":-1\r\n")});
        } else {
          batch->push_back({{"TTL", key}, [](const std::string& reply) {
                              return IsIntegerIn(reply, 1, 600);
                            }});
        }
        break;
      case 6:
        batch->push_back(
            {{"PERSIST", key}, Is(own.value ? ":1\r\n" : ":0\r\n")});
        own.expires = false;
        break;
      case 7: {
        const std::string shared = SharedKey(Below(kSharedKeys));
        const std::string value =
            "s" + std::to_string(index_) + "-" + std::to_string(next_++ % 1000);
        switch (Below(3)) {
          case 0:
            batch->push_back({{"SET", shared, value}, Is("+OK\r\n")});
            break;
          case 1:
            batch->push_back(
                {{"SETNX", shared, value}, [](const std::string& reply) {
                   return reply == "+OK\r\n" || reply == "$-1\r\n";
                 }});
            break;
          default:
            batch->push_back(
                {{"SET", shared, value, "XX"}, [](const std::string& reply) {
                   return reply == "+OK\r\n" || reply == "$-1\r\n";
                 }});
            break;
        }
        break;
      }
      case 8:
        batch->push_back(
            {{"GET", SharedKey(Below(kSharedKeys))}, IsSharedReply});
        break;
      case 9:
        if (Below(2) == 0) {
          batch->push_back({{"DEL", SharedKey(Below(kSharedKeys))},
                            [](const std::string& reply) {
                              return reply == ":0\r\n" || reply == ":1\r\n";
                            }});
        } else {
          batch->push_back({{"EXISTS", SharedKey(Below(kSharedKeys)),
                             SharedKey(Below(kSharedKeys))},
                            [](const std::string& reply) {
                              return IsIntegerIn(reply, 0, 2);
                            }});
        }
        break;
      case 10:
        AddLock(batch);
        break;
      default:
        if (Below(2) == 0) {
          batch->push_back({{"DBSIZE"}, [](const std::string& reply) {
                              return IsIntegerIn(reply, 0, kMostKeys);
                            }});
        } else {
          batch->push_back({{"KEYS", std::to_string(index_ % kDatabases)},
                            [](const std::string& reply) {
                              std::vector<std::string> keys;
                              if (!SplitBulkArray(reply, &keys)) return false;
                              for (const std::string& key : keys) {
                                if (key.rfind("own:", 0) != 0 &&
                                    key.rfind("shared:", 0) != 0 &&
                                    key.rfind("lock:", 0) != 0) {
                                  return false;
                                }
                              }
                              return static_cast<long long>(keys.size()) <=
                                     kMostKeys;
                            }});
        }
        break;
    }
  }

  // LOCK, GET and UNLOCK in one batch: the winner reads its own token and
  // releases; a loser reads somebody else's token (or nil, released in the
  // meantime) and cannot release.
  void AddLock(std::vector<Check>* batch) {
    const std::string key = "lock:" + std::to_string(Below(kLockKeys));
    auto won = std::make_shared<bool>(false);
    const std::string owner = Owner();
    batch->push_back({{"LOCK", key, owner, "PX", "600000"},
                      [won, this](const std::string& reply) {
                        *won = reply == "+OK\r\n";
                        if (*won) ++locksTaken_;
                        return *won || reply == "$-1\r\n";
                      }});
    batch->push_back({{"GET", key}, [won, owner](const std::string& reply) {
                        if (*won) return reply == Bulk(owner);
                        std::string holder;
                        if (reply == "$-1\r\n") return true;
                        return BulkValue(reply, &holder) && holder != owner &&
                               holder.rfind("owner-", 0) == 0;
                      }});
    batch->push_back({{"UNLOCK", key, owner}, [won](const std::string& reply) {
                        return reply == (*won ? ":1\r\n" : ":0\r\n");
                      }});
  }

  // Sends the batch at once, then reads and checks every reply in order.
  bool Exchange(const std::vector<Check>& batch) {
    std::string bytes;
    for (const Check& check : batch) bytes += EncodeRequest(check.words);
    if (!connection_->Send(bytes)) {
      findings_->Add(Tag() + "cannot send");
      return false;
    }
    for (const Check& check : batch) {
      const std::string reply = ReadReply(*connection_);
      ++replies_;
      if (check.passes(reply)) continue;
      std::string request;
      for (const std::string& word : check.words) request += " " + word;
      findings_->Add(Tag() + Printable(request) + " answered \"" +
                     Printable(reply) + "\"");
      return false;
    }
    return true;
  }

  std::string Tag() const { return "client " + std::to_string(index_) + ":"; }

  const int index_;
  RawClient* const connection_;
  Findings* const findings_;
  std::mt19937_64 random_;
  std::array<Own, kOwnKeys> own_;
  long long next_ = 0;
  long long replies_ = 0;
  long long locksTaken_ = 0;
};

// FNV-1a 64 over the database number (8 bytes, little endian), then the
// key: the store's placement of a key on a shard.
uint64_t PlacementHash(int db, const std::string& key) {
  uint64_t hash = 14695981039346656037ULL;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  const uint64_t number = static_cast<uint64_t>(db);
  for (int i = 0; i < 8; ++i) {
    mix(static_cast<unsigned char>((number >> (8 * i)) & 0xff));
  }
  for (char c : key) mix(static_cast<unsigned char>(c));
  return hash;
}

class ShardConcurrencyTest : public ServerTest,
                             public ::testing::WithParamInterface<int> {
 protected:
  void StartWithShards() {
    ServerOptions options;
    options.Set("Shards", std::to_string(GetParam()));
    StartServer(options);
  }
};

TEST_P(ShardConcurrencyTest, MixedClientsGetNoErrorAndNoFalseResult) {
  ASSERT_NO_FATAL_FAILURE(StartWithShards());
  std::vector<RawClient*> connections;
  for (int i = 0; i < kClients; ++i) connections.push_back(&Connect());
  Findings findings;
  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoadClient>(
        i, connections[static_cast<size_t>(i)], &findings));
  }
  const Clock::time_point deadline = Clock::now() + kLoadTime;
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&client, deadline] { client->Run(deadline); });
  }
  for (std::thread& thread : threads) thread.join();

  long long replies = 0;
  long long locks = 0;
  for (const auto& client : clients) {
    replies += client->replies();
    locks += client->locksTaken();
  }
  std::printf("[ LOAD     ] %d clients, %d shards: %lld replies, %lld locks\n",
              kClients, GetParam(), replies, locks);
  EXPECT_EQ(findings.count(), 0);
  for (const std::string& problem : findings.reported()) {
    ADD_FAILURE() << problem;
  }
  EXPECT_GT(locks, 0);
}

// 40 connections send LOCK for one key at the same moment, key after key;
// the keys are picked so that with sixteen shards each lands on a shard of
// its own. Each key gets exactly one winner, which alone can release it,
// and the race runs twice over, the second time for the released keys.
TEST_P(ShardConcurrencyTest, LockRaceHasOneWinnerPerKey) {
  constexpr int kRacers = 40;
  constexpr int kKeys = 12;
  constexpr int kPasses = 2;
  ASSERT_NO_FATAL_FAILURE(StartWithShards());
  std::vector<std::string> keys;
  std::vector<bool> shardTaken(16, false);
  for (int n = 0; static_cast<int>(keys.size()) < kKeys; ++n) {
    const std::string key = "race:" + std::to_string(n);
    const uint64_t shard = PlacementHash(0, key) % 16;
    if (shardTaken[shard]) continue;
    shardTaken[shard] = true;
    keys.push_back(key);
  }
  std::vector<RawClient*> racers;
  for (int i = 0; i < kRacers; ++i) racers.push_back(&Connect());

  for (int pass = 0; pass < kPasses; ++pass) {
    std::vector<std::vector<std::string>> replies(
        kKeys, std::vector<std::string>(kRacers));
    std::barrier startLine(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        const std::string owner = "owner-" + std::to_string(i);
        for (int k = 0; k < kKeys; ++k) {
          const std::string request = EncodeRequest(
              {"LOCK", keys[static_cast<size_t>(k)], owner, "EX", "10"});
          startLine.arrive_and_wait();
          replies[static_cast<size_t>(k)][static_cast<size_t>(i)] =
              racers[static_cast<size_t>(i)]->Exchange(request, "$-1\r\n");
        }
      });
    }
    for (std::thread& thread : threads) thread.join();

    for (int k = 0; k < kKeys; ++k) {
      const std::string& key = keys[static_cast<size_t>(k)];
      SCOPED_TRACE("pass " + std::to_string(pass) + " key " + key);
      int winner = -1;
      int winners = 0;
      for (int i = 0; i < kRacers; ++i) {
        const std::string& reply =
            replies[static_cast<size_t>(k)][static_cast<size_t>(i)];
        if (reply == "+OK\r\n") {
          winner = i;
          ++winners;
        } else {
          EXPECT_EQ(reply, "$-1\r\n") << "racer " << i;
        }
      }
      ASSERT_EQ(winners, 1);
      RawClient& won = *racers[static_cast<size_t>(winner)];
      RawClient& lost = *racers[static_cast<size_t>((winner + 1) % kRacers)];
      const std::string owner = "owner-" + std::to_string(winner);
      const std::string other =
          "owner-" + std::to_string((winner + 1) % kRacers);
      EXPECT_TRUE(Replies(lost, EncodeRequest({"GET", key}), Bulk(owner)));
      EXPECT_TRUE(
          Replies(lost, EncodeRequest({"UNLOCK", key, other}), ":0\r\n"));
      EXPECT_TRUE(
          Replies(won, EncodeRequest({"UNLOCK", key, owner}), ":1\r\n"));
      EXPECT_TRUE(Replies(lost, EncodeRequest({"GET", key}), "$-1\r\n"));
    }
  }
}

// A connection's requests take effect in the order it sent them, across
// shards: one client pipelines pairs "SET data-p n", "SET flag-p n", round
// after round; another reads each pair, flag first, in one pipeline too. A
// flag of round n beside data of an older round means a request overtook
// an earlier one of its connection (the writer's or the reader's).
TEST_P(ShardConcurrencyTest, PipelinedRequestsTakeEffectInTheirOrder) {
  constexpr int kPairs = 8;
#ifdef BRINDLED_E2E_SANITIZED
  constexpr int kRounds = 300;
#else
  constexpr int kRounds = 3000;
#endif
  ASSERT_NO_FATAL_FAILURE(StartWithShards());
  RawClient& writer = Connect();
  RawClient& reader = Connect();
  // Values of one width, so that every reply has a known length.
  auto value = [](int round) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08d", round);
    return std::string(text);
  };
  auto writeRound = [&](int round) {
    std::string batch;
    std::string acks;
    for (int p = 0; p < kPairs; ++p) {
      batch +=
          EncodeRequest({"SET", "data-" + std::to_string(p), value(round)});
      batch +=
          EncodeRequest({"SET", "flag-" + std::to_string(p), value(round)});
      acks += "+OK\r\n+OK\r\n";
    }
    return writer.Exchange(batch, acks) == acks;
  };
  ASSERT_TRUE(writeRound(0));
  std::string reads;
  for (int p = 0; p < kPairs; ++p) {
    reads += EncodeRequest({"GET", "flag-" + std::to_string(p)});
    reads += EncodeRequest({"GET", "data-" + std::to_string(p)});
  }
  const size_t replyLength = Bulk(value(0)).size();
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writing([&] {
    for (int round = 1; round <= kRounds && writeRound(round); ++round) {
      written = round;
    }
    done = true;
  });
  long long passes = 0;
  long long overtaken = 0;
  std::string first;
  while (!done.load()) {
    const std::string got =
        reader.Exchange(reads, std::string(replyLength * 2 * kPairs, '.'));
    ASSERT_EQ(got.size(), replyLength * 2 * kPairs) << got;
    ++passes;
    for (int p = 0; p < kPairs; ++p) {
      const size_t at = replyLength * 2 * static_cast<size_t>(p);
      const std::string flag = got.substr(at, replyLength);
      const std::string data = got.substr(at + replyLength, replyLength);
      if (flag > data) {
        ++overtaken;
        if (first.empty()) {
          // The eight digits of each bulk reply.
          first = "pair " + std::to_string(p) + ": flag " + flag.substr(4, 8) +
                  " data " + data.substr(4, 8);
        }
      }
    }
  }
  writing.join();
  EXPECT_EQ(written.load(), kRounds);
  EXPECT_GT(passes, 0);
  EXPECT_EQ(overtaken, 0) << "first: " << first;
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardConcurrencyTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Shards" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace brindled::testing
