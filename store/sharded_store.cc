/*
 * Opens the shards all or nothing, maps a key to its shard by hash, and sizes the set from the
 * thread count.
 */
#include "store/sharded_store.h"

namespace brindled {

int ShardedStore::Open(
    int count, const std::function<std::unique_ptr<KvStore>()>& makeStore) {
  // Comes before the range check, so a rejected count also leaves the store closed.
  shards_.clear();
  if (count < 1 || count > kMaxShards) return 0;
  for (int i = 0; i < count; ++i) {
    auto shard = std::make_unique<StoreShard>();
    shard->set_index(i);
    if (shard->Open(makeStore ? makeStore() : nullptr) != 1) {
      shards_.clear();
      return 0;
    }
    shard->store()->UseTokenCounter(&tokenCounter_);
    shards_.push_back(std::move(shard));
  }
  return 1;
}

int ShardedStore::ShardIndex(int db, const char* key, size_t length,
                             int count) {
  if (count <= 1) return 0;
  constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t hash = kOffsetBasis;
  const uint64_t number = static_cast<uint64_t>(static_cast<int64_t>(db));
  for (int i = 0; i < 8; ++i) {
    hash ^= (number >> (8 * i)) & 0xffu;
    hash *= kPrime;
  }
  for (size_t i = 0; i < length; ++i) {
    // Without the cast, a byte from 0x80 up would sign-extend where char is signed and change the
    // hash's high bits.
    hash ^= static_cast<unsigned char>(key[i]);
    hash *= kPrime;
  }
  return static_cast<int>(hash % static_cast<uint64_t>(count));
}

int ShardedStore::CountForThreads(unsigned threads) {
  int count = 8;
  // 3 threads need 24, so count goes 8, 16, 32; from 5 threads on it ends at 64.
  while (count < kMaxShards && static_cast<unsigned>(count) < 8 * threads) {
    count *= 2;
  }
  return count;
}

}  // namespace brindled
