// The fencing tokens of locks. A grant of a lock (LOCK taking a free key or
// an expired lock) gets a token larger than every token granted before, for
// any key, also across restarts: TokenCounter hands them out, the command
// log's grant records and the snapshot carry them. LockTokens keeps, for
// one shard, the token of each key whose value is still the one its grant
// stored: any other change of the key (a write, a delete, a flush) forgets
// it, a new expiry (a renewal) keeps it.
//
// Threading: TokenCounter is safe from any thread. LockTokens: caller
// serializes (the thread that holds its shard).
// Ownership: plain values; LockTokens owns its keys' copies.
#ifndef BRINDLED_STORE_LOCK_TOKENS_H_
#define BRINDLED_STORE_LOCK_TOKENS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/db_key_name.h"

namespace brindled {

class TokenCounter {
 public:
  // The next token: one more than the last handed out or seen.
  uint64_t Next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // A token granted before (a replayed grant, a snapshot's): later ones
  // are larger.
  void Raise(uint64_t seen);
  uint64_t last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> last_{0};
};

class LockTokens {
 public:
  struct Entry {
    uint64_t token = 0;
    // The lock's expiry, as its row holds it (0: none): entries of locks
    // long expired are pruned by it.
    int64_t expireAt = 0;
  };

  // key's value is now the grant of token. True when key had an entry:
  // the grant before is replaced.
  bool Grant(int32_t db, std::string_view key, uint64_t token, int64_t expireAt,
             int64_t now);
  // key changed otherwise. Costs nothing while no key has a token.
  void Forget(int32_t db, std::string_view key) {
    if (!entries_.empty()) Erase(db, key);
  }
  void SetExpiry(int32_t db, std::string_view key, int64_t expireAt);
  void ForgetDb(int32_t db);
  void Clear() { entries_.clear(); }

  // The entry of key, null when it has none.
  const Entry* Find(int32_t db, std::string_view key) const;
  size_t size() const { return entries_.size(); }
  // Entries whose lock has not expired by now.
  int64_t CountLive(int64_t now) const;

  // Calls visit(db, key, entry) for every entry (the snapshot's copy).
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& [name, entry] : entries_) {
      visit(DbOfName(name), KeyOfName(name), entry);
    }
  }

 private:
  // The key's name (base/db_key_name.h): one string per entry, found
  // without building one.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>()(name);
    }
  };
  using Map = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;
  void Erase(int32_t db, std::string_view key);
  // Drops the entries of locks expired before now, once the map has grown
  // to twice its size after the last pass: entries of locks that expired
  // untouched stay bounded, at a constant cost per grant.
  void PruneIfLarge(int64_t now);

  Map entries_;
  size_t pruneAt_ = 1024;
};

}  // namespace brindled

#endif  // BRINDLED_STORE_LOCK_TOKENS_H_
