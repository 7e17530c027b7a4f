// ExpiredKeySweeper: the background thread that deletes expired keys in
// batches. Keys nobody reads would otherwise stay in memory for ever.
//
// Threading: Start and Stop on one thread (the main thread); the sweeps run
// on the sweeper's own thread, holding one shard at a time.
// Ownership: owns its thread. The store must outlive Stop (the destructor
// stops the thread too).
#ifndef BRINDLED_APP_EXPIRED_KEY_SWEEPER_H_
#define BRINDLED_APP_EXPIRED_KEY_SWEEPER_H_

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class ShardedStore;

class ExpiredKeySweeper {
 public:
  ExpiredKeySweeper() = default;
  ExpiredKeySweeper(const ExpiredKeySweeper&) = delete;
  ExpiredKeySweeper& operator=(const ExpiredKeySweeper&) = delete;
  ~ExpiredKeySweeper();

  // Starts the thread: every interval, up to limit expired rows of all
  // databases and shards deleted from store (null: none). True when the
  // thread runs (also when it already ran); false for a zero interval, and
  // false when the thread could not be created, since then nothing is swept.
  [[nodiscard]] bool Start(std::chrono::milliseconds interval, int limit,
                           ShardedStore* store);
  // Wakes the thread and returns once it has ended; a sweep under way
  // finishes its deletions first. Safe to call when not started, and more
  // than once.
  void Stop();
  bool running() const { return thread_.joinable(); }

  // One sweep's deletions on the calling thread: up to limit rows that are
  // expired now, over all shards, each held in turn; the sweep after it
  // starts at the next shard, so that a small limit reaches every one.
  // Rows deleted; -1 for a null store or a missing statement. The deletions
  // are not written to the command log.
  int SweepOnce(ShardedStore* store, int limit);

 private:
  void Loop();

  // Set by Start before the thread exists, then read by the thread alone.
  std::chrono::milliseconds interval_{0};
  int limit_ = 0;
  ShardedStore* store_ = nullptr;
  // The shard the next sweep starts at; the sweeping thread's alone.
  int nextShard_ = 0;

  std::thread thread_;
  Mutex lock_;
  CondVar wake_;
  bool stop_ GUARDED_BY(lock_) = false;
};

}  // namespace brindled

#endif  // BRINDLED_APP_EXPIRED_KEY_SWEEPER_H_
