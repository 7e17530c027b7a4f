// Two nodes apply the same entries, one of them much later by the wall
// clock: every reply and every row comes out the same, because each entry
// is judged at its stamp, not at the moment a node applies it.
#include "group/entry_applier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "group/entry_codec.h"
#include "resp/resp_value.h"
#include "tests/group/group_fixture.h"
#include "tests/support/resp_request.h"

namespace brindled {
namespace {

using brindled::testing::EncodeRequest;

using Node = brindled::testing::NodeStore;

std::string Entry(uint64_t stamp,
                  const std::vector<std::vector<std::string>>& requests) {
  std::string records;
  for (const auto& words : requests) records += EncodeRequest(words);
  return EncodeEntry(stamp, records);
}

TEST(EntryApplierTest, EveryNodeDecidesAlikeWheneverItApplies) {
  const uint64_t start = static_cast<uint64_t>(NowMs());
  const std::vector<std::string> entries = {
      Entry(start, {{"LOCK", "k", "a", "PX", "100", "FENCE"},
                    {"SET", "x", "1", "PX", "50"},
                    {"SELECT", "3"},
                    {"SET", "y", "db3"}}),
      // 60 ms on: x has expired, the lock has not.
      Entry(start + 60, {{"SELECT", "0"},
                         {"GET", "x"},
                         {"LOCK", "k", "b", "FENCE"},
                         {"PTTL", "k"}}),
      // 101 ms on: the lock's last millisecond has passed.
      Entry(start + 101, {{"LOCK", "k", "b", "PX", "1000", "FENCE"},
                          {"LOCKINFO", "k"},
                          {"INCR", "n"}}),
  };
  Node early;
  Node late;
  std::vector<std::string> earlyReplies;
  for (const std::string& entry : entries) {
    ASSERT_EQ(early.applier->Apply(entry, &earlyReplies), 1);
  }
  // Long past every time in the entries by the wall clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::vector<std::string> lateReplies;
  for (const std::string& entry : entries) {
    ASSERT_EQ(late.applier->Apply(entry, &lateReplies), 1);
  }
  EXPECT_EQ(earlyReplies, lateReplies);
  ASSERT_EQ(earlyReplies.size(), 11u);
  EXPECT_EQ(earlyReplies[0], ":1\r\n");
  EXPECT_EQ(earlyReplies[5], "$-1\r\n") << "x expired 50 ms on";
  EXPECT_EQ(earlyReplies[6], "$-1\r\n") << "the lock is held 60 ms on";
  EXPECT_EQ(earlyReplies[7], ":40\r\n");
  EXPECT_EQ(earlyReplies[8], ":2\r\n") << "taken over 101 ms on";
  EXPECT_EQ(earlyReplies[9], "*4\r\n$1\r\nb\r\n:2\r\n:1000\r\n:0\r\n");
  EXPECT_EQ(earlyReplies[10], ":1\r\n");
  // The moment is the entry's only while it applies.
  EXPECT_GE(NowMs(), static_cast<int64_t>(start) + 250);
}

TEST(EntryApplierTest, RefusesWhatIsNotAnEntryOfRequests) {
  Node node;
  std::vector<std::string> replies;
  EXPECT_EQ(node.applier->Apply("not an entry", &replies), 0);
  EXPECT_EQ(
      node.applier->Apply(EncodeEntry(0, EncodeRequest({"PING"})), &replies), 0)
      << "a stamp of 0 is no moment";
  // A request, then bytes that are none: the request before ran.
  EXPECT_EQ(node.applier->Apply(
                EncodeEntry(static_cast<uint64_t>(NowMs()),
                            EncodeRequest({"SET", "k", "v"}) + ":1\r\n"),
                &replies),
            0);
  EXPECT_EQ(replies, std::vector<std::string>{"+OK\r\n"});
}

}  // namespace
}  // namespace brindled
