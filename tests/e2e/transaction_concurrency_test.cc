// 32 clients at once over keys of many shards: transactions are one step
// for every other client. Writers set ten keys to one number in a MULTI,
// readers read them in a MULTI of GETs and never see two numbers, and
// clients adding one to a counter by WATCH, GET, MULTI, SET, EXEC lose no
// addition.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef BRINDLED_E2E_SANITIZED
constexpr auto kLoadTime = std::chrono::milliseconds(1000);
#else
constexpr auto kLoadTime = std::chrono::milliseconds(2000);
#endif
// Clients are told apart by index alone: 0 to 15 write, 16 to 27 read and 28 to 31 count, 32 in
// all.
constexpr int kWriters = 16;
constexpr int kReaders = 12;
constexpr int kCounters = 4;
// The literal "*10" in Write and "*11" in the test's setup, ten keys and the counter, depend on
// this number and must change with it.
constexpr int kKeys = 10;

std::string Key(int i) { return std::string("t").append(std::to_string(i)); }

// What went wrong, the first few of it.
class Findings {
 public:
  void Add(const std::string& problem) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the first ten texts are kept, but count_ goes on rising, so the final check sees every
    // problem.
    if (problems_.size() < 10) problems_.push_back(problem);
    ++count_;
  }
  int count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> hold(mutex_);
    return problems_;
  }

 private:
  // Guards both fields below, which all client threads share; problems() therefore hands out a
  // copy.
  std::mutex mutex_;
  std::vector<std::string> problems_;
  int count_ = 0;
};

// MULTI, the requests, EXEC: sent at once, EXEC's reply returned (empty
// when a reply before it was not "+OK" or "+QUEUED").
std::string Transaction(RawClient& client,
                        const std::vector<std::vector<std::string>>& requests) {
  std::string bytes = EncodeRequest({"MULTI"});
  for (const auto& request : requests) bytes += EncodeRequest(request);
  bytes += EncodeRequest({"EXEC"});
  // Everything is sent before any reply is read. An early return leaves replies unread on the
  // connection, so a caller must not use the client again after an empty result.
  if (!client.Send(bytes)) return {};
  if (ReadReply(client) != "+OK\r\n") return {};
  for (size_t i = 0; i < requests.size(); ++i) {
    if (ReadReply(client) != "+QUEUED\r\n") return {};
  }
  return ReadReply(client);
}

// The value joins the writer's index and its round, "3-17" for writer 3 in round 17, so no two
// transactions write the same value and a mix of two cannot look whole to a reader. The deadline
// is checked between transactions, so one already begun is finished.
void Write(RawClient* client, int index, Clock::time_point deadline,
           Findings* findings, long long* done) {
  std::vector<std::vector<std::string>> sets(kKeys);
  for (long long n = 0; Clock::now() < deadline; ++n) {
    const std::string value =
        std::to_string(index).append("-").append(std::to_string(n));
    for (int k = 0; k < kKeys; ++k) sets[k] = {"SET", Key(k), value};
    std::string expected = "*10\r\n";
    for (int k = 0; k < kKeys; ++k) expected += "+OK\r\n";
    const std::string reply = Transaction(*client, sets);
    if (reply != expected) {
      findings->Add("writer " + std::to_string(index) + " got " +
                    Printable(reply, 200));
      return;
    }
    ++*done;
  }
}

// Reads the keys in one transaction and compares each value with the first. Which write is seen
// does not matter, only that all ten values come from the same one.
void Read(RawClient* client, int index, Clock::time_point deadline,
          Findings* findings, long long* done) {
  std::vector<std::vector<std::string>> gets;
  for (int k = 0; k < kKeys; ++k) gets.push_back({"GET", Key(k)});
  while (Clock::now() < deadline) {
    const std::string reply = Transaction(*client, gets);
    std::vector<std::string> values;
    if (!SplitBulkArray(reply, &values) || values.size() != kKeys) {
      findings->Add("reader " + std::to_string(index) + " got " +
                    Printable(reply, 200));
      return;
    }
    for (const std::string& value : values) {
      if (value != values[0]) {
        findings->Add("reader " + std::to_string(index) + " saw " +
                      Printable(reply, 400));
        return;
      }
    }
    ++*done;
  }
}

// Adds one to the counter, again after every EXEC a change voided.
void Count(RawClient* client, int index, Clock::time_point deadline,
           Findings* findings, long long* added, long long* voided) {
  while (Clock::now() < deadline) {
    // WATCH has to come before GET. Were the order reversed, an addition by another client between
    // the two would go unnoticed, and EXEC would overwrite it with a number based on the old
    // value.
    const std::string watched =
        client->Exchange(EncodeRequest({"WATCH", "counter"}), "+OK\r\n");
    if (!client->Send(EncodeRequest({"GET", "counter"}))) return;
    std::vector<std::string> value;
    const std::string got = ReadReply(*client);
    // SplitBulkArray takes an array, so the single bulk reply is wrapped as an array of one:
    // "$1\r\n0\r\n" becomes "*1\r\n$1\r\n0\r\n".
    const std::string array = "*1\r\n" + got;
    if (watched != "+OK\r\n" || !SplitBulkArray(array, &value)) {
      findings->Add("counter " + std::to_string(index) + " got " +
                    Printable(got, 200));
      return;
    }
    const std::string next = std::to_string(std::stoll(value[0]) + 1);
    const std::string reply = Transaction(*client, {{"SET", "counter", next}});
    // One "+OK" means the SET was applied. The nil array "*-1" means the watched counter changed
    // first and nothing was written, so the next round watches and reads afresh.
    if (reply == "*1\r\n+OK\r\n") {
      ++*added;
    } else if (reply == "*-1\r\n") {
      ++*voided;
    } else {
      findings->Add("counter " + std::to_string(index) + " got " +
                    Printable(reply, 200));
      return;
    }
  }
}

class TransactionConcurrencyTest : public ServerTest {};

TEST_F(TransactionConcurrencyTest, TransactionsAreOneStepForOtherClients) {
  ServerOptions options;
  options.Set("Shards", "16");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& setup = Connect();
  std::vector<std::vector<std::string>> first;
  // Gives all ten keys one value before the load begins, so a reader that gets in ahead of every
  // writer still finds them equal.
  for (int k = 0; k < kKeys; ++k) first.push_back({"SET", Key(k), "start"});
  first.push_back({"SET", "counter", "0"});
  ASSERT_EQ(Transaction(setup, first).substr(0, 5), "*11\r\n");

  std::vector<RawClient*> clients;
  for (int i = 0; i < kWriters + kReaders + kCounters; ++i) {
    // Each thread gets a connection of its own, since replies are matched to requests only by
    // their order.
    clients.push_back(&Connect());
  }
  Findings findings;
  // Both vectors get their full size before the threads start, because each thread holds a pointer
  // to its own element and growth would move them. With one writer per element, no lock is needed.
  std::vector<long long> done(clients.size(), 0);
  std::vector<long long> voided(clients.size(), 0);
  const Clock::time_point deadline = Clock::now() + kLoadTime;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    const int index = static_cast<int>(i);
    if (index < kWriters) {
      threads.emplace_back(Write, clients[i], index, deadline, &findings,
                           &done[i]);
    } else if (index < kWriters + kReaders) {
      threads.emplace_back(Read, clients[i], index, deadline, &findings,
                           &done[i]);
    } else {
      threads.emplace_back(Count, clients[i], index, deadline, &findings,
                           &done[i], &voided[i]);
    }
  }
  // The counts and findings are complete only after every join, and the threads point into locals
  // of this test.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& problem : findings.problems())
    ADD_FAILURE() << problem;
  EXPECT_EQ(findings.count(), 0);

  long long writes = 0, reads = 0, added = 0, lost = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    const int index = static_cast<int>(i);
    if (index < kWriters) {
      writes += done[i];
    } else if (index < kWriters + kReaders) {
      reads += done[i];
    } else {
      // For counting clients, done holds the additions that EXEC applied.
      added += done[i];
      lost += voided[i];
    }
  }
  std::printf(
      "[ LOAD     ] %lld write, %lld read, %lld counting "
      "transactions (%lld voided)\n",
      writes, reads, added, lost);
  // Without these checks a run in which one kind of client completed nothing would pass.
  EXPECT_GT(writes, 0);
  EXPECT_GT(reads, 0);
  EXPECT_GT(added, 0);
  // The counter began at 0, so it must equal the applied additions. If two clients both read 41
  // and both had 42 accepted, it would end one short of added.
  EXPECT_TRUE(Replies(setup, EncodeRequest({"GET", "counter"}),
                      EncodeBulk(std::to_string(added))));
}

}  // namespace
}  // namespace brindled::testing
