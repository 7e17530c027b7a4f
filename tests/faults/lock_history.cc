/*
 * Judges a recorded run of lock requests and acknowledged writes, collecting each contradiction as
 * a line of text. Classify turns a raw reply into an outcome, which the lock checks work from.
 * CheckLockHistory splits the events by key and hands each group to CheckKey, which compares
 * grants using the hold ends from HoldEnd. The groups hold pointers into the caller's history, so
 * it must not change during the call. CheckAckedWrites and FormatHistory share no state with the
 * lock checks.
 */
#include "tests/faults/lock_history.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "tests/support/resp_request.h"

namespace brindled::testing {
namespace {

constexpr std::string_view kLeaderChanged = "-ERR the group's leader changed";

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// ":digits\r\n" to its number; false for anything else.
bool ReadInteger(const std::string& reply, int64_t* value) {
  // Four bytes is the shortest form, as in ":1\r\n". Testing the size first also keeps size() - 2
  // from wrapping around.
  if (reply.size() < 4 || reply[0] != ':' ||
      reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
    return false;
  }
  char* end = nullptr;
  const long long n = std::strtoll(reply.c_str() + 1, &end, 10);
  // The number must end right at the "\r": ":4x\r\n" stops at the x and is refused.
  if (end != reply.c_str() + reply.size() - 2) return false;
  *value = n;
  return true;
}

std::string Describe(const LockEvent& e) {
  std::string reply = e.reply.empty() ? "(none)" : e.reply;
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
    reply.pop_back();
  }
  return std::string(e.kind == LockKind::kLock ? "LOCK " : "UNLOCK ") + e.key +
         " " + e.owner + " (client " + std::to_string(e.client) + ", node " +
         std::to_string(e.node) + ") sent " + std::to_string(e.sentUs) +
         " replied " + std::to_string(e.repliedUs) + " -> " + reply;
}

struct Grant {
  const LockEvent* event;
  int64_t token;
};

// Where the owner's certain hold from grant g ends (microseconds).
int64_t HoldEnd(const Grant& g, const std::vector<const LockEvent*>& owned) {
  // The lock's time counts from the earliest moment it can have started. Sent at 0 with a ttl of
  // 300 ms, the hold is certain only up to 0 + 300000 - 2000 = 298000.
  int64_t start = g.event->sentUs;
  int64_t end = INT64_MAX;
  for (const LockEvent* e : owned) {
    int64_t token = 0;
    const LockOutcome outcome = Classify(*e, &token);
    const bool unknown =
        outcome == LockOutcome::kUnknown || outcome == LockOutcome::kUnexpected;
    if (e->kind == LockKind::kLock) {
      // An earlier LOCK of the owner with no answer may have made the hold
      // this grant reports, and started its time.
      if (unknown && e->sentUs < g.event->sentUs) {
        start = std::min(start, e->sentUs);
      }
      continue;
    }
    if (unknown) {
      // Such an UNLOCK may still take effect after a grant that was sent later, so it is not
      // skipped. Raising its send to the grant's reply empties the hold: sent at 0, with the grant
      // answered at 2000, it gives an end of 2000, and CheckKey passes over that grant.
      end = std::min(end, std::max(e->sentUs, g.event->repliedUs));
    } else if (outcome == LockOutcome::kReleased &&
               e->sentUs > g.event->repliedUs) {
      end = std::min(end, e->sentUs);
    }
  }
  return std::min(end, start + g.event->ttlMs * 1000 - kClockSlackUs);
}

void CheckKey(const std::vector<const LockEvent*>& events,
              std::vector<std::string>* faults) {
  std::vector<Grant> grants;
  std::map<std::string, std::vector<const LockEvent*>> byOwner;
  for (const LockEvent* e : events) {
    // Every event goes in, not just grants: HoldEnd needs the owner's unanswered LOCKs and its
    // UNLOCKs.
    byOwner[e->owner].push_back(e);
    int64_t token = 0;
    if (Classify(*e, &token) == LockOutcome::kGranted) {
      grants.push_back({e, token});
    }
  }
  std::sort(grants.begin(), grants.end(), [](const Grant& a, const Grant& b) {
    return a.event->sentUs < b.event->sentUs;
  });

  // Two owners at once.
  for (const Grant& g : grants) {
    const std::vector<const LockEvent*>& owned = byOwner[g.event->owner];
    const int64_t from = g.event->repliedUs;
    const int64_t end = HoldEnd(g, owned);
    if (end <= from) continue;
    auto it = std::lower_bound(
        grants.begin(), grants.end(), from,
        [](const Grant& a, int64_t t) { return a.event->sentUs < t; });
    // A grant sent after end ends the scan, as the rest were sent no earlier. One answered after
    // end is only skipped, since the next may be answered in time.
    for (; it != grants.end() && it->event->sentUs <= end; ++it) {
      if (it->event->owner == g.event->owner || it->event->repliedUs > end) {
        continue;
      }
      faults->push_back("two holders: " + Describe(*g.event) +
                        ", certainly held until " + std::to_string(end) +
                        "; yet " + Describe(*it->event));
    }
    for (const LockEvent* e : owned) {
      int64_t token = 0;
      if (e->kind == LockKind::kUnlock &&
          Classify(*e, &token) == LockOutcome::kNotHeld && e->sentUs >= from &&
          e->repliedUs <= end) {
        faults->push_back("lock lost: " + Describe(*g.event) +
                          ", certainly held until " + std::to_string(end) +
                          "; yet " + Describe(*e));
      }
    }
  }

  // Tokens grow. Over grants in the order of their answers, the two
  // largest tokens (of different owners) answered so far, so each grant is
  // compared with the largest answered before it was sent by another owner.
  std::vector<Grant> byReply = grants;
  std::sort(byReply.begin(), byReply.end(), [](const Grant& a, const Grant& b) {
    return a.event->repliedUs < b.event->repliedUs;
  });
  // Two entries are enough: first and second have different owners, so whoever sent a later grant,
  // at least one of them is not that owner's.
  struct Best {
    const Grant* first = nullptr;
    const Grant* second = nullptr;  // the largest of another owner
  };
  // prefix[i] covers the first i grants in reply order. Its pointers lead into byReply, which must
  // not grow or be reordered from here on.
  std::vector<Best> prefix(byReply.size() + 1);
  for (size_t i = 0; i < byReply.size(); ++i) {
    Best best = prefix[i];
    const Grant* g = &byReply[i];
    if (best.first == nullptr || g->token > best.first->token) {
      // The old first moves down only when the owner changes. When an owner raises its own token,
      // second stays, or both entries would have one owner.
      if (best.first != nullptr &&
          best.first->event->owner != g->event->owner) {
        best.second = best.first;
      }
      best.first = g;
    } else if (g->event->owner != best.first->event->owner &&
               (best.second == nullptr || g->token > best.second->token)) {
      best.second = g;
    }
    prefix[i + 1] = best;
  }
  for (const Grant& b : grants) {
    // Counts the grants answered strictly before b was sent; an answer in the same microsecond
    // proves no order. With a's 9 and c's 7 answered before b's 8 is sent, first is a's 9, and 9
    // >= 8 is a fault.
    const size_t before = static_cast<size_t>(
        std::lower_bound(
            byReply.begin(), byReply.end(), b.event->sentUs,
            [](const Grant& a, int64_t t) { return a.event->repliedUs < t; }) -
        byReply.begin());
    const Best& best = prefix[before];
    const Grant* a =
        best.first != nullptr && best.first->event->owner == b.event->owner
            ? best.second
            : best.first;
    if (a != nullptr && a->token >= b.token) {
      faults->push_back("token did not grow: " + Describe(*a->event) +
                        " answered before " + Describe(*b.event));
    }
  }
}

}  // namespace

LockOutcome Classify(const LockEvent& e, int64_t* token) {
  const std::string& r = e.reply;
  if (StartsWith(r, "-READONLY ") || StartsWith(r, "-TRYAGAIN ")) {
    return LockOutcome::kNoEffect;
  }
  // Has to come before the split by kind, which would call an empty reply unexpected.
  if (r.empty() || StartsWith(r, kLeaderChanged)) return LockOutcome::kUnknown;
  int64_t n = 0;
  if (e.kind == LockKind::kLock) {
    if (r == "$-1\r\n") return LockOutcome::kRefused;
    // Only a grant writes *token. A LOCK answered ":0" fails the test and ends as kUnexpected.
    if (ReadInteger(r, &n) && n > 0) {
      *token = n;
      return LockOutcome::kGranted;
    }
    return LockOutcome::kUnexpected;
  }
  if (r == ":1\r\n") return LockOutcome::kReleased;
  if (r == ":0\r\n") return LockOutcome::kNotHeld;
  return LockOutcome::kUnexpected;
}

std::vector<std::string> CheckLockHistory(
    const std::vector<LockEvent>& history) {
  std::vector<std::string> faults;
  std::map<std::string, std::vector<const LockEvent*>> byKey;
  for (const LockEvent& e : history) {
    int64_t token = 0;
    if (Classify(e, &token) == LockOutcome::kUnexpected) {
      faults.push_back("unexpected reply: " + Describe(e));
    }
    // Events with an unexpected reply go in too; HoldEnd lets them shorten a hold as unknown ones
    // do.
    byKey[e.key].push_back(&e);
  }
  for (const auto& [key, events] : byKey) CheckKey(events, &faults);
  return faults;
}

std::vector<std::string> CheckAckedWrites(
    const std::map<std::string, std::string>& acked,
    const std::vector<std::map<std::string, std::string>>& byNode) {
  std::vector<std::string> faults;
  for (size_t node = 0; node < byNode.size(); ++node) {
    for (const auto& [key, value] : acked) {
      const std::string want = EncodeBulk(value);
      auto it = byNode[node].find(key);
      // The placeholder never equals a bulk string, so a key with no recorded reply counts as
      // lost.
      const std::string got =
          it == byNode[node].end() ? "(not read)" : it->second;
      if (got != want) {
        faults.push_back("acknowledged write lost: node " +
                         std::to_string(node) + " answers GET " + key +
                         " with " + got);
      }
    }
  }
  return faults;
}

std::string FormatHistory(const std::vector<LockEvent>& history) {
  std::string out =
      "client\towner\tkey\tkind\tsent_us\treplied_us\tttl_ms\tnode\treply\n";
  for (const LockEvent& e : history) {
    std::string reply;
    // Line ends become visible escapes, so that a reply does not break its row in two.
    for (char c : e.reply) {
      if (c == '\r') {
        reply += "\\r";
      } else if (c == '\n') {
        reply += "\\n";
      } else {
        reply += c;
      }
    }
    out += std::to_string(e.client) + "\t" + e.owner + "\t" + e.key + "\t" +
           (e.kind == LockKind::kLock ? "lock" : "unlock") + "\t" +
           std::to_string(e.sentUs) + "\t" + std::to_string(e.repliedUs) +
           "\t" + std::to_string(e.ttlMs) + "\t" + std::to_string(e.node) +
           "\t" + reply + "\n";
  }
  return out;
}

}  // namespace brindled::testing
