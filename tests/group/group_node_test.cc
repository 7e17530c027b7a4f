// Three GroupNodes on loopback, each with a store of its own: lock
// requests submitted to the leader are decided once, by the apply on every
// node, and answered with the replies of the leader's own apply; a
// follower refuses; a lost leader's successor decides from the same state;
// the lost node, started again, catches up to it.
#include "group/group_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_executor.h"
#include "resp/resp_value.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"
#include "tests/group/group_fixture.h"
#include "tests/support/resp_request.h"
#include "tests/support/temp_dir.h"

namespace brindled {
namespace {

using brindled::testing::EncodeRequest;

constexpr int kNodes = 3;

class GroupNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kNodes; ++i) {
      stores_[i] = std::make_unique<brindled::testing::NodeStore>();
      ASSERT_TRUE(StartNode(i));
    }
  }
  void TearDown() override {
    for (auto& node : nodes_) {
      if (node) node->Stop();
    }
  }

  bool StartNode(int i) {
    nodes_[i] = std::make_unique<GroupNode>(stores_[i]->plain);
    GroupNode::Options options;
    options.raft = voters_.Options(i);
    for (int n = 0; n < kNodes; ++n) {
      options.clientAddresses[static_cast<raft_id>(n + 1)] =
          "client-" + std::to_string(n + 1);
    }
    // Small entries, so that many submissions need several in flight.
    options.entryRequests = 8;
    options.entriesInFlight = 2;
    // Snapshots every few entries, so that a node left behind needs one.
    options.raft.snapshotThreshold = 32;
    options.raft.snapshotTrailing = 8;
    options.sweepEveryMs = 50;
    std::string error;
    const bool started = nodes_[i]->Start(std::move(options), &error) == 1;
    EXPECT_TRUE(started) << error;
    return started;
  }

  int WaitForLeader() {
    return brindled::testing::WaitForLeader(
        kNodes, [this](int i, RaftThread::Task task) {
          return nodes_[i] && nodes_[i]->Post(std::move(task));
        });
  }

  // Submits requests to node i and waits for the outcome.
  GroupGate::Result Submit(
      int i, const std::vector<std::vector<std::string>>& requests) {
    std::future<GroupGate::Result> future = SubmitAsync(i, requests);
    if (future.wait_for(std::chrono::seconds(10)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "no outcome";
      return {};
    }
    return future.get();
  }
  std::future<GroupGate::Result> SubmitAsync(
      int i, const std::vector<std::vector<std::string>>& requests) {
    std::string records;
    for (const auto& words : requests) records += EncodeRequest(words);
    auto outcome = std::make_shared<std::promise<GroupGate::Result>>();
    auto future = outcome->get_future();
    if (!nodes_[i]->Submit(records, requests.size(),
                           [outcome](GroupGate::Result result) {
                             outcome->set_value(std::move(result));
                           })) {
      outcome->set_value({});
    }
    return future;
  }

  // What GET key answers on node i's own store, read there directly.
  std::string GetOn(int i, const std::string& key,
                    const char* command = "GET") {
    CommandExecutor reader(stores_[i]->plain);
    const std::string bytes = EncodeRequest({command, key});
    RespArray request;
    size_t consumed = 0;
    if (request.Parse(bytes.data(), bytes.size(), &consumed) != 1) return "";
    return brindled::testing::ExecuteAuthenticated(reader, request);
  }

  // The rows of database 0 in node i's store, expired ones included.
  int RowsIn(int i) {
    ShardedStore& store = stores_[i]->services.store;
    int rows = 0;
    for (int shard = 0; shard < store.count(); ++shard) {
      StoreLease lease(store.shard(shard));
      rows += lease.store()->CountKeys(0);
    }
    return rows;
  }

  // Waits (bounded: a loaded machine under the sanitizers is slow) until
  // node i's store answers want to GET key.
  bool Reaches(int i, const std::string& key, const std::string& want,
               const char* command = "GET") {
    for (int tries = 0; tries < 1500; ++tries) {
      if (GetOn(i, key, command) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  brindled::testing::TempDir dir_{"brindled-group"};
  brindled::testing::LoopbackVoters voters_{kNodes, dir_.path()};
  // Each node's store; a node started again in the test's process gets a
  // fresh one, as a server started again has.
  std::unique_ptr<brindled::testing::NodeStore> stores_[kNodes];
  std::unique_ptr<GroupNode> nodes_[kNodes];
};

TEST_F(GroupNodeTest, LeaderDecidesOnceForEveryNode) {
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  const auto first = Submit(leader, {{"LOCK", "k", "a", "PX", "60000", "FENCE"},
                                     {"LOCK", "k", "b", "FENCE"},
                                     {"SET", "x", "1"}});
  ASSERT_EQ(first.outcome, GroupGate::Outcome::kApplied);
  EXPECT_EQ(first.replies,
            (std::vector<std::string>{":1\r\n", "$-1\r\n", "+OK\r\n"}));
  // A follower decides nothing.
  const int follower = (leader + 1) % kNodes;
  const auto refused = Submit(follower, {{"SET", "y", "1"}});
  EXPECT_EQ(refused.outcome, GroupGate::Outcome::kNotLeader);
  EXPECT_EQ(refused.leader, "client-" + std::to_string(leader + 1));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(Reaches(i, "k", "$1\r\na\r\n")) << i;
  }

  // The leader is lost; its successor decides from the same state.
  const int lost = leader;
  nodes_[lost]->Stop();
  nodes_[lost].reset();
  leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  ASSERT_NE(leader, lost);
  EXPECT_EQ(Submit(leader, {{"LOCK", "k", "b", "FENCE"}}).replies,
            std::vector<std::string>{"$-1\r\n"});
  const auto handover =
      Submit(leader, {{"UNLOCK", "k", "a"},
                      {"LOCK", "k", "b", "PX", "60000", "FENCE"},
                      {"INCR", "n"}});
  ASSERT_EQ(handover.outcome, GroupGate::Outcome::kApplied);
  EXPECT_EQ(handover.replies,
            (std::vector<std::string>{":1\r\n", ":2\r\n", ":1\r\n"}));

  // Started again from its log, the lost node catches up.
  stores_[lost] = std::make_unique<brindled::testing::NodeStore>();
  ASSERT_TRUE(StartNode(lost));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(Reaches(i, "k", "$1\r\nb\r\n")) << i;
    EXPECT_TRUE(Reaches(i, "n", "$1\r\n1\r\n")) << i;
  }
}

// The leader proposes sweeps: a row expired at the group's time goes from
// every node's store, and a live one stays.
TEST_F(GroupNodeTest, SweepsTakeExpiredRowsFromEveryNode) {
  const int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  ASSERT_EQ(
      Submit(leader, {{"SET", "z", "live"}, {"SET", "a", "gone", "PX", "30"}})
          .outcome,
      GroupGate::Outcome::kApplied);
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(Reaches(i, "z", "$4\r\nlive\r\n")) << i;
    bool swept = false;
    for (int tries = 0; tries < 250 && !swept; ++tries) {
      swept = RowsIn(i) == 1;
      if (!swept) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(swept) << i;
  }
}

// Many submissions at once share entries, each answered with its own
// replies in the order the group decided them.
TEST_F(GroupNodeTest, SubmissionsShareEntries) {
  const int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  std::vector<std::future<GroupGate::Result>> outcomes;
  constexpr int kSubmissions = 60;
  for (int s = 0; s < kSubmissions; ++s) {
    outcomes.push_back(
        SubmitAsync(leader, {{"INCR", "n"}, {"APPEND", "log", "x"}}));
  }
  std::vector<bool> seen(kSubmissions + 1, false);
  for (auto& future : outcomes) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    const GroupGate::Result result = future.get();
    ASSERT_EQ(result.outcome, GroupGate::Outcome::kApplied);
    ASSERT_EQ(result.replies.size(), 2u);
    // INCR and APPEND of one submission ran next to each other.
    EXPECT_EQ(result.replies[0], result.replies[1]);
    const int n = std::stoi(result.replies[0].substr(1));
    ASSERT_GE(n, 1);
    ASSERT_LE(n, kSubmissions);
    EXPECT_FALSE(seen[n]) << n;
    seen[n] = true;
  }
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(Reaches(i, "n", "$2\r\n60\r\n")) << i;
  }
}

// A node that was away while the others snapshotted past it is sent the
// leader's image; every node started again reads its own snapshot and the
// log after it. Rows, lock tokens and the group's clock come through.
TEST_F(GroupNodeTest, SnapshotsBringBackANodeLeftBehind) {
  const int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  const int away = (leader + 1) % kNodes;
  nodes_[away]->Stop();
  nodes_[away].reset();
  constexpr int kRounds = 120;
  for (int n = 1; n <= kRounds; ++n) {
    const std::string i = std::to_string(n);
    const auto result =
        Submit(leader, {{"INCR", "n"},
                        {"SET", "k:" + i, i},
                        {"LOCK", "l:" + i, "a", "PX", "600000", "FENCE"}});
    ASSERT_EQ(result.outcome, GroupGate::Outcome::kApplied) << n;
    ASSERT_EQ(result.replies[2], ":" + i + "\r\n") << n;
  }
  stores_[away] = std::make_unique<brindled::testing::NodeStore>();
  ASSERT_TRUE(StartNode(away));
  const std::string last = std::to_string(kRounds);
  EXPECT_TRUE(Reaches(away, "n", "$3\r\n" + last + "\r\n"));
  EXPECT_TRUE(Reaches(away, "k:7", "$1\r\n7\r\n"));
  // It was sent the leader's image: its log begins after the entries.
  bool imageKept = false;
  for (const auto& file :
       std::filesystem::directory_iterator(voters_.Options(away).directory)) {
    if (file.path().filename().string().rfind("snapshot-", 0) == 0) {
      imageKept = true;
    }
  }
  EXPECT_TRUE(imageKept);
  // The grant's token came with the image (LOCKINFO: owner, token, ...).
  EXPECT_EQ(GetOn(away, "l:7", "LOCKINFO").substr(0, 16),
            "*4\r\n$1\r\na\r\n:7\r\n:");

  // Every node from its own directory: snapshot, then the log behind it.
  for (auto& node : nodes_) {
    node->Stop();
    node.reset();
  }
  for (int i = 0; i < kNodes; ++i) {
    stores_[i] = std::make_unique<brindled::testing::NodeStore>();
    ASSERT_TRUE(StartNode(i));
  }
  const int next = WaitForLeader();
  ASSERT_GE(next, 0);
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(Reaches(i, "n", "$3\r\n" + last + "\r\n")) << i;
  }
  // Held locks stay held, and the next grant goes on from the last token.
  const auto after = Submit(
      next, {{"LOCK", "l:1", "b", "FENCE"}, {"LOCK", "fresh", "b", "FENCE"}});
  ASSERT_EQ(after.outcome, GroupGate::Outcome::kApplied);
  EXPECT_EQ(after.replies,
            (std::vector<std::string>{
                "$-1\r\n", ":" + std::to_string(kRounds + 1) + "\r\n"}));
}

}  // namespace
}  // namespace brindled
