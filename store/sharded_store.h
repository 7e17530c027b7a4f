// ShardedStore: the store, split into independent shards. A key's shard is
// FNV-1a 64 over the database number (8 bytes, little endian) and then the
// key's bytes, modulo the shard count: fixed, so any build finds a key
// again in a store of the same count (the snapshot holds no shard numbers,
// so a restart may change the count).
//
// Threading: the shard set is fixed once opened; ShardFor and shard are
// safe from any thread. Whole-store work holds every shard at once through
// AllShardsLease (store/store_lease.h), taken in index order.
// Ownership: owns its shards; must outlive every lease on them.
#ifndef BRINDLED_STORE_SHARDED_STORE_H_
#define BRINDLED_STORE_SHARDED_STORE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "store/lock_tokens.h"
#include "store/store_shard.h"

namespace brindled {

class ShardedStore {
 public:
  static constexpr int kMaxShards = 64;

  ShardedStore() = default;
  ShardedStore(const ShardedStore&) = delete;
  ShardedStore& operator=(const ShardedStore&) = delete;
  ~ShardedStore() = default;

  // Opens count shards (1 to kMaxShards). makeStore, when given, makes each
  // shard's connection (tests hand in hooks). 1 opened, 0 failed.
  [[nodiscard]] int Open(
      int count,
      const std::function<std::unique_ptr<KvStore>()>& makeStore = nullptr);

  int count() const { return static_cast<int>(shards_.size()); }
  StoreShard* shard(int index) {
    return shards_[static_cast<size_t>(index)].get();
  }

  // The shard of key (zero-terminated) in database db; null while the store
  // is not open.
  StoreShard* ShardFor(int db, const char* key) {
    if (shards_.empty()) return nullptr;
    return shard(ShardIndex(db, key, std::strlen(key), count()));
  }
  static int ShardIndex(int db, const char* key, size_t length, int count);

  // The count for a machine with threads cores: the smallest power of two
  // at least eight times the threads that run commands, within [8, 64].
  // Measured: with fewer, threads collide on the shards' locks, and a
  // holder that loses its core makes the others wait out its time off (on
  // two cores, 4 shards served half of what 16 did).
  static int CountForThreads(unsigned threads);

  // The locks' fencing tokens, shared by every shard.
  TokenCounter& tokenCounter() { return tokenCounter_; }

 private:
  std::vector<std::unique_ptr<StoreShard>> shards_;
  TokenCounter tokenCounter_;
};

}  // namespace brindled

#endif  // BRINDLED_STORE_SHARDED_STORE_H_
