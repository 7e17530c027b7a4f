#include "commands/lock_waiters.h"

#include <algorithm>

#include "base/db_key_name.h"

namespace brindled {

int64_t LockWaiters::EntryBytes(const std::string& name) {
  // The pointer in its line, the Waiter's copy of the name, and the line's
  // share of its node (counted whole for each waiter: an upper bound).
  return static_cast<int64_t>(sizeof(Waiter*) + sizeof(Waiter) +
                              2 * name.size() + 64);
}

void LockWaiters::Join(Waiter* waiter, int32_t db, std::string_view key) {
  if (waiter->inLine_) return;
  MutexLock hold(&mutex_);
  waiter->name_ = DbKeyName(db, key);
  lines_[waiter->name_].push_back(waiter);
  waiter->inLine_ = true;
  count_.fetch_add(1, std::memory_order_relaxed);
  memory_.fetch_add(EntryBytes(waiter->name_), std::memory_order_relaxed);
}

void LockWaiters::Leave(Waiter* waiter, int64_t heldUntil) {
  if (!waiter->inLine_) return;
  MutexLock hold(&mutex_);
  waiter->inLine_ = false;
  count_.fetch_sub(1, std::memory_order_relaxed);
  memory_.fetch_sub(EntryBytes(waiter->name_), std::memory_order_relaxed);
  const auto found = lines_.find(waiter->name_);
  waiter->name_.clear();
  if (found == lines_.end()) return;
  std::deque<Waiter*>& line = found->second;
  const bool wasFirst = !line.empty() && line.front() == waiter;
  line.erase(std::remove(line.begin(), line.end(), waiter), line.end());
  if (line.empty()) {
    lines_.erase(found);
    return;
  }
  // The next one is first now: it may take a free lock, or must learn when
  // the held one expires, unless it tries again before that anyway.
  if (!wasFirst) return;
  Waiter* next = line.front();
  const int64_t retryAt = next->retryAt_.load(std::memory_order_relaxed);
  const bool expiresFirst =
      heldUntil > 0 && (retryAt < 0 || heldUntil + 1 < retryAt);
  if (heldUntil == kLockFree || expiresFirst) next->Wake();
}

bool LockWaiters::MayTake(const Waiter* waiter, int32_t db,
                          std::string_view key) const {
  if (Idle()) return true;
  MutexLock hold(&mutex_);
  const auto found = lines_.find(DbKeyName(db, key));
  if (found == lines_.end() || found->second.empty()) return true;
  return found->second.front() == waiter;
}

int64_t LockWaiters::CountFor(int32_t db, std::string_view key) const {
  if (Idle()) return 0;
  MutexLock hold(&mutex_);
  const auto found = lines_.find(DbKeyName(db, key));
  return found == lines_.end() ? 0 : static_cast<int64_t>(found->second.size());
}

void LockWaiters::Touch(int32_t db, std::string_view key) {
  if (Idle()) return;
  MutexLock hold(&mutex_);
  const auto found = lines_.find(DbKeyName(db, key));
  if (found != lines_.end() && !found->second.empty()) {
    found->second.front()->Wake();
  }
}

void LockWaiters::TouchFlushed(int32_t db) {
  if (Idle()) return;
  MutexLock hold(&mutex_);
  for (const auto& [name, line] : lines_) {
    if (db != kEveryDatabase && DbOfName(name) != db) continue;
    if (!line.empty()) line.front()->Wake();
  }
}

}  // namespace brindled
