// ExpiredKeySweeper: the background thread that deletes expired keys in
// batches and, after each sweep, runs the server's periodic work (writing
// the command log's buffer).
//
// Threading: Start and Stop on the main thread; the thread runs its own
// loop. The store it is given is used by that thread alone, under the store
// lock.
// Ownership: owns its thread. The store and whatever afterSweep touches must
// outlive Stop.
#ifndef BRINDLED_APP_EXPIRED_KEY_SWEEPER_H_
#define BRINDLED_APP_EXPIRED_KEY_SWEEPER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class KvStore;

class ExpiredKeySweeper {
 public:
  ExpiredKeySweeper() = default;
  ExpiredKeySweeper(const ExpiredKeySweeper&) = delete;
  ExpiredKeySweeper& operator=(const ExpiredKeySweeper&) = delete;
  ~ExpiredKeySweeper();

  // Every intervalSeconds: up to limit expired rows deleted through store,
  // then afterSweep(). False when intervalSeconds is 0 (no thread).
  bool Start(int intervalSeconds, int limit, KvStore* store,
             std::function<void()> afterSweep);
  // Wakes the thread and returns once it has ended; a sweep under way
  // finishes first. Safe to call when not started.
  void Stop();

 private:
  void Loop();

  int intervalSeconds_ = 0;
  int limit_ = 0;
  KvStore* store_ = nullptr;
  std::function<void()> afterSweep_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by lock_
};

#endif  // BRINDLED_APP_EXPIRED_KEY_SWEEPER_H_
