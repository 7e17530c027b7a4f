// SIGKILL at several points of a snapshot of a large database: the next
// start has all the data, whichever file the crash left in which state.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/durability/restart_fixture.h"

namespace durability_test {
namespace {

#ifdef BRINDLED_DURABILITY_SANITIZED
constexpr int kKeys = 40000;
#else
constexpr int kKeys = 200000;
#endif
constexpr int kDatabases = 4;

// Where the snapshot is when the server is killed: the first of these
// that the test sees (a fast snapshot may pass one before it looks).
enum class KillPoint {
  kOldLogInPlace,     // the log was switched to respback.old
  kCopyBeingWritten,  // backup.db.tmp exists
  kCopyHalfWritten,   // backup.db.tmp has half the size of the last one
  kAfterTheReport,    // the console said "Backup ok"
};

struct CrashCase {
  const char* name;
  KillPoint point;
};

class SnapshotCrashTest : public RestartTest,
                          public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Writes kKeys keys with 100-byte values, spread over the databases.
  void Fill(Client& client, const std::string& round) {
    for (int db = 0; db < kDatabases; ++db) {
      std::vector<std::vector<std::string>> batch = {
          {"SELECT", std::to_string(db)}};
      for (int i = db; i < kKeys; i += kDatabases) {
        std::string value = round + Cat(":", std::to_string(i));
        value.resize(100, '.');
        batch.push_back({"SET", Cat("key:", std::to_string(i)), value});
        if (batch.size() == 2000 || i + kDatabases >= kKeys) {
          for (const std::string& reply : client.Pipeline(batch)) {
            ASSERT_EQ(reply[0], '+') << reply;
          }
          batch.clear();
        }
      }
    }
  }

  bool Reached(KillPoint point, uintmax_t lastSize) {
    std::error_code error;
    switch (point) {
      case KillPoint::kOldLogInPlace:
        return std::filesystem::exists(Backlog("respback.old"), error);
      case KillPoint::kCopyBeingWritten:
        return std::filesystem::exists(Backlog("backup.db.tmp"), error);
      case KillPoint::kCopyHalfWritten: {
        const uintmax_t size =
            std::filesystem::file_size(Backlog("backup.db.tmp"), error);
        return !error && size >= lastSize / 2;
      }
      case KillPoint::kAfterTheReport:
        return false;
    }
    return false;
  }
};

TEST_P(SnapshotCrashTest, NextStartHasAllTheData) {
  options_.Set("RespLogMaxSize", "1048576").Set("LogFlushSize", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Client> client = Connect();
  ASSERT_NO_FATAL_FAILURE(Fill(*client, "first"));
  ASSERT_TRUE(server_->Console("backup"));
  ASSERT_TRUE(WaitForConsole("Backup ok, elapse "));
  const uintmax_t lastSize = std::filesystem::file_size(Backlog("backup.db"));
  // A second round over half the keys, in the log only.
  ASSERT_NO_FATAL_FAILURE(Fill(*client, "second"));
  EXPECT_EQ(client->Run({"SELECT", "5"}), "+OK");
  EXPECT_EQ(client->Run({"SET", "last", "1"}), "+OK");

  ASSERT_TRUE(server_->Console("backup"));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Reached(GetParam().point, lastSize) &&
         server_->Stdout().find("Backup ok", 0) ==
             server_->Stdout().rfind("Backup ok") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Which point the kill met, for the test report.
  RecordProperty("point_reached",
                 Reached(GetParam().point, lastSize) ? "yes" : "no");
  ASSERT_NO_FATAL_FAILURE(KillServer());

  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Client> after = Connect();
  for (int db = 0; db < kDatabases; ++db) {
    EXPECT_EQ(after->Run({"SELECT", std::to_string(db)}), "+OK");
    EXPECT_EQ(after->Run({"DBSIZE"}),
              Cat(":", std::to_string(kKeys / kDatabases)))
        << "db " << db;
  }
  // Every value is the second round's.
  size_t wrong = 0;
  for (int db = 0; db < kDatabases; ++db) {
    std::vector<std::vector<std::string>> reads = {
        {"SELECT", std::to_string(db)}};
    for (int i = db; i < kKeys; i += kDatabases) {
      reads.push_back({"GET", Cat("key:", std::to_string(i))});
    }
    const std::vector<std::string> replies = after->Pipeline(reads);
    for (size_t r = 1; r < replies.size(); ++r) {
      const int i = db + static_cast<int>(r - 1) * kDatabases;
      std::string value = Cat("second:", std::to_string(i));
      value.resize(100, '.');
      if (replies[r] != Cat("$", value) && ++wrong <= 5) {
        ADD_FAILURE() << "key:" << i << " in db " << db << " is "
                      << replies[r].substr(0, 40);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(after->Run({"SELECT", "5"}), "+OK");
  EXPECT_EQ(after->Run({"GET", "last"}), "$1");
}

INSTANTIATE_TEST_SUITE_P(
    Points, SnapshotCrashTest,
    ::testing::Values(CrashCase{"OldLogInPlace", KillPoint::kOldLogInPlace},
                      CrashCase{"CopyBeingWritten",
                                KillPoint::kCopyBeingWritten},
                      CrashCase{"CopyHalfWritten", KillPoint::kCopyHalfWritten},
                      CrashCase{"AfterTheReport", KillPoint::kAfterTheReport}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace durability_test
