// The writes of several keys and the keyspace commands come back after a
// restart as the clients saw them: replayed from the command log after
// SIGKILL, and from the snapshot after an orderly stop, on one shard and
// on sixteen.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/durability/restart_fixture.h"

namespace durability_test {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every write of several keys, from two connections in two databases,
// interleaved on the same keys so that the replay's order matters.
void WriteEveryCommand(Client& a, Client& b) {
  const std::string later = std::to_string(NowMs() + 3600000);
  const std::vector<std::vector<std::string>> first = {
      {"MSET", "a", "1", "b", "2", "c", "3", "d", "4", "e", "5"},
      {"SET", "t", "timed", "PXAT", later},
      {"MSETNX", "f", "6", "g", "7"},
      {"MSETNX", "a", "refused", "h", "refused"},
      {"DEL", "a", "nope", "b"},
      {"UNLINK", "c", "c"},
      {"RENAME", "t", "moved"},
      {"RENAMENX", "d", "e"},
      {"RENAMENX", "d", "renamed"},
      {"COPY", "moved", "copied"},
      {"COPY", "renamed", "elsewhere", "DB", "5"},
      {"SET", "short", "x", "PX", "1"},
  };
  for (const auto& words : first) {
    const std::string reply = a.Run(words);
    EXPECT_NE(reply[0], '-') << words[0] << " " << reply;
  }
  EXPECT_EQ(b.Run({"SELECT", "5"}), "+OK");
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(a.Run({"MSET", "e", Cat("a", n), "f", Cat("a", n)}), "+OK");
    EXPECT_EQ(b.Run({"MSET", "elsewhere", Cat("b", n), "x", Cat("b", n)}),
              "+OK");
    EXPECT_EQ(b.Run({"RENAME", "x", "y"}), "+OK");
    EXPECT_EQ(b.Run({"COPY", "y", "f", "DB", "0", "REPLACE"}), ":1");
    EXPECT_EQ(b.Run({"DEL", "y", "nothing"}), ":1");
  }
  EXPECT_EQ(a.Run({"MSETNX", "late", "1"}), ":1");
}

class MultiKeyRestartTest : public RestartTest,
                            public ::testing::WithParamInterface<int> {
 protected:
  MultiKeyRestartTest() { options_.Set("Shards", std::to_string(GetParam())); }
};

TEST_P(MultiKeyRestartTest, ReplayAfterKillGivesWhatClientsSaw) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Client> a = Connect();
  std::unique_ptr<Client> b = Connect();
  WriteEveryCommand(*a, *b);
  a.reset();
  b.reset();
  const State before = Connect()->ReadState();
  EXPECT_EQ(before.at({0, "f"}).value, "b19");
  EXPECT_EQ(before.at({0, "e"}).value, "a19");
  EXPECT_EQ(before.count({0, "a"}), 0u);
  EXPECT_EQ(before.count({0, "t"}), 0u);
  EXPECT_GT(before.at({0, "moved"}).pttl, 0);
  EXPECT_EQ(before.at({5, "elsewhere"}).value, "b19");
  // The records reach the file before the replies: a kill loses none.
  ASSERT_NO_FATAL_FAILURE(KillServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const State after = Connect()->ReadState();
  ExpectSameState(before, after);
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(after, Connect()->ReadState());
}

INSTANTIATE_TEST_SUITE_P(Shards, MultiKeyRestartTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Shards";
                         });

}  // namespace
}  // namespace durability_test
