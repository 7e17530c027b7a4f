// LockWaiters: the lines of connections waiting for locks (LOCK ... WAIT),
// one per database and key, oldest first, and the counters INFO shows of
// locks. Only the first of a line may take its lock while others wait, so
// waiters are granted in the order they asked. Every logged change of a key
// but a grant (UNLOCK, DEL, SET, a renewal, a flush) wakes the first of its
// line, which tries again; the first also wakes by itself when the lock
// expires, and a waiter that leaves while first wakes the next.
//
// Races: a LOCK that finds its key held joins the line while it still
// holds the key's shard, and a release changes the key under that shard,
// so no release slips between a failed try and joining. A touch first reads
// a relaxed count of waiters, so writes cost nothing while nobody waits;
// the shard's lock orders that read after any join of its keys.
//
// Threading: safe from any thread. A Waiter's wake runs under the lines'
// mutex, on the thread that released the lock: it must only hand the turn
// over (post it), never run the waiter's request itself.
// Ownership: built with the server's services and outlives every
// connection; a Waiter is its connection's and leaves its line when it is
// destroyed.
#ifndef BRINDLED_COMMANDS_LOCK_WAITERS_H_
#define BRINDLED_COMMANDS_LOCK_WAITERS_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class LockWaiters {
 public:
  class Waiter {
   public:
    // wake gives the connection its turn; safe from any thread.
    Waiter(LockWaiters* lines, std::function<void()> wake)
        : lines_(lines), wake_(std::move(wake)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { Leave(); }

    // Whether a wake came since the last call.
    bool TakeWoken() {
      return woken_.exchange(false, std::memory_order_acq_rel);
    }
    // In a line; read and changed only by the connection's thread.
    bool inLine() const { return inLine_; }
    // Leaves the line it is in, if any.
    void Leave() {
      if (inLine_ && lines_ != nullptr) lines_->Leave(this, kLockFree);
    }
    // Leaves its line with the lock granted, held until expireAt (0: no
    // expiry).
    void LeaveGranted(int64_t expireAt) {
      if (inLine_ && lines_ != nullptr) lines_->Leave(this, expireAt);
    }
    // When the connection tries again by itself at the latest (wall-clock
    // milliseconds, -1: only once woken), as it parks.
    void SetRetryAt(int64_t at) {
      retryAt_.store(at, std::memory_order_relaxed);
    }
    int64_t retryAt() const { return retryAt_.load(std::memory_order_relaxed); }

   private:
    friend class LockWaiters;
    void Wake() {
      woken_.store(true, std::memory_order_release);
      if (wake_) wake_();
    }

    LockWaiters* const lines_;
    const std::function<void()> wake_;
    std::atomic<bool> woken_{false};
    std::atomic<int64_t> retryAt_{-1};
    bool inLine_ = false;
    // The line's name while in one.
    std::string name_;
  };

  LockWaiters() = default;
  LockWaiters(const LockWaiters&) = delete;
  LockWaiters& operator=(const LockWaiters&) = delete;

  // Puts waiter at the back of the line of key in db; one already in a
  // line keeps its place.
  void Join(Waiter* waiter, int32_t db, std::string_view key) EXCLUDES(mutex_);
  // Takes waiter out of its line. When it was first the next is woken:
  // always when the lock may be free (heldUntil kLockFree), and after a
  // grant to waiter only when the lock expires (heldUntil, 0: never)
  // before the next would try again anyway.
  static constexpr int64_t kLockFree = -1;
  void Leave(Waiter* waiter, int64_t heldUntil) EXCLUDES(mutex_);
  // True when waiter (null: a request that does not wait) may take the lock
  // of key now: nobody waits for it, or waiter is first in its line.
  bool MayTake(const Waiter* waiter, int32_t db, std::string_view key) const
      EXCLUDES(mutex_);
  // Waiters in the line of key.
  int64_t CountFor(int32_t db, std::string_view key) const EXCLUDES(mutex_);

  // A change of key in db: its first waiter tries again.
  void Touch(int32_t db, std::string_view key) EXCLUDES(mutex_);
  // A flush of db, or of every database when db is kEveryDatabase.
  static constexpr int32_t kEveryDatabase = -1;
  void TouchFlushed(int32_t db) EXCLUDES(mutex_);

  // Waiters in all lines now, and the bytes their entries take.
  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  int64_t memory() const { return memory_.load(std::memory_order_relaxed); }

  // What INFO counts of locks since start: grants (a take-over of an
  // expired lock is one), take-overs alone, and waits that ended without a
  // grant.
  std::atomic<int64_t> grants{0};
  std::atomic<int64_t> takeOvers{0};
  std::atomic<int64_t> waitTimeouts{0};

 private:
  // The bytes one waiter's entry takes in its line.
  static int64_t EntryBytes(const std::string& name);
  bool Idle() const { return count() == 0; }

  mutable Mutex mutex_;
  std::unordered_map<std::string, std::deque<Waiter*>> lines_
      GUARDED_BY(mutex_);
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> memory_{0};
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_LOCK_WAITERS_H_
