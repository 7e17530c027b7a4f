// The history of lock requests that clients sent to a replicated group, and
// the checks run over it afterwards: no two owners held a key's lock at
// once where the history shows it was certainly held, fencing tokens grow,
// and every acknowledged write is on every node.
#ifndef BRINDLED_TESTS_FAULTS_LOCK_HISTORY_H_
#define BRINDLED_TESTS_FAULTS_LOCK_HISTORY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brindled::testing {

enum class LockKind { kLock, kUnlock };

// One request as a client saw it. Times are microseconds of the steady
// clock; reply is the RESP bytes, empty when none came in time or the
// connection closed.
struct LockEvent {
  int client = 0;  // the thread that sent it
  std::string owner;
  std::string key;
  LockKind kind = LockKind::kLock;
  int64_t sentUs = 0;
  int64_t repliedUs = 0;
  std::string reply;
  int64_t ttlMs = 0;  // LOCK's PX
  int node = -1;      // where it was sent
};

enum class LockOutcome {
  kGranted,   // LOCK: ":token"
  kRefused,   // LOCK: "$-1", held by another
  kReleased,  // UNLOCK: ":1"
  kNotHeld,   // UNLOCK: ":0"
  kNoEffect,  // -READONLY or -TRYAGAIN: nothing was changed
  kUnknown,   // leader changed, no reply, connection lost
  kUnexpected,
};

// The outcome of e; *token is set for a grant.
LockOutcome Classify(const LockEvent& e, int64_t* token);

// The lock checks over a whole history, in any order. Returns one line per
// fault found; empty when none.
//
// A grant with token t, sent at s and answered at r, is certainly held over
// [r, end]: its time began no earlier than s (or than the owner's earlier
// unanswered LOCKs on the key, which may be the one the grant reports), and
// it ends no later than the send of the owner's next UNLOCK that released
// it or whose answer is unknown (an unknown UNLOCK may take effect at any
// time after its send). Another owner's grant whose whole window lies
// inside that interval, or the owner's own UNLOCK answered ":0" inside it,
// is a fault. Tokens: a grant answered before another owner's grant was
// sent has the smaller token.
std::vector<std::string> CheckLockHistory(
    const std::vector<LockEvent>& history);

// acked: key -> value of every write answered +OK. byNode: per node, key ->
// the GET reply read there after the group healed. One line per write a
// node misses or holds differently.
std::vector<std::string> CheckAckedWrites(
    const std::map<std::string, std::string>& acked,
    const std::vector<std::map<std::string, std::string>>& byNode);

// The history as tab-separated lines, for a failure's record.
std::string FormatHistory(const std::vector<LockEvent>& history);

// Slack for the server's clock read in whole milliseconds and the steady
// clock against the one the server measures lock time with.
inline constexpr int64_t kClockSlackUs = 2000;

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_FAULTS_LOCK_HISTORY_H_
