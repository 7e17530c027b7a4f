// The real server with respback.log deleted, or moved away with another
// file put in its place, between two batches of writes: the periodic sync
// says so and takes a snapshot, so a SIGKILL and a restart bring back every
// acknowledged write, from before the loss and after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/durability/restart_fixture.h"
#include "tests/support/temp_dir.h"

namespace durability_test {
namespace {

using brindled::testing::WriteFile;

constexpr int kKeysPerBatch = 2000;

std::string Key(int i) { return Cat("k", std::to_string(i)); }
std::string Value(int i) { return Cat("v", std::to_string(i)); }

struct LostLogCase {
  const char* name;
  void (*lose)(const std::filesystem::path& backlog);
  // How the console line names what happened.
  const char* what;
};

void PrintTo(const LostLogCase& c, std::ostream* out) { *out << c.name; }

const LostLogCase kCases[] = {
    {"Deleted",
     [](const std::filesystem::path& backlog) {
       ASSERT_TRUE(std::filesystem::remove(backlog / "respback.log"));
     },
     "was deleted"},
    {"Replaced",
     [](const std::filesystem::path& backlog) {
       std::filesystem::rename(backlog / "respback.log",
                               backlog / "respback.away");
       ASSERT_TRUE(WriteFile(backlog / "respback.log", "not a command log\n"));
     },
     "was replaced by another file"},
};

class LostLogRestartTest : public RestartTest,
                           public ::testing::WithParamInterface<LostLogCase> {
 protected:
  // Sets keys first to first + count - 1; every reply must be +OK.
  void SetKeys(Client& client, int first, int count) {
    std::vector<std::vector<std::string>> batch;
    for (int i = first; i < first + count; ++i) {
      batch.push_back({"SET", Key(i), Value(i)});
    }
    const std::vector<std::string> replies = client.Pipeline(batch);
    ASSERT_EQ(std::count(replies.begin(), replies.end(), "+OK"), count);
  }
  // Waits (bounded) until brindled.log ends the snapshot begun after the
  // line.
  bool WaitForSnapshotAfter(const std::string& line) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string log = FileLog();
      const size_t said = log.find(line);
      if (said != std::string::npos &&
          log.find("Backup finished.\r\n", said) != std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_P(LostLogRestartTest, KillAfterTheLossLosesNoAcknowledgedWrite) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Client> client = Connect();
  ASSERT_NO_FATAL_FAILURE(SetKeys(*client, 0, kKeysPerBatch));
  ASSERT_NO_FATAL_FAILURE(GetParam().lose(server_->dir() / "backlog"));
  ASSERT_NO_FATAL_FAILURE(SetKeys(*client, kKeysPerBatch, kKeysPerBatch));

  const std::string line =
      Cat(Cat("Command log: respback.log ", GetParam().what),
          " while in use; taking a snapshot now, so that the writes it held "
          "are not lost.\r\n");
  ASSERT_TRUE(WaitForConsole(line)) << server_->Stdout();
  ASSERT_TRUE(WaitForSnapshotAfter(line)) << FileLog();
  client.reset();
  KillServer();

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const State state = Connect()->ReadState();
  EXPECT_EQ(state.size(), 2u * kKeysPerBatch);
  for (int i = 0; i < 2 * kKeysPerBatch; ++i) {
    const auto found = state.find({0, Key(i)});
    ASSERT_NE(found, state.end()) << i;
    EXPECT_EQ(found->second.value, Value(i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Losses, LostLogRestartTest,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace durability_test
