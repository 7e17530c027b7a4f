/*
 * Hashes script text to a hex id and keeps shared entries under that id, with one mutex over the
 * map and its byte count. Add inserts and then trims, Find refreshes recency, and both return
 * shared pointers. Eviction and Flush set evicted before they erase, and Flush also advances
 * generation_, so an engine still holding an entry can learn without the lock that the cache let
 * it go.
 */
#include "commands/script_cache.h"

#include <openssl/sha.h>

#include <algorithm>
#include <vector>

namespace brindled {

ScriptId ScriptIdOf(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       digest);
  constexpr char kHex[] = "0123456789abcdef";
  ScriptId id;
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    // Each byte gives two digits, high half first: 0x2f becomes '2' then 'f', so 20 bytes fill the
    // 40 places.
    id[static_cast<size_t>(2 * i)] = kHex[digest[i] >> 4];
    id[static_cast<size_t>(2 * i + 1)] = kHex[digest[i] & 15];
  }
  return id;
}

// On false, id may already hold the digits before the bad one, so its content counts only on true.
bool ReadScriptId(std::string_view sent, ScriptId* id) {
  if (sent.size() != id->size()) return false;
  for (size_t i = 0; i < sent.size(); ++i) {
    char c = sent[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    (*id)[i] = c;
  }
  return true;
}

std::shared_ptr<ScriptEntry> ScriptCache::Add(const ScriptId& id,
                                              std::string_view text) {
  MutexLock hold(&mutex_);
  auto found = entries_.find(id);
  if (found != entries_.end()) {
    Touch(*found->second);
    return found->second;
  }
  auto entry = std::make_shared<ScriptEntry>();
  entry->id = id;
  entry->text.assign(text);
  // fetch_add returns the tick before the step, so adding 1 makes the new entry later than every
  // use noted before it.
  entry->lastUse.store(ticks_.fetch_add(1, std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  entries_.emplace(id, entry);
  bytes_ += text.size();
  EvictLocked();
  return entry;
}

std::shared_ptr<ScriptEntry> ScriptCache::Find(const ScriptId& id) {
  MutexLock hold(&mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  Touch(*found->second);
  return found->second;
}

bool ScriptCache::Contains(const ScriptId& id) {
  MutexLock hold(&mutex_);
  return entries_.count(id) != 0;
}

void ScriptCache::Flush() {
  MutexLock hold(&mutex_);
  for (auto& [id, entry] : entries_) {
    entry->evicted.store(true, std::memory_order_release);
  }
  entries_.clear();
  bytes_ = 0;
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

size_t ScriptCache::size() {
  MutexLock hold(&mutex_);
  return entries_.size();
}

void ScriptCache::EvictLocked() {
  if (entries_.size() <= maxScripts_ && bytes_ <= maxBytes_) return;
  // An eighth at a time, oldest first, so a cache at its bound does not
  // sort on every Add.
  std::vector<std::pair<uint64_t, const ScriptId*>> byAge;
  byAge.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    byAge.emplace_back(entry->lastUse.load(std::memory_order_relaxed), &id);
  }
  std::sort(byAge.begin(), byAge.end());
  // With 10001 scripts 1250 go at once, and more only while a bound is still exceeded.
  size_t drop = std::max<size_t>(entries_.size() / 8, 1);
  // byAge points at keys inside the map, so nothing is erased until that walk ends; gone holds
  // copies.
  std::vector<ScriptId> gone;
  for (const auto& [age, id] : byAge) {
    if (drop == 0 && entries_.size() - gone.size() <= maxScripts_ &&
        bytes_ <= maxBytes_) {
      break;
    }
    if (drop > 0) --drop;
    gone.push_back(*id);
    bytes_ -= entries_.at(*id)->text.size();
  }
  for (const ScriptId& id : gone) {
    auto found = entries_.find(id);
    found->second->evicted.store(true, std::memory_order_release);
    entries_.erase(found);
  }
}

}  // namespace brindled
