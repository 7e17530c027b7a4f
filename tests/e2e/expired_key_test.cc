// A key whose time has passed is absent to every command at once, whether
// or not the sweeper has removed its row yet: each script below sets a key
// to expire 50 ms later, waits past that with the sweeper off, and runs one
// command against it. DBSIZE alone still counts the row until it goes.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/data_script.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

const Expect kTtlOf100 = Expect::AnyOf({":99\r\n", ":100\r\n"});
constexpr char kNoKey[] = ":-2\r\n";

// A lock of owner a on k that expired, then the steps.
Script AfterExpiredLock(const char* name, std::vector<Step> steps) {
  std::vector<Step> all = {{{"LOCK", "k", "a", "PX", "50"}, kOk},
                           Step::Pause(120)};
  all.insert(all.end(), steps.begin(), steps.end());
  return {name, all};
}

const Script kExpiredKeyScripts[] = {
    AfterExpiredLock("LockByAnotherOwner",
                     {{{"LOCK", "k", "b"}, kOk}, {{"GET", "k"}, Bulk("b")}}),
    AfterExpiredLock(
        "LockByTheSameOwner",
        {{{"LOCK", "k", "a", "EX", "100"}, kOk}, {{"TTL", "k"}, kTtlOf100}}),
    AfterExpiredLock("SetNx", {{{"SET", "k", "w", "NX"}, kOk},
                               {{"GET", "k"}, Bulk("w")},
                               {{"TTL", "k"}, ":-1\r\n"}}),
    AfterExpiredLock("SetNxWithTime",
                     {{{"SET", "k", "w", "NX", "EX", "100"}, kOk},
                      {{"TTL", "k"}, kTtlOf100}}),
    AfterExpiredLock("Setnx",
                     {{{"SETNX", "k", "w"}, kOk}, {{"GET", "k"}, Bulk("w")}}),
    AfterExpiredLock("SetXx",
                     {{{"SET", "k", "w", "XX"}, kNil}, {{"GET", "k"}, kNil}}),
    AfterExpiredLock(
        "SetXxWithTime",
        {{{"SET", "k", "w", "EX", "100", "XX"}, kNil}, {{"GET", "k"}, kNil}}),
    AfterExpiredLock(
        "SetXxWithTimeDue",
        {{{"SET", "k", "w", "XX", "PX", "0"}, kNil}, {{"GET", "k"}, kNil}}),
    AfterExpiredLock("PlainSet",
                     {{{"SET", "k", "w"}, kOk}, {{"GET", "k"}, Bulk("w")}}),
    AfterExpiredLock("Expire",
                     {{{"EXPIRE", "k", "100"}, kZero}, {{"GET", "k"}, kNil}}),
    AfterExpiredLock(
        "Pexpire", {{{"PEXPIRE", "k", "100000"}, kZero}, {{"GET", "k"}, kNil}}),
    AfterExpiredLock("Expireat",
                     {{{"EXPIREAT", "k", Arg::SecondsFromNow(100)}, kZero},
                      {{"GET", "k"}, kNil}}),
    AfterExpiredLock("Pexpireat",
                     {{{"PEXPIREAT", "k", Arg::MsFromNow(100000)}, kZero},
                      {{"GET", "k"}, kNil}}),
    AfterExpiredLock("ExpireInThePast", {{{"EXPIRE", "k", "-1"}, kZero}}),
    AfterExpiredLock("Persist", {{{"PERSIST", "k"}, kZero},
                                 {{"GET", "k"}, kNil},
                                 {{"TTL", "k"}, kNoKey}}),
    AfterExpiredLock("Del", {{{"DEL", "k"}, kZero}, {{"GET", "k"}, kNil}}),
    AfterExpiredLock("Exists", {{{"EXISTS", "k"}, kZero}}),
    AfterExpiredLock(
        "ExistsAmongLiveKeys",
        {{{"SET", "j", "v"}, kOk}, {{"EXISTS", "k", "j", "k"}, kOne}}),
    AfterExpiredLock("Ttl", {{{"TTL", "k"}, kNoKey}}),
    AfterExpiredLock("Pttl", {{{"PTTL", "k"}, kNoKey}}),
    AfterExpiredLock("Get", {{{"GET", "k"}, kNil}}),
    AfterExpiredLock("Renewex", {{{"RENEWEX", "k", "100", "a"}, kZero},
                                 {{"LOCK", "k", "b"}, kOk}}),
    AfterExpiredLock("Renewpx", {{{"RENEWPX", "k", "100000", "a"}, kZero},
                                 {{"GET", "k"}, kNil}}),
    AfterExpiredLock("Unlock",
                     {{{"UNLOCK", "k", "a"}, kZero}, {{"GET", "k"}, kNil}}),
    AfterExpiredLock("Keys", {{{"KEYS", "0"}, "*0\r\n"}}),
    AfterExpiredLock(
        "KeysListsTheLiveKeys",
        {{{"SET", "j", "v"}, kOk}, {{"KEYS", "0"}, "*1\r\n$1\r\nj\r\n"}}),
    // DBSIZE counts rows, and the row stays until the sweeper or a command
    // that meets it removes it.
    AfterExpiredLock(
        "DbsizeCountsTheRowUntilItGoes",
        {{{"DBSIZE"}, kOne}, {{"EXISTS", "k"}, kZero}, {{"DBSIZE"}, kZero}}),
    // A key set with a time, not a lock, is the same.
    {"ExpiredValueKey",
     {{{"SET", "k", "v", "PX", "50"}, kOk},
      Step::Pause(120),
      {{"SET", "k", "w", "XX"}, kNil},
      {{"EXPIRE", "k", "100"}, kZero},
      {{"PERSIST", "k"}, kZero},
      {{"SET", "k", "w", "NX"}, kOk},
      {{"GET", "k"}, Bulk("w")}}},
};

INSTANTIATE_TEST_SUITE_P(ExpiredKey, DataScriptTest,
                         ::testing::ValuesIn(kExpiredKeyScripts), CaseName());

class ExpiredLocksTest : public ServerTest {};

// Many locks that expired together are free at once, with the default
// sweeper: none waits for its row to be swept.
TEST_F(ExpiredLocksTest, ManyExpiredLocksAreRetakenAtOnce) {
  constexpr int kLocks = 300;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  auto lockAll = [&](const char* owner, const char* ms) {
    std::string batch;
    for (int i = 0; i < kLocks; ++i) {
      batch +=
          EncodeRequest({"LOCK", "lock" + std::to_string(i), owner, "PX", ms});
    }
    return client.Send(batch);
  };
  ASSERT_TRUE(lockAll("a", "200"));
  for (int i = 0; i < kLocks; ++i) ASSERT_EQ(ReadReply(client), kOk) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ASSERT_TRUE(lockAll("b", "60000"));
  int taken = 0;
  for (int i = 0; i < kLocks; ++i) {
    if (ReadReply(client) == kOk) ++taken;
  }
  EXPECT_EQ(taken, kLocks);
  EXPECT_TRUE(Replies(client, EncodeRequest({"GET", "lock299"}), Bulk("b")));
}

}  // namespace
}  // namespace brindled::testing
