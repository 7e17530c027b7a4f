// KEYS while other connections SET and DEL, on one I/O thread (so the
// writers are served between the walk's slices) and over one shard or
// sixteen: every reply is in key order with no name twice, lists every key
// present throughout, and nothing that was never written.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

// Several slices of the walk, and of the merge after it.
constexpr int kStableKeys = 10000;
constexpr int kWriters = 3;
#ifdef BRINDLED_E2E_SANITIZED
constexpr int kRounds = 3;
#else
constexpr int kRounds = 8;
#endif

std::string StableKey(int i) { return "stable:" + std::to_string(i); }

class KeysDuringWritesTest : public ServerTest,
                             public ::testing::WithParamInterface<int> {};

// Writes until stop: new keys, deletes of its earlier ones, and rewrites
// of the stable keys. Counts the replies that are not the expected ones.
void Write(RawClient* client, int writer, const std::atomic<bool>* stop,
           std::atomic<int>* wrong, std::atomic<int>* writes) {
  for (int n = 0; !stop->load(); ++n) {
    const std::string churn =
        "churn:" + std::to_string(writer) + ":" + std::to_string(n);
    std::string batch = EncodeRequest({"SET", churn, "v"});
    batch += EncodeRequest(
        {"DEL", "churn:" + std::to_string(writer) + ":" +
                    std::to_string(n >= 20 ? n - 20 : n + 1000000)});
    batch +=
        EncodeRequest({"SET", StableKey((n * 37 + writer) % kStableKeys), "w"});
    if (!client->Send(batch)) {
      ++*wrong;
      return;
    }
    const std::string set = ReadReply(*client);
    const std::string del = ReadReply(*client);
    const std::string rewrite = ReadReply(*client);
    if (set != kOk || (del != ":0\r\n" && del != ":1\r\n") || rewrite != kOk) {
      ++*wrong;
      return;
    }
    writes->fetch_add(3);
  }
}

TEST_P(KeysDuringWritesTest, NoDuplicatesAndEveryStableKey) {
  ServerOptions options;
  options.Set("Shards", std::to_string(GetParam()));
  options.Set("IoThreads", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& loader = Connect();
  std::string load;
  for (int i = 0; i < kStableKeys; ++i) {
    load += EncodeRequest({"SET", StableKey(i), "v"});
  }
  ASSERT_TRUE(loader.Send(load));
  std::string expected;
  for (int i = 0; i < kStableKeys; ++i) expected += kOk;
  ASSERT_EQ(loader.Read(expected.size()), expected);

  std::vector<RawClient*> clients;
  for (int w = 0; w < kWriters; ++w) clients.push_back(&Connect());
  RawClient& lister = Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back(Write, clients[static_cast<size_t>(w)], w, &stop,
                         &wrong, &writes);
  }
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(lister.Send(EncodeRequest({"KEYS", "0"})));
    const std::string reply = ReadReply(lister);
    std::vector<std::string> names;
    ASSERT_TRUE(SplitBulkArray(reply, &names)) << reply.substr(0, 80);
    // Strictly ascending: in key order, and no name twice.
    EXPECT_TRUE(
        std::adjacent_find(names.begin(), names.end(),
                           [](const std::string& a, const std::string& b) {
                             return !(a < b);
                           }) == names.end())
        << round;
    int stable = 0;
    for (const std::string& name : names) {
      if (name.rfind("stable:", 0) == 0) {
        ++stable;
      } else {
        EXPECT_EQ(name.rfind("churn:", 0), 0u) << name;
      }
    }
    EXPECT_EQ(stable, kStableKeys) << round;
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(writes, 0);
  // The connection that listed keys is still in step.
  EXPECT_TRUE(Replies(lister, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(Shards, KeysDuringWritesTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Shards";
                         });

}  // namespace
}  // namespace brindled::testing
