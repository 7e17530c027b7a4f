// The replay of the command log judges rows as they were when each record
// was made: a record of a write that met a live row applies to that row even
// if its time has passed since, and NX and LOCK take a row that had expired.
// The rows stand for a snapshot's, whose times passed before the restart.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

constexpr int64_t kMinute = 60000;

struct ReplayCase {
  const char* name;
  // The row of k before the replay, with an expiry that has passed.
  std::optional<std::string> expiredValue;
  // The records, in order; kLater in an expiry record stands for a minute
  // from now, kEarlier for a second ago.
  std::vector<Words> records;
  std::string get;  // GET k after the replay
  bool expires;     // k has an expiry in the future
};

constexpr const char* kLater = "later";
constexpr const char* kEarlier = "earlier";

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class ReplayExpiryTest : public ExecutorTest,
                         public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayExpiryTest, AppliesEachRecordAsItWasMade) {
  const ReplayCase& c = GetParam();
  const int64_t now = NowMs();
  if (c.expiredValue) PutRow(0, "k", *c.expiredValue, now - 1000);
  std::vector<Record> records;
  for (Words words : c.records) {
    for (auto& word : words) {
      if (word == kLater) word = std::to_string(now + kMinute);
      if (word == kEarlier) word = std::to_string(now - 1000);
    }
    records.push_back({0, Encoded(words)});
  }
  Replay(records);
  EXPECT_EQ(Run({"GET", "k"}), c.get);
  const std::optional<int64_t> pttl = IntegerReply(Run({"PTTL", "k"}));
  if (c.get == "$-1\r\n") return;
  ASSERT_TRUE(pttl.has_value());
  if (c.expires) {
    EXPECT_GT(*pttl, kMinute - 10000);
    EXPECT_LE(*pttl, kMinute);
  } else {
    EXPECT_EQ(*pttl, -1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, ReplayExpiryTest,
    ::testing::Values(
        // SET with a short time, then EXPIRE made it longer while it lived.
        ReplayCase{"ShortTimeThenLonger",
                   std::nullopt,
                   {{"SET", "k", "v", "PX", "50"},
                    {"PEXPIREAT", "k", kEarlier},
                    {"PEXPIREAT", "k", kLater}},
                   "$1\r\nv\r\n",
                   true},
        ReplayCase{"ExpireOfARowExpiredSince",
                   "v",
                   {{"PEXPIREAT", "k", kLater}},
                   "$1\r\nv\r\n",
                   true},
        ReplayCase{"PersistOfARowExpiredSince",
                   "v",
                   {{"PERSIST", "k"}},
                   "$1\r\nv\r\n",
                   false},
        ReplayCase{"XxOnARowExpiredSince",
                   "old",
                   {{"SET", "k", "new", "XX"}},
                   "$3\r\nnew\r\n",
                   false},
        ReplayCase{"RenewOfALockExpiredSince",
                   "a",
                   {{"RENEWPX", "k", "60000", "a"}, {"PEXPIREAT", "k", kLater}},
                   "$1\r\na\r\n",
                   true},
        ReplayCase{
            "LockOfALockExpiredThen",
            "a",
            {{"LOCK", "k", "b", "PX", "60000"}, {"PEXPIREAT", "k", kLater}},
            "$1\r\nb\r\n",
            true},
        ReplayCase{"NxOnARowExpiredThen",
                   "old",
                   {{"SET", "k", "new", "NX"}},
                   "$3\r\nnew\r\n",
                   false},
        ReplayCase{"UnlockOfALockExpiredSince",
                   "a",
                   {{"UNLOCK", "k", "a"}},
                   "$-1\r\n",
                   false},
        ReplayCase{
            "DelOfARowExpiredSince", "v", {{"DEL", "k"}}, "$-1\r\n", false},
        // What an older build logged replays as that build applied it.
        ReplayCase{"TimeWithTrailingText",
                   std::nullopt,
                   {{"SET", "k", "v", "EX", "60s"}, {"PEXPIREAT", "k", kLater}},
                   "$1\r\nv\r\n",
                   true},
        // An older build took this time as due at once: it removed the key
        // and logged when.
        ReplayCase{"TimeBeyond64Bits",
                   "old",
                   {{"SET", "k", "v", "EX", "9223372036854775807"},
                    {"PEXPIREAT", "k", kEarlier}},
                   "$-1\r\n",
                   false}),
    [](const auto& test) { return std::string(test.param.name); });

// A key holding a zero byte, which an older build logged, replays cut at
// that byte, as that build stored it.
TEST_F(ExecutorTest, ReplayCutsAnOldKeyAtItsZeroByte) {
  Replay({{0, Encoded({"SET", std::string("a\0b", 3), "v"})}});
  EXPECT_EQ(Run({"GET", "a"}), "$1\r\nv\r\n");
}

}  // namespace
}  // namespace commands_test
