// A seeded random stream of data commands on a few keys of four databases,
// pipelined in batches of random size over one connection, every reply
// checked byte for byte against a model of what the server holds, with an
// orderly restart in the middle and a kill at the end; for one store shard
// and for sixteen. Now and then a run of commands is a transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/durability/restart_fixture.h"
#include "tests/support/raw_client.h"
#include "tests/support/resp_reply.h"
#include "tests/support/resp_request.h"

namespace durability_test {
namespace {

using brindled::NowMs;
using brindled::testing::EncodeBulk;
using brindled::testing::EncodeRequest;
using brindled::testing::Printable;
using brindled::testing::RawClient;
using brindled::testing::ReadReply;
using brindled::testing::SplitBulkArray;
using Words = std::vector<std::string>;

// The sanitizers slow the server down many times over: fewer batches there.
#ifdef BRINDLED_DURABILITY_SANITIZED
constexpr int kBatchesPerHalf = 60;
#else
constexpr int kBatchesPerHalf = 250;
#endif
constexpr int kMaxBatch = 40;
constexpr int kDatabases = 4;
constexpr uint64_t kSeed = 20261221;

const std::vector<std::string> kKeys = {
    "a",   "b",      "key:1",  "key:2", "k\xc3\xa9",
    "x y", "lock:1", "lock:2", "n:1",   "n:2"};
const std::vector<std::string> kOwners = {"o1", "o2", "o3"};

constexpr const char* kOk = "+OK\r\n";
constexpr const char* kNil = "$-1\r\n";
constexpr const char* kZero = ":0\r\n";
constexpr const char* kOne = ":1\r\n";
constexpr const char* kWrongArgs = "-ERR wrong number of arguments.\r\n";
constexpr const char* kDbOutOfRange = "-ERR DB index is out of range.\r\n";
constexpr const char* kNotInteger =
    "-ERR value is not an integer or out of range\r\n";
constexpr const char* kNoSuchKey = "-ERR no such key\r\n";
constexpr const char* kQueued = "+QUEUED\r\n";

std::string Integer(long long n) { return ":" + std::to_string(n) + "\r\n"; }

// An integer reply's value; false when the reply is not one, canonically
// written.
bool ReadInteger(const std::string& reply, long long* n) {
  if (reply.size() < 4 || reply[0] != ':') return false;
  try {
    *n = std::stoll(reply.substr(1));
  } catch (...) {
    return false;
  }
  return reply == Integer(*n);
}

// A counter's value as the server reads one: an optional '-' and digits,
// without leading zeros, within 64 bits.
bool ReadCounter(const std::string& value, long long* n) {
  const size_t digits = value.size() - (value.empty() || value[0] != '-' ? 0 : 1);
  if (digits == 0 || digits > 19) return false;
  for (size_t i = value.size() - digits; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
  }
  if (value[value.size() - digits] == '0' && (digits > 1 || digits != value.size())) {
    return false;
  }
  try {
    *n = std::stoll(value);
  } catch (...) {
    return false;
  }
  return std::to_string(*n) == value;
}

// Splits one whole reply at the start of text: its bytes go to *reply and
// the rest stays. False when text does not start with a whole reply.
bool TakeReply(std::string* text, std::string* reply) {
  const size_t line = text->find("\r\n");
  if (text->empty() || line == std::string::npos) return false;
  size_t end = line + 2;
  const char kind = (*text)[0];
  if (kind == '$' || kind == '*') {
    long long n = 0;
    try {
      n = std::stoll(text->substr(1, line - 1));
    } catch (...) {
      return false;
    }
    if (kind == '$' && n >= 0) {
      end += static_cast<size_t>(n) + 2;
      if (end > text->size()) return false;
    }
    if (kind == '*') {
      std::string rest = text->substr(end);
      const size_t before = rest.size();
      for (long long i = 0; i < n; ++i) {
        std::string element;
        if (!TakeReply(&rest, &element)) return false;
      }
      end += before - rest.size();
    }
  } else if (kind != '+' && kind != '-' && kind != ':' && kind != '_') {
    return false;
  }
  *reply = text->substr(0, end);
  text->erase(0, end);
  return true;
}

// The elements of an array reply, each whole; false unless reply is
// exactly one array.
bool SplitArray(const std::string& reply, std::vector<std::string>* elements) {
  elements->clear();
  const size_t line = reply.find("\r\n");
  if (reply.empty() || reply[0] != '*' || line == std::string::npos) {
    return false;
  }
  long long n = 0;
  try {
    n = std::stoll(reply.substr(1, line - 1));
  } catch (...) {
    return false;
  }
  std::string rest = reply.substr(line + 2);
  for (long long i = 0; i < n; ++i) {
    std::string element;
    if (!TakeReply(&rest, &element)) return false;
    elements->push_back(element);
  }
  return rest.empty();
}

// Whether a key is live at the moment the server judged it.
enum class Live { kYes, kNo, kMaybe };

// A key as the model knows it: its value and, for one that expires, bounds
// on its expiry time. The server reads its clock somewhere between the
// sending of a batch and its last reply, so a duration d given in a batch
// sent at t0 and answered by t1 expires between t0 + d and t1 + d, and the
// server judges a key of a batch at some moment of [t0, t1].
struct ModelRow {
  std::string value;
  bool expires = false;
  int64_t earliest = 0;
  int64_t latest = 0;
};

// One database of the model. `rows` holds every key that may be live;
// `stale` those whose row may still be stored, expired: DBSIZE counts
// stored rows until something deletes them, and a replayed write can store
// one again that a read had deleted.
struct ModelDatabase {
  std::map<std::string, ModelRow> rows;
  std::set<std::string> stale;
};

// The model of what the server holds, and the judge of its replies.
// Threading: the test's thread. Ownership: a value.
class Model {
 public:
  // Checks one reply, judged at some moment of [t0, t1], and applies the
  // command; an empty text when it matched, else what was wrong.
  std::string Apply(const Words& w, const std::string& reply, int64_t t0,
                    int64_t t1) {
    t0_ = t0;
    t1_ = t1;
    error_.clear();
    const std::string& name = w[0];
    if (queuing_ && name != "EXEC" && name != "DISCARD") {
      if (Expect(reply, kQueued)) queued_.push_back(w);
      return error_;
    }
    if (name == "MULTI") {
      if (Expect(reply, kOk)) {
        queuing_ = true;
        queued_.clear();
      }
    } else if (name == "EXEC") {
      ApplyExec(reply);
    } else if (name == "DISCARD") {
      queuing_ = false;
      queued_.clear();
      Expect(reply, kOk);
    } else if (name == "SET") {
      ApplySet(w, reply);
    } else if (name == "SETNX") {
      ApplyInsert(w[1], w[2], reply, false, 0);
    } else if (name == "LOCK") {
      const bool expires = w.size() == 5;
      ApplyInsert(w[1], w[2], reply, expires,
                  expires ? Ms(w[3] == "EX", w[4]) : 0);
    } else if (name == "GET") {
      const ModelRow* row = Find(w[1]);
      Judge(w[1], reply, row ? Bulk(row->value) : "", kNil);
    } else if (name == "DEL" || name == "UNLINK") {
      ApplyDel(w, reply);
    } else if (name == "MGET") {
      ApplyMget(w, reply);
    } else if (name == "MSET") {
      if (Expect(reply, kOk)) {
        for (size_t i = 1; i + 1 < w.size(); i += 2) Put(w[i], w[i + 1], false, 0);
      }
    } else if (name == "SETEX" || name == "PSETEX") {
      if (Expect(reply, kOk)) Put(w[1], w[3], true, Ms(name == "SETEX", w[2]));
    } else if (name == "INCR" || name == "DECR") {
      ApplyCounter(w[1], name == "INCR" ? 1 : -1, reply);
    } else if (name == "INCRBY" || name == "DECRBY") {
      const long long by = std::stoll(w[2]);
      ApplyCounter(w[1], name == "INCRBY" ? by : -by, reply);
    } else if (name == "APPEND") {
      ApplyAppend(w[1], w[2], reply);
    } else if (name == "STRLEN") {
      const ModelRow* row = Find(w[1]);
      Judge(w[1], reply, row ? Integer(static_cast<long long>(row->value.size())) : "",
            kZero);
    } else if (name == "GETDEL" || name == "GETSET") {
      const ModelRow* row = Find(w[1]);
      const Live seen = Judge(w[1], reply, row ? Bulk(row->value) : "", kNil);
      if (name == "GETSET") {
        if (error_.empty()) Put(w[1], w[2], false, 0);
      } else if (seen == Live::kYes) {
        Remove(w[1]);
      }
    } else if (name == "RENAME") {
      ApplyRename(w[1], w[2], reply);
    } else if (name == "EXISTS") {
      ApplyExists(w, reply);
    } else if (name == "EXPIRE" || name == "PEXPIRE") {
      const int64_t ms = Ms(name == "EXPIRE", w[2]);
      if (Judge(w[1], reply, kOne, kZero) == Live::kYes) {
        // A time already due removes the key.
        if (ms <= 0) {
          Gone(w[1]);
        } else {
          SetExpiry(w[1], ms);
        }
      }
    } else if (name == "PERSIST") {
      if (Judge(w[1], reply, kOne, kZero) == Live::kYes) {
        Find(w[1])->expires = false;
      }
    } else if (name == "TTL" || name == "PTTL") {
      ApplyTtl(w[1], name == "TTL", reply);
    } else if (name == "UNLOCK") {
      const ModelRow* row = Find(w[1]);
      if (row == nullptr || !SameOwner(row->value, w[2])) {
        Expect(reply, kZero);
      } else if (Judge(w[1], reply, kOne, kZero) == Live::kYes) {
        Remove(w[1]);
      }
    } else if (name == "RENEWEX" || name == "RENEWPX") {
      const ModelRow* row = Find(w[1]);
      if (row == nullptr || !SameOwner(row->value, w[3])) {
        Expect(reply, kZero);
      } else if (Judge(w[1], reply, kOne, kZero) == Live::kYes) {
        SetExpiry(w[1], Ms(name == "RENEWEX", w[2]));
      }
    } else if (name == "SELECT") {
      const int db = std::stoi(w[1]);
      if (db >= 0 && db < 16) {
        if (Expect(reply, kOk)) selected_ = db;
      } else {
        Expect(reply, kDbOutOfRange);
      }
    } else if (name == "FLUSHDB") {
      if (Expect(reply, kOk)) dbs_[selected_] = ModelDatabase();
    } else if (name == "FLUSHALL") {
      if (Expect(reply, kOk)) {
        for (ModelDatabase& db : dbs_) db = ModelDatabase();
      }
    } else if (name == "KEYS") {
      ApplyKeys(w[1] == "*" ? selected_ : std::stoi(w[1]), reply);
    } else if (name == "DBSIZE") {
      ApplyDbSize(reply);
    } else {
      error_ = "the model does not know " + name;
    }
    return error_;
  }

  // A new connection starts in database 0, outside a transaction.
  void Reconnect() {
    selected_ = 0;
    queuing_ = false;
    queued_.clear();
  }
  int selected() const { return selected_; }
  // Judgements where the clock left both outcomes open.
  long long undecided() const { return undecided_; }

 private:
  ModelDatabase& Db() { return dbs_[selected_]; }

  ModelRow* Find(const std::string& key) {
    auto found = Db().rows.find(key);
    return found == Db().rows.end() ? nullptr : &found->second;
  }

  // A row is expired when its time is before the moment it is read, for
  // TTL as for every other read: surely live when even its earliest time is
  // after the batch, surely gone when its latest is before.
  Live LiveOf(const std::string& key) {
    const ModelRow* row = Find(key);
    if (row == nullptr) return Live::kNo;
    if (!row->expires || row->earliest > t1_) return Live::kYes;
    if (row->latest < t0_) return Live::kNo;
    return Live::kMaybe;
  }

  static int64_t Ms(bool seconds, const std::string& amount) {
    const int64_t n = std::stoll(amount);
    return seconds ? n * 1000 : n;
  }

  static std::string Bulk(const std::string& value) {
    return EncodeBulk(value);
  }

  // Owners compare byte for byte.
  static bool SameOwner(const std::string& stored, const std::string& owner) {
    return stored == owner;
  }

  bool Expect(const std::string& reply, const std::string& expected) {
    if (reply == expected) return true;
    error_ = "expected \"" + Printable(expected) + "\"";
    return false;
  }

  // Checks a reply that tells a live key from an absent one, resynchronises
  // the model where the clock left it open, and returns what the reply
  // showed: kMaybe only when both give the same reply.
  Live Judge(const std::string& key, const std::string& reply,
             const std::string& ifLive, const std::string& ifAbsent) {
    const Live live = LiveOf(key);
    Live seen = Live::kMaybe;
    if (live == Live::kYes || (live == Live::kMaybe && ifLive == ifAbsent)) {
      if (!Expect(reply, ifLive)) return Live::kMaybe;
      seen = live;
    } else if (live == Live::kNo) {
      if (!Expect(reply, ifAbsent)) return Live::kMaybe;
      seen = Live::kNo;
    } else if (reply == ifLive) {
      ++undecided_;
      seen = Live::kYes;
    } else if (reply == ifAbsent) {
      ++undecided_;
      seen = Live::kNo;
    } else {
      error_ = "expected \"" + Printable(ifLive) + "\" or \"" +
               Printable(ifAbsent) + "\"";
      return Live::kMaybe;
    }
    Learn(key, seen);
    return seen;
  }

  // What a reply showed of a key the clock left open.
  void Learn(const std::string& key, Live seen) {
    if (seen == Live::kNo) {
      Gone(key);
    } else if (seen == Live::kYes) {
      ModelRow* row = Find(key);
      // Live at a moment of the batch: not due before its start.
      if (row != nullptr && row->expires) {
        row->earliest = std::max(row->earliest, t0_);
      }
    }
  }

  void Put(const std::string& key, const std::string& value, bool expires,
           int64_t ms) {
    ModelRow& row = Db().rows[key];
    row.value = value;
    row.expires = false;
    if (expires) SetExpiry(key, ms);
  }

  void SetExpiry(const std::string& key, int64_t ms) {
    ModelRow& row = Db().rows[key];
    row.expires = true;
    row.earliest = t0_ + ms;
    row.latest = t1_ + ms;
  }

  // Deleted with its row (DEL, UNLOCK): neither live nor stored.
  void Remove(const std::string& key) {
    Db().rows.erase(key);
    Db().stale.erase(key);
  }

  // Expired or removed by a due time: its row may still be stored.
  void Gone(const std::string& key) {
    if (Db().rows.erase(key) == 1) Db().stale.insert(key);
  }

  void ApplySet(const Words& w, const std::string& reply) {
    enum { kUpsert, kInsertOnly, kUpdateOnly } mode = kUpsert;
    bool expires = false;
    int64_t ms = 0;
    for (size_t i = 3; i < w.size(); ++i) {
      if (w[i] == "NX") {
        mode = kInsertOnly;
      } else if (w[i] == "XX") {
        mode = kUpdateOnly;
      } else {
        expires = true;
        ms = Ms(w[i] == "EX", w[i + 1]);
        ++i;
      }
    }
    const bool due = expires && ms <= 0;
    const std::string& key = w[1];
    switch (mode) {
      case kUpsert:
        if (Judge(key, reply, kOk, kOk) != Live::kNo && due) Gone(key);
        if (!due) Put(key, w[2], expires, ms);
        break;
      case kInsertOnly:
        if (Judge(key, reply, kNil, kOk) == Live::kNo && !due) {
          Put(key, w[2], expires, ms);
        }
        break;
      case kUpdateOnly:
        if (Judge(key, reply, kOk, kNil) == Live::kYes) {
          if (due) {
            Gone(key);
          } else {
            Put(key, w[2], expires, ms);
          }
        }
        break;
    }
  }

  // SETNX and LOCK: stored only when no live row is there.
  void ApplyInsert(const std::string& key, const std::string& value,
                   const std::string& reply, bool expires, int64_t ms) {
    if (Judge(key, reply, kNil, kOk) == Live::kNo) {
      Put(key, value, expires, ms);
    }
  }

  // EXEC runs the queued commands at once: each reply of its array is
  // judged as that command's own.
  void ApplyExec(const std::string& reply) {
    queuing_ = false;
    std::vector<Words> queued;
    queued.swap(queued_);
    std::vector<std::string> replies;
    if (!SplitArray(reply, &replies) || replies.size() != queued.size()) {
      error_ = "expected an array of " + std::to_string(queued.size()) +
               " replies";
      return;
    }
    for (size_t i = 0; i < queued.size(); ++i) {
      const std::string problem = Apply(queued[i], replies[i], t0_, t1_);
      if (!problem.empty()) {
        error_ = "queued " + queued[i][0] + " (" + std::to_string(i) +
                 "): " + problem + ", got \"" + Printable(replies[i]) + "\"";
        return;
      }
    }
  }

  // Each key named is removed once: the count is of the live ones.
  void ApplyDel(const Words& w, const std::string& reply) {
    const std::set<std::string> named(w.begin() + 1, w.end());
    long long sure = 0;
    std::vector<std::string> open;
    for (const std::string& key : named) {
      const Live live = LiveOf(key);
      if (live == Live::kYes) ++sure;
      if (live == Live::kMaybe) open.push_back(key);
    }
    long long n = 0;
    const long long high = sure + static_cast<long long>(open.size());
    if (!ReadInteger(reply, &n) || n < sure || n > high) {
      error_ = "expected from " + std::to_string(sure) + " to " +
               std::to_string(high);
      return;
    }
    if (!open.empty()) ++undecided_;
    for (const std::string& key : named) {
      // Gone either way; a key that was live was deleted with its row.
      const bool wasLive = LiveOf(key) == Live::kYes ||
                           (open.size() == 1 && key == open[0] && n > sure);
      if (wasLive) {
        Remove(key);
      } else {
        Gone(key);
      }
    }
  }

  void ApplyMget(const Words& w, const std::string& reply) {
    std::vector<std::string> replies;
    if (!SplitArray(reply, &replies) || replies.size() + 1 != w.size()) {
      error_ = "expected an array of " + std::to_string(w.size() - 1);
      return;
    }
    for (size_t i = 1; i < w.size() && error_.empty(); ++i) {
      const ModelRow* row = Find(w[i]);
      Judge(w[i], replies[i - 1], row ? Bulk(row->value) : "", kNil);
    }
  }

  // The counter's new value, or the refusal of a value that is no
  // integer; a missing key counts from 0 and gets no expiry, a live one
  // keeps its own.
  void ApplyCounter(const std::string& key, long long by,
                    const std::string& reply) {
    const ModelRow* row = Find(key);
    long long n = 0;
    const bool counts = row != nullptr && ReadCounter(row->value, &n);
    const std::string ifLive =
        row == nullptr ? "" : counts ? Integer(n + by) : kNotInteger;
    const Live seen = Judge(key, reply, ifLive, Integer(by));
    if (!error_.empty()) return;
    if (seen == Live::kYes && counts) {
      Find(key)->value = std::to_string(n + by);
    } else if (seen == Live::kNo) {
      Put(key, std::to_string(by), false, 0);
    } else if (seen == Live::kMaybe) {
      error_ = "the model cannot tell whether the counter kept its expiry";
    }
  }

  void ApplyAppend(const std::string& key, const std::string& tail,
                   const std::string& reply) {
    const ModelRow* row = Find(key);
    const std::string ifLive =
        row == nullptr
            ? ""
            : Integer(static_cast<long long>(row->value.size() + tail.size()));
    const Live seen =
        Judge(key, reply, ifLive, Integer(static_cast<long long>(tail.size())));
    if (!error_.empty()) return;
    if (seen == Live::kYes) {
      Find(key)->value += tail;
    } else if (seen == Live::kNo) {
      Put(key, tail, false, 0);
    } else {
      error_ = "the model cannot tell whether the value kept its expiry";
    }
  }

  // The new name takes the value and the expiry; the old one goes.
  void ApplyRename(const std::string& from, const std::string& to,
                   const std::string& reply) {
    if (Judge(from, reply, kOk, kNoSuchKey) != Live::kYes || from == to) return;
    const ModelRow row = *Find(from);
    Remove(from);
    Db().rows[to] = row;
    Db().stale.erase(to);
  }

  // Every key named counts, as often as it is named.
  void ApplyExists(const Words& w, const std::string& reply) {
    long long sure = 0;
    long long open = 0;
    std::set<std::string> openKeys;
    for (size_t i = 1; i < w.size(); ++i) {
      const Live live = LiveOf(w[i]);
      if (live == Live::kYes) ++sure;
      if (live == Live::kMaybe) {
        ++open;
        openKeys.insert(w[i]);
      }
    }
    long long n = 0;
    if (!ReadInteger(reply, &n) || n < sure || n > sure + open) {
      error_ = "expected from " + std::to_string(sure) + " to " +
               std::to_string(sure + open);
      return;
    }
    // One key left open, however often named: the count tells.
    if (openKeys.size() == 1) {
      ++undecided_;
      Learn(*openKeys.begin(), n == sure ? Live::kNo : Live::kYes);
    }
  }

  void ApplyTtl(const std::string& key, bool seconds,
                const std::string& reply) {
    const Live live = LiveOf(key);
    const ModelRow* row = Find(key);
    if (live == Live::kNo) {
      Expect(reply, ":-2\r\n");
      Gone(key);
      return;
    }
    if (!row->expires) {
      Expect(reply, ":-1\r\n");
      return;
    }
    long long n = 0;
    if (live == Live::kMaybe && reply == ":-2\r\n") {
      ++undecided_;
      Gone(key);
      return;
    }
    const int64_t unit = seconds ? 1000 : 1;
    // At the expiry's very millisecond a live row has 0 ms left.
    const int64_t low = std::max<int64_t>(0, row->earliest - t1_) / unit;
    const int64_t high = (row->latest - t0_) / unit;
    if (!ReadInteger(reply, &n) || n < low || n > high) {
      error_ = "expected from " + std::to_string(low) + " to " +
               std::to_string(high) + (live == Live::kMaybe ? " or -2" : "");
      return;
    }
    if (live == Live::kMaybe) {
      ++undecided_;
      Learn(key, Live::kYes);
    }
  }

  // KEYS lists the live keys of the database it names (or, for "*", of
  // the selected one), in no set order.
  void ApplyKeys(int db, const std::string& reply) {
    const int was = selected_;
    selected_ = db;
    std::vector<std::string> keys;
    if (!SplitBulkArray(reply, &keys)) {
      error_ = "not an array of bulk strings";
    }
    const std::set<std::string> listed(keys.begin(), keys.end());
    if (error_.empty() && listed.size() != keys.size()) {
      error_ = "a key listed twice";
    }
    for (const std::string& key : listed) {
      if (error_.empty() && Find(key) == nullptr) {
        error_ = "listed " + Printable(key) + ", which is not there";
      }
    }
    std::vector<std::string> known;
    for (const auto& [key, row] : Db().rows) known.push_back(key);
    for (const std::string& key : known) {
      if (!error_.empty()) break;
      const Live live = LiveOf(key);
      const bool there = listed.count(key) == 1;
      if (live == Live::kYes && !there) {
        error_ = "left out " + Printable(key);
      } else if (live == Live::kNo && there) {
        error_ = "listed " + Printable(key) + ", which has expired";
      } else {
        if (live == Live::kMaybe) ++undecided_;
        Learn(key, there ? Live::kYes : Live::kNo);
      }
    }
    selected_ = was;
  }

  // DBSIZE counts the stored rows: at least the surely live ones, at most
  // every key whose row may be stored.
  void ApplyDbSize(const std::string& reply) {
    long long low = 0;
    std::set<std::string> stored = Db().stale;
    for (const auto& [key, row] : Db().rows) {
      if (LiveOf(key) == Live::kYes) ++low;
      stored.insert(key);
    }
    const long long high = static_cast<long long>(stored.size());
    long long n = 0;
    if (!ReadInteger(reply, &n) || n < low || n > high) {
      error_ = "expected from " + std::to_string(low) + " to " +
               std::to_string(high);
    }
  }

  ModelDatabase dbs_[16];
  int selected_ = 0;
  // Between MULTI and EXEC: the commands queued.
  bool queuing_ = false;
  std::vector<Words> queued_;
  int64_t t0_ = 0;
  int64_t t1_ = 0;
  std::string error_;
  long long undecided_ = 0;
};

// Draws the commands: a seeded sequence, the same on every run.
class CommandSource {
 public:
  explicit CommandSource(uint64_t seed) : random_(seed) {}

  Words Next() {
    switch (Pick({60, 45, 15, 18, 18, 9, 18, 9, 18, 15, 12, 12, 1, 9, 9, 30,
                  15, 12, 10, 10, 10})) {
      case 0:
        return Set();
      case 1:
        return {"GET", Key()};
      case 2: {
        Words words = {Below(4) == 0 ? "UNLINK" : "DEL", Key()};
        const int more = Below(3) == 0 ? 1 + Below(3) : 0;
        for (int i = 0; i < more; ++i) words.push_back(Key());
        return words;
      }
      case 3: {
        Words words = {"EXISTS"};
        const int count = 1 + Below(4);
        for (int i = 0; i < count; ++i) words.push_back(Key());
        return words;
      }
      case 4:
        return Below(2) == 0 ? Words{"EXPIRE", Key(), Seconds(true)}
                             : Words{"PEXPIRE", Key(), Millis(true)};
      case 5:
        return {"PERSIST", Key()};
      case 6:
        return {Below(2) == 0 ? "TTL" : "PTTL", Key()};
      case 7:
        return {"SETNX", Key(), Value()};
      case 8:
        switch (Below(3)) {
          case 0:
            return {"LOCK", Key(), Owner()};
          case 1:
            return {"LOCK", Key(), Owner(), "EX", Seconds(false)};
          default:
            return {"LOCK", Key(), Owner(), "PX", Millis(false)};
        }
      case 9:
        return {"UNLOCK", Key(), Owner()};
      case 10:
        return Below(2) == 0 ? Words{"RENEWEX", Key(), Seconds(false), Owner()}
                             : Words{"RENEWPX", Key(), Millis(false), Owner()};
      case 11:
        return {"SELECT", Below(10) == 0 ? "99" : std::to_string(Below(4))};
      case 12:
        // FLUSHALL a third as often as FLUSHDB.
        return {Below(4) == 0 ? "FLUSHALL" : "FLUSHDB"};
      case 13:
        // A number names the database; "*" is the selected one.
        return {"KEYS", Below(4) == 0 ? "*" : std::to_string(Below(4))};
      case 14:
        return {"DBSIZE"};
      case 15:
        return Counter();
      case 16: {
        Words words = {"MGET"};
        const int count = 1 + Below(4);
        for (int i = 0; i < count; ++i) words.push_back(Key());
        return words;
      }
      case 17: {
        Words words = {"MSET"};
        const int count = 1 + Below(3);
        for (int i = 0; i < count; ++i) {
          words.push_back(Key());
          words.push_back(Value());
        }
        return words;
      }
      case 18:
        return Below(2) == 0
                   ? Words{"SETEX", Key(), Seconds(false), Value()}
                   : Words{"PSETEX", Key(), Millis(false), Value()};
      case 19:
        switch (Below(4)) {
          case 0:
            return {"APPEND", Key(), Value()};
          case 1:
            return {"STRLEN", Key()};
          case 2:
            return {"GETDEL", Key()};
          default:
            return {"GETSET", Key(), Value()};
        }
      default:
        return {"RENAME", Key(), Key()};
    }
  }

  // A transaction: MULTI, a few commands (no SELECT of a missing
  // database, which some servers refuse while queuing), EXEC; now and then
  // DISCARD in its place.
  std::vector<Words> Transaction() {
    std::vector<Words> words = {{"MULTI"}};
    const int count = 1 + Below(5);
    while (static_cast<int>(words.size()) <= count) {
      Words next = Next();
      if (next[0] == "SELECT" && next[1] == "99") continue;
      words.push_back(next);
    }
    words.push_back({Below(8) == 0 ? "DISCARD" : "EXEC"});
    return words;
  }

  int Below(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random_);
  }

 private:
  int Pick(std::initializer_list<int> weights) {
    int total = 0;
    for (int weight : weights) total += weight;
    int at = Below(total);
    int index = 0;
    for (int weight : weights) {
      if (at < weight) return index;
      at -= weight;
      ++index;
    }
    return index;
  }

  std::string Key() {
    return kKeys[static_cast<size_t>(Below(static_cast<int>(kKeys.size())))];
  }

  // Mostly on the counter keys, by small amounts either way.
  Words Counter() {
    const std::string key = Below(4) == 0 ? Key() : Below(2) == 0 ? "n:1" : "n:2";
    switch (Below(4)) {
      case 0:
        return {"INCR", key};
      case 1:
        return {"DECR", key};
      case 2:
        return {"INCRBY", key, std::to_string(Below(2001) - 1000)};
      default:
        return {"DECRBY", key, std::to_string(Below(2001) - 1000)};
    }
  }
  std::string Owner() { return kOwners[static_cast<size_t>(Below(3))]; }

  // Mostly letters; now and then CR, LF, a zero byte or a high byte.
  std::string Value() {
    if (Below(6) == 0) return Owner();
    // Now and then a number, which counters take.
    if (Below(8) == 0) return std::to_string(Below(2001) - 1000);
    std::string value;
    const int length = Below(12);
    const bool binary = Below(6) == 0;
    for (int i = 0; i < length; ++i) {
      value += binary ? static_cast<char>(Below(256))
                      : static_cast<char>('a' + Below(26));
    }
    return value;
  }

  // Milliseconds: mostly tens, so keys expire while the test runs; some
  // long; a few of one to three; with mayBeDue, now and then zero or less.
  int64_t DurationMs(bool mayBeDue) {
    const int kind = Below(10);
    if (kind < 6) return 15 + Below(70);
    if (kind < 8) return 1000LL * (100 + Below(100000));
    if (kind < 9 || !mayBeDue) return 1 + Below(3);
    return -Below(2000);
  }
  std::string Millis(bool mayBeDue) {
    return std::to_string(DurationMs(mayBeDue));
  }
  // Whole seconds: long, or with mayBeDue now and then zero or less.
  std::string Seconds(bool mayBeDue) {
    if (mayBeDue && Below(8) == 0) return std::to_string(-Below(3));
    return std::to_string(1 + Below(100000));
  }

  Words Set() {
    Words words = {"SET", Key(), Value()};
    const int flag = Below(4);    // 0, 1: none; 2: NX; 3: XX
    const int expiry = Below(3);  // 0: none; 1: EX; 2: PX
    std::vector<std::string> time;
    if (expiry == 1) time = {"EX", Seconds(true)};
    if (expiry == 2) time = {"PX", Millis(true)};
    const bool flagFirst = Below(2) == 0;
    if (flag >= 2 && flagFirst) words.push_back(flag == 2 ? "NX" : "XX");
    words.insert(words.end(), time.begin(), time.end());
    if (flag >= 2 && !flagFirst) words.push_back(flag == 2 ? "NX" : "XX");
    return words;
  }

  std::mt19937_64 random_;
};

class ShardModelTest : public RestartTest,
                       public ::testing::WithParamInterface<int> {
 protected:
  ShardModelTest() { options_.Set("Shards", std::to_string(GetParam())); }

  void Reconnect() {
    client_ = std::make_unique<RawClient>();
    ASSERT_TRUE(client_->Connect(server_->port()));
    model_.Reconnect();
  }

  // Sends the batch at once, reads every reply, then judges them in order.
  void RunBatch(const std::vector<Words>& batch) {
    std::string bytes;
    for (const Words& words : batch) bytes += EncodeRequest(words);
    const int64_t sent = NowMs();
    ASSERT_TRUE(client_->Send(bytes));
    std::vector<std::string> replies;
    for (size_t i = 0; i < batch.size(); ++i) {
      replies.push_back(ReadReply(*client_));
    }
    const int64_t answered = NowMs();
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string problem =
          model_.Apply(batch[i], replies[i], sent, answered);
      std::string request;
      for (const std::string& word : batch[i]) request += " " + word;
      ASSERT_EQ(problem, "")
          << "batch " << batches_ << " command " << i << ":"
          << Printable(request) << " in database " << model_.selected()
          << " answered \"" << Printable(replies[i]) << "\"";
    }
    ++batches_;
  }

  void RunRandomBatches(int count) {
    for (int b = 0; b < count; ++b) {
      std::vector<Words> batch;
      const int size = 1 + source_.Below(kMaxBatch);
      for (int i = 0; i < size; ++i) {
        if (source_.Below(12) == 0) {
          for (Words& words : source_.Transaction()) batch.push_back(words);
        } else {
          batch.push_back(source_.Next());
        }
      }
      ASSERT_NO_FATAL_FAILURE(RunBatch(batch));
      // A little time passes between batches, so short expiries fall due.
      std::this_thread::sleep_for(std::chrono::milliseconds(source_.Below(4)));
    }
  }

  // Every database's keys, size and each key's value and time left.
  void CheckEverything() {
    std::vector<Words> batch;
    for (int db = 0; db < kDatabases; ++db) {
      batch.push_back({"SELECT", std::to_string(db)});
      batch.push_back({"KEYS", std::to_string(db)});
      batch.push_back({"DBSIZE"});
      for (const std::string& key : kKeys) {
        batch.push_back({"GET", key});
        batch.push_back({"PTTL", key});
      }
    }
    batch.push_back({"SELECT", std::to_string(model_.selected())});
    ASSERT_NO_FATAL_FAILURE(RunBatch(batch));
  }

  std::unique_ptr<RawClient> client_;
  Model model_;
  CommandSource source_{kSeed};
  int batches_ = 0;
};

TEST_P(ShardModelTest, EveryReplyMatchesTheModelAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  ASSERT_NO_FATAL_FAILURE(RunRandomBatches(kBatchesPerHalf));
  ASSERT_NO_FATAL_FAILURE(CheckEverything());

  client_.reset();
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  ASSERT_NO_FATAL_FAILURE(CheckEverything());

  ASSERT_NO_FATAL_FAILURE(RunRandomBatches(kBatchesPerHalf));
  ASSERT_NO_FATAL_FAILURE(CheckEverything());

  // Killed: what comes back is the snapshot and the log replayed over it.
  client_.reset();
  ASSERT_NO_FATAL_FAILURE(KillServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  ASSERT_NO_FATAL_FAILURE(CheckEverything());
  std::printf("[ MODEL    ] %d batches, %lld replies the clock left open\n",
              batches_, model_.undecided());
  client_.reset();
  ASSERT_NO_FATAL_FAILURE(ExitServer());
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardModelTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Shards" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace durability_test
