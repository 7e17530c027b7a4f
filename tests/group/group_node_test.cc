// Three GroupNodes on loopback, each with a store of its own: lock
// requests submitted to the leader are decided once, by the apply on every
// node, and answered with the replies of the leader's own apply; a
// follower refuses; a lost leader's successor decides from the same state;
// the lost node, started again, catches up to it.
#include "group/group_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_executor.h"
#include "resp/resp_value.h"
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
    for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(StartNode(i));
  }
  void TearDown() override {
    for (auto& node : nodes_) {
      if (node) node->Stop();
    }
  }

  bool StartNode(int i) {
    nodes_[i] = std::make_unique<GroupNode>(stores_[i].plain);
    GroupNode::Options options;
    options.raft = voters_.Options(i);
    for (int n = 0; n < kNodes; ++n) {
      options.clientAddresses[static_cast<raft_id>(n + 1)] =
          "client-" + std::to_string(n + 1);
    }
    // Small entries, so that many submissions need several in flight.
    options.entryRequests = 8;
    options.entriesInFlight = 2;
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
  std::string GetOn(int i, const std::string& key) {
    CommandExecutor reader(stores_[i].plain);
    const std::string bytes = EncodeRequest({"GET", key});
    RespArray request;
    size_t consumed = 0;
    if (request.Parse(bytes.data(), bytes.size(), &consumed) != 1) return "";
    return brindled::testing::ExecuteAuthenticated(reader, request);
  }

  // Waits (bounded) until node i's store answers want to GET key.
  bool Reaches(int i, const std::string& key, const std::string& want) {
    for (int tries = 0; tries < 500; ++tries) {
      if (GetOn(i, key) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  brindled::testing::TempDir dir_{"brindled-group"};
  brindled::testing::LoopbackVoters voters_{kNodes, dir_.path()};
  brindled::testing::NodeStore stores_[kNodes];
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
  ASSERT_TRUE(StartNode(lost));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(Reaches(i, "k", "$1\r\nb\r\n")) << i;
    EXPECT_TRUE(Reaches(i, "n", "$1\r\n1\r\n")) << i;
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

}  // namespace
}  // namespace brindled
