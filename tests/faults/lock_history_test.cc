// The checker on histories made by hand: what it must pass, and every kind
// of fault it must flag.
#include "tests/faults/lock_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindled::testing {
namespace {

// Times in milliseconds for reading; the history holds microseconds.
LockEvent Lock(const std::string& owner, double sentMs, double repliedMs,
               const std::string& reply, const std::string& key = "k") {
  LockEvent e;
  e.owner = owner;
  e.client = owner[0];
  e.key = key;
  e.kind = LockKind::kLock;
  e.sentUs = static_cast<int64_t>(sentMs * 1000);
  e.repliedUs = static_cast<int64_t>(repliedMs * 1000);
  e.reply = reply;
  // With this ttl a grant sent at 0 is certainly held until 298 ms, 2 ms less for kClockSlackUs;
  // many cases place their times around that limit.
  e.ttlMs = 300;
  return e;
}

LockEvent Unlock(const std::string& owner, double sentMs, double repliedMs,
                 const std::string& reply, const std::string& key = "k") {
  // The ttl taken over from Lock has no effect here, as the checks read ttlMs from grants alone.
  LockEvent e = Lock(owner, sentMs, repliedMs, reply, key);
  e.kind = LockKind::kUnlock;
  return e;
}

struct Case {
  const char* name;
  std::vector<LockEvent> history;
  // Each fault line's beginning, in the order the checker reports them.
  std::vector<std::string> faults;
};

// b answered at 299 may have come after a's hold, b answered at 297 cannot. In the retry cases a's
// unanswered LOCK at 0 may have started the hold, so the grant sent at 250 is again certain only
// until 298 and b's at 299 passes; without that LOCK the hold runs to 548 and the same b is a
// fault. An unanswered UNLOCK sent at 0, ahead of a grant answered at 2, leaves that grant no
// certain time.
const Case kCases[] = {
    {"one after another",
     {Lock("a", 0, 1, ":1\r\n"), Unlock("a", 5, 6, ":1\r\n"),
      Lock("b", 6, 7, ":2\r\n"), Unlock("b", 8, 9, ":1\r\n")},
     {}},
    {"refused while held",
     {Lock("a", 0, 1, ":1\r\n"), Lock("b", 2, 3, "$-1\r\n"),
      Unlock("a", 5, 6, ":1\r\n")},
     {}},
    {"granted to a second owner while certainly held",
     {Lock("a", 0, 1, ":1\r\n"), Lock("b", 2, 3, ":2\r\n")},
     {"two holders: LOCK k a"}},
    {"a second grant reaching past the time",
     {Lock("a", 0, 1, ":1\r\n"), Lock("b", 200, 299, ":2\r\n")},
     {}},
    {"a second grant just inside the time",
     {Lock("a", 0, 1, ":1\r\n"), Lock("b", 200, 297, ":2\r\n")},
     {"two holders"}},
    {"a second grant after the time",
     {Lock("a", 0, 1, ":1\r\n"), Lock("b", 301, 302, ":2\r\n")},
     {}},
    {"the release ends the hold at its send",
     {Lock("a", 0, 1, ":1\r\n"), Unlock("a", 10, 20, ":1\r\n"),
      Lock("b", 9, 12, ":2\r\n")},
     {}},
    {"a grant before the release",
     {Lock("a", 0, 1, ":1\r\n"), Lock("b", 5, 8, ":2\r\n"),
      Unlock("a", 10, 20, ":1\r\n")},
     {"two holders"}},
    {"an unanswered release ends the hold at its send",
     {Lock("a", 0, 1, ":1\r\n"), Unlock("a", 4, 1504, ""),
      Lock("b", 5, 6, ":2\r\n")},
     {}},
    {"a release whose leader changed ends the hold at its send",
     {Lock("a", 0, 1, ":1\r\n"),
      Unlock("a", 4, 30,
             "-ERR the group's leader changed before it answered; the "
             "request may or may not have taken effect\r\n"),
      Lock("b", 5, 6, ":2\r\n")},
     {}},
    {"an unanswered release sent before the grant may land inside it",
     {Unlock("a", 0, 1500, ""), Lock("a", 1, 2, ":1\r\n"),
      Lock("b", 3, 4, ":2\r\n")},
     {}},
    {"an earlier unanswered LOCK of the owner starts the time",
     {Lock("a", 0, 1500, ""), Lock("a", 250, 251, ":1\r\n"),
      Lock("b", 299, 300, ":2\r\n")},
     {}},
    {"an earlier unanswered LOCK still leaves a certain time",
     {Lock("a", 0, 1500, ""), Lock("a", 250, 251, ":1\r\n"),
      Lock("b", 260, 270, ":2\r\n")},
     {"two holders"}},
    {"without it the retried grant holds from its own send",
     {Lock("a", 250, 251, ":1\r\n"), Lock("b", 299, 300, ":2\r\n")},
     {"two holders"}},
    {"the owner's lock gone while certainly held",
     {Lock("a", 0, 1, ":1\r\n"), Unlock("a", 5, 6, ":0\r\n")},
     {"lock lost: LOCK k a"}},
    {"the owner's lock gone after its time",
     {Lock("a", 0, 1, ":1\r\n"), Unlock("a", 299, 310, ":0\r\n")},
     {}},
    {"other keys do not meet",
     {Lock("a", 0, 1, ":1\r\n", "k1"), Lock("b", 2, 3, ":2\r\n", "k2")},
     {}},
    {"answers that changed nothing",
     {Lock("a", 0, 1, ":1\r\n"), Lock("b", 2, 3, "-READONLY 10.1.2.3:6379\r\n"),
      Lock("b", 4, 5,
           "-TRYAGAIN the group has no leader; nothing was changed\r\n"),
      Lock("b", 6, 1506, "")},
     {}},
    {"a smaller token after an answered grant",
     {Lock("a", 0, 1, ":5\r\n"), Unlock("a", 2, 3, ":1\r\n"),
      Lock("b", 4, 5, ":3\r\n")},
     {"token did not grow: LOCK k a"}},
    {"the same token again",
     {Lock("a", 0, 1, ":5\r\n"), Unlock("a", 2, 3, ":1\r\n"),
      Lock("b", 4, 5, ":5\r\n")},
     {"token did not grow"}},
    {"the largest earlier token counts, not the last",
     {Lock("a", 0, 1, ":9\r\n"), Unlock("a", 2, 3, ":1\r\n"),
      Lock("c", 4, 5, ":7\r\n", "k"), Unlock("c", 6, 7, ":1\r\n"),
      Lock("b", 400, 401, ":8\r\n")},
     {"token did not grow: LOCK k a", "token did not grow: LOCK k a"}},
    {"overlapping windows say nothing of order",
     {Lock("a", 0, 10, ":5\r\n"), Lock("b", 2, 400, "$-1\r\n"),
      Unlock("a", 11, 12, ":1\r\n"), Lock("b", 5, 20, ":4\r\n")},
     {}},
    {"an answer no lock request has",
     {Lock("a", 0, 1, "-ERR syntax error\r\n"), Unlock("a", 2, 3, "+OK\r\n")},
     {"unexpected reply: LOCK k a", "unexpected reply: UNLOCK k a"}},
};

// The token cases rest on answer order. With a's 9, c's 7 and b's 8, both c and b are compared
// with a's 9, which gives two faults that begin alike. In the overlapping case a's 5 is answered
// at 10, after b's LOCK was sent at 5, so b's smaller 4 proves nothing; b's answer at 20 also lies
// past a's release, sent at 11.
TEST(LockHistoryTest, FlagsWhatTheHistoryProves) {
  for (const Case& c : kCases) {
    const std::vector<std::string> faults = CheckLockHistory(c.history);
    // The counts must agree before the loop below indexes c.faults, so a mismatch ends the test
    // here. The lambda lists the faults only when the assertion fails.
    ASSERT_EQ(faults.size(), c.faults.size()) << c.name << ": " << [&] {
      std::string all;
      for (const std::string& f : faults) all += "\n  " + f;
      return all;
    }();
    for (size_t i = 0; i < faults.size(); ++i) {
      // rfind from position 0 can match only at the start, which makes this a prefix test and
      // leaves the times in the line open.
      EXPECT_EQ(faults[i].rfind(c.faults[i], 0), 0u)
          << c.name << ": " << faults[i];
    }
  }
}

// The same bytes mean different things by kind: "$-1" refuses a LOCK but is unexpected for an
// UNLOCK, and ":0" is a proper answer only to an UNLOCK.
TEST(LockHistoryTest, ClassifiesReplies) {
  const struct {
    LockEvent event;
    LockOutcome outcome;
    int64_t token;
  } cases[] = {
      {Lock("a", 0, 1, ":42\r\n"), LockOutcome::kGranted, 42},
      {Lock("a", 0, 1, ":0\r\n"), LockOutcome::kUnexpected, 0},
      {Lock("a", 0, 1, ":4x\r\n"), LockOutcome::kUnexpected, 0},
      {Lock("a", 0, 1, "+OK\r\n"), LockOutcome::kUnexpected, 0},
      {Lock("a", 0, 1, "$-1\r\n"), LockOutcome::kRefused, 0},
      {Lock("a", 0, 1, ""), LockOutcome::kUnknown, 0},
      {Unlock("a", 0, 1, ":1\r\n"), LockOutcome::kReleased, 0},
      {Unlock("a", 0, 1, ":0\r\n"), LockOutcome::kNotHeld, 0},
      {Unlock("a", 0, 1, "-READONLY 10.0.0.2:6379\r\n"), LockOutcome::kNoEffect,
       0},
      {Unlock("a", 0, 1, "$-1\r\n"), LockOutcome::kUnexpected, 0},
  };
  for (const auto& c : cases) {
    // Starting from 0 lets the second check show that Classify leaves the token alone unless the
    // lock was granted.
    int64_t token = 0;
    EXPECT_EQ(Classify(c.event, &token), c.outcome) << c.event.reply;
    EXPECT_EQ(token, c.token) << c.event.reply;
  }
}

TEST(LockHistoryTest, FindsAcknowledgedWritesMissing) {
  const std::map<std::string, std::string> acked = {{"w:1", "w:1"},
                                                    {"w:2", "w:2"}};
  // The extra key on the second node was not an acknowledged write, so it must not be reported.
  EXPECT_TRUE(CheckAckedWrites(
                  acked, {{{"w:1", "$3\r\nw:1\r\n"}, {"w:2", "$3\r\nw:2\r\n"}},
                          {{"w:1", "$3\r\nw:1\r\n"},
                           {"w:2", "$3\r\nw:2\r\n"},
                           {"other", "$1\r\nx\r\n"}}})
                  .empty());
  // Of four pairs of node and key, three are faults: node 0 answers w:2 with nil, and node 1 has
  // another value for w:1 and no reply for w:2.
  const std::vector<std::string> faults =
      CheckAckedWrites(acked, {{{"w:1", "$3\r\nw:1\r\n"}, {"w:2", "$-1\r\n"}},
                               {{"w:1", "$3\r\nw:9\r\n"}}});
  ASSERT_EQ(faults.size(), 3u);
  // Faults come node by node and in key order within a node, which the fixed indexes rely on. The
  // reply is inserted raw, line end included.
  EXPECT_EQ(faults[0],
            "acknowledged write lost: node 0 answers GET w:2 with $-1\r\n");
  EXPECT_EQ(
      faults[1].rfind("acknowledged write lost: node 1 answers GET w:1", 0),
      0u);
  EXPECT_EQ(faults[2],
            "acknowledged write lost: node 1 answers GET w:2 with (not read)");
}

}  // namespace
}  // namespace brindled::testing
