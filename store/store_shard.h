// StoreShard: one part of the store. A private in-memory SQLite database
// with its one connection (a KvStore) and the lock every statement on it
// runs under. Shards share nothing, so statements on different shards run
// at once on different cores; a key always lives in the shard its hash
// names (store/sharded_store.h).
//
// Threading: the KvStore is used only by a thread that holds the shard,
// through a StoreLease (store/store_lease.h). Open and Close run while no
// one uses the shard.
// Ownership: owns its connection.
#ifndef BRINDLED_STORE_STORE_SHARD_H_
#define BRINDLED_STORE_STORE_SHARD_H_

#include <atomic>
#include <memory>
#include <thread>

#include "base/parking_lock.h"
#include "base/thread_annotations.h"
#include "store/kv_store.h"

namespace brindled {

// Aligned to a cache line: the locks of neighbouring shards must not share
// one, or every hold of one slows the others.
class alignas(64) StoreShard {
 public:
  StoreShard() = default;
  StoreShard(const StoreShard&) = delete;
  StoreShard& operator=(const StoreShard&) = delete;
  ~StoreShard() = default;

  // Opens the shard's database on store (a KvStore when null; tests hand in
  // one with hooks). 1 opened, 0 failed.
  [[nodiscard]] int Open(std::unique_ptr<KvStore> store = nullptr);

  // The connection, for the thread that holds the shard; null while closed.
  KvStore* store() const { return store_.get(); }
  // Its place in the store (ShardedStore::shard), fixed once opened.
  int index() const { return index_; }
  void set_index(int index) { index_ = index; }

  // True when this thread holds the shard.
  bool HeldHere() const {
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // Takes and gives back the shard for this thread; StoreLease pairs them.
  void Take() ACQUIRE(lock_) {
    lock_.Lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  // The same, unless a script that ran past its time holds the shard: false
  // then, at once or as soon as it is marked while this thread waits.
  [[nodiscard]] bool TakeUnlessBusy() TRY_ACQUIRE(true, lock_) {
    if (scriptBusy()) {
      if (!lock_.TryLock()) return false;
    } else if (!lock_.LockUnless(scriptBusy_)) {
      return false;
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
  }
  // Marked by the holding script while it runs past its time.
  void SetScriptBusy(bool busy) {
    scriptBusy_.store(busy, std::memory_order_release);
  }
  bool scriptBusy() const {
    return scriptBusy_.load(std::memory_order_acquire);
  }
  void Give() RELEASE(lock_) {
    owner_.store(std::thread::id(), std::memory_order_release);
    lock_.Unlock();
  }

 private:
  // Statements are the holds ParkingLock is made for.
  ParkingLock lock_;
  // The holder; compared with the caller's id, so only the holder ever
  // finds its own id here.
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> scriptBusy_{false};
  std::unique_ptr<KvStore> store_;
  int index_ = 0;
};

}  // namespace brindled

#endif  // BRINDLED_STORE_STORE_SHARD_H_
