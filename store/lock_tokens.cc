/*
 * Maps each lock's database and key to its token and expiry, and lets the token counter catch up
 * with tokens seen elsewhere. Grant, SetExpiry, Find and Erase build the same name in a stack
 * buffer and look it up; only a new entry copies it into a string. Expired entries are dropped
 * only when a grant finds the map large enough, so Find can still return one.
 */
#include "store/lock_tokens.h"

#include <algorithm>
#include <iterator>

#include "base/db_key_name.h"

namespace brindled {

namespace {

// Keys are at most 128 bytes: a name fits on the stack.
constexpr size_t kMaxName = kDbNameBytes + 256;

// Writes the name of db and key to out (kMaxName bytes); its length, 0 for
// a key too long to have a token.
size_t NameOf(int32_t db, std::string_view key, char* out) {
  // A key of 256 bytes still fits; at 257 the write would run past out.
  if (key.size() > kMaxName - kDbNameBytes) return 0;
  return WriteDbKeyName(db, key, out);
}

}  // namespace

void TokenCounter::Raise(uint64_t seen) {
  uint64_t last = last_.load(std::memory_order_relaxed);
  // A failed exchange reloads last, so a racing Next or larger Raise ends the loop and the counter
  // never moves back. With last_ at 5, Raise(9) makes the next token 10; Raise(3) changes nothing.
  while (last < seen &&
         !last_.compare_exchange_weak(last, seen, std::memory_order_relaxed)) {
  }
}

bool LockTokens::Grant(int32_t db, std::string_view key, uint64_t token,
                       int64_t expireAt, int64_t now) {
  char name[kMaxName];
  const size_t length = NameOf(db, key, name);
  if (length == 0) return false;
  // Runs before the lookup, because pruning could erase the entry that found points to.
  PruneIfLarge(now);
  const std::string_view view(name, length);
  auto found = entries_.find(view);
  const bool replaced = found != entries_.end();
  if (!replaced) found = entries_.emplace(std::string(view), Entry{}).first;
  found->second = Entry{token, expireAt};
  return replaced;
}

void LockTokens::SetExpiry(int32_t db, std::string_view key, int64_t expireAt) {
  if (entries_.empty()) return;
  char name[kMaxName];
  const size_t length = NameOf(db, key, name);
  // An overlong key gives an empty name, which Grant never stores, so nothing matches.
  const auto found = entries_.find(std::string_view(name, length));
  if (found != entries_.end()) found->second.expireAt = expireAt;
}

void LockTokens::ForgetDb(int32_t db) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = DbOfName(it->first) == db ? entries_.erase(it) : std::next(it);
  }
}

const LockTokens::Entry* LockTokens::Find(int32_t db,
                                          std::string_view key) const {
  if (entries_.empty()) return nullptr;
  char name[kMaxName];
  const size_t length = NameOf(db, key, name);
  const auto found = entries_.find(std::string_view(name, length));
  return found != entries_.end() ? &found->second : nullptr;
}

int64_t LockTokens::CountLive(int64_t now) const {
  int64_t live = 0;
  for (const auto& [name, entry] : entries_) {
    // An expiry equal to now still counts as live, matching the strict comparison in PruneIfLarge.
    if (entry.expireAt == 0 || entry.expireAt >= now) ++live;
  }
  return live;
}

void LockTokens::Erase(int32_t db, std::string_view key) {
  char name[kMaxName];
  const size_t length = NameOf(db, key, name);
  const auto found = entries_.find(std::string_view(name, length));
  if (found != entries_.end()) entries_.erase(found);
}

void LockTokens::PruneIfLarge(int64_t now) {
  if (entries_.size() < pruneAt_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const int64_t expireAt = it->second.expireAt;
    it = expireAt > 0 && expireAt < now ? entries_.erase(it) : std::next(it);
  }
  // With 3000 entries left the next pass waits for 6000; with 100 left, for 1024.
  pruneAt_ = std::max<size_t>(1024, 2 * entries_.size());
}

}  // namespace brindled
