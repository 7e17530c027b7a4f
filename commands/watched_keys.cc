/*
 * Maps each watched key, named together with its database, to the watchers on it, and sets their
 * flags when the key is touched. Touching removes nothing: an entry stays until Remove, so its
 * watcher must live that long. The mutex guards the map, and count_ follows the number of entries.
 */
#include "commands/watched_keys.h"

#include <algorithm>

#include "base/db_key_name.h"

namespace brindled {

void WatchedKeys::Add(Watcher* watcher, int32_t db, std::string_view key,
                      bool present) {
  MutexLock hold(&mutex_);
  watches_[DbKeyName(db, key)].push_back({watcher, present});
  count_.fetch_add(1, std::memory_order_relaxed);
}

void WatchedKeys::Remove(Watcher* watcher, int32_t db, std::string_view key) {
  MutexLock hold(&mutex_);
  const auto found = watches_.find(DbKeyName(db, key));
  if (found == watches_.end()) return;
  std::vector<Entry>& entries = found->second;
  const auto gone = std::remove_if(
      entries.begin(), entries.end(),
      [watcher](const Entry& e) { return e.watcher == watcher; });
  // Counted before the erase, which invalidates gone: with three entries, one of them this
  // watcher's, count_ drops by 1.
  count_.fetch_sub(entries.end() - gone, std::memory_order_relaxed);
  entries.erase(gone, entries.end());
  if (entries.empty()) watches_.erase(found);
}

void WatchedKeys::Touch(int32_t db, std::string_view key) {
  if (Idle()) return;
  MutexLock hold(&mutex_);
  const auto found = watches_.find(DbKeyName(db, key));
  if (found == watches_.end()) return;
  for (const Entry& entry : found->second) {
    entry.watcher->touched.store(true, std::memory_order_relaxed);
  }
}

void WatchedKeys::TouchFlushed(int32_t db) {
  if (Idle()) return;
  MutexLock hold(&mutex_);
  for (const auto& [name, entries] : watches_) {
    if (db != kEveryDatabase && DbOfName(name) != db) continue;
    for (const Entry& entry : entries) {
      // A key without a row when watched is not changed by a flush, so its watcher keeps its flag
      // as it was.
      if (entry.present) {
        entry.watcher->touched.store(true, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace brindled
