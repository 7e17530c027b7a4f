// Transaction: a connection's MULTI and WATCH state: the requests queued
// since MULTI, whether one was refused while queueing (EXEC then answers
// EXECABORT), and the keys it watches with their flag in the server's
// register (commands/watched_keys.h). EXEC, DISCARD, UNWATCH and the
// connection's end let the watches go.
//
// Bounds: a transaction queues at most kMaxQueued requests of at most
// kMaxQueuedBytes together; one past either is refused and fails the
// transaction. A connection watches at most kMaxWatched keys. The replay
// (logWrites 0) queues without bounds: its records were let through once.
//
// Threading: caller serializes (the connection's context). Ownership: owns
// the queued requests (copies); the register is the services' and must
// outlive it (null: watches are kept but nothing touches them).
#ifndef BRINDLED_COMMANDS_TRANSACTION_H_
#define BRINDLED_COMMANDS_TRANSACTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "commands/watched_keys.h"
#include "resp/resp_value.h"

namespace brindled {

class CommandContext;

class Transaction {
 public:
  static constexpr size_t kMaxQueued = 10000;
  static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
  static constexpr size_t kMaxWatched = 1024;

  struct Queued {
    std::unique_ptr<RespArray> request;
    const CommandRow* row;
  };

  explicit Transaction(WatchedKeys* registry) : registry_(registry) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { Unwatch(); }

  bool open() const { return open_; }
  bool failed() const { return failed_; }
  void Begin() {
    open_ = true;
    failed_ = false;
  }
  void Fail() { failed_ = true; }
  // Queues a copy of request. 1 queued; 0 past a bound (bounded 1), when
  // nothing is kept.
  [[nodiscard]] int Queue(const RespArray& request, const CommandRow* row,
                          int bounded);
  // Ends the transaction, handing its queued requests to *queued when given.
  void End(std::vector<Queued>* queued = nullptr);

  // Watches key of db (present: it had a live row). 0 when the key was
  // watched already.
  int Watch(int32_t db, std::string_view key, bool present);
  size_t watchedCount() const { return watched_.size(); }
  // True when a watched key was touched since it was watched.
  bool Touched() const {
    return watcher_.touched.load(std::memory_order_relaxed);
  }
  // The watched keys, for the shards EXEC holds.
  const std::set<std::pair<int32_t, std::string>>& watched() const {
    return watched_;
  }
  void Unwatch();

 private:
  WatchedKeys* const registry_;
  bool open_ = false;
  bool failed_ = false;
  std::vector<Queued> queued_;
  size_t queuedBytes_ = 0;
  WatchedKeys::Watcher watcher_;
  std::set<std::pair<int32_t, std::string>> watched_;
};

// True for the requests that run at once inside MULTI rather than queue:
// MULTI, EXEC, DISCARD, WATCH (which answer for themselves) and QUIT.
bool RunsAtOnce(const CommandRow& row);

// True for a request that names no key and still reaches the store
// (DBSIZE, KEYS, FLUSHDB, INFO, ...), or moves between databases (SELECT,
// COPY ... DB n, whose new key lies in another database's shard): EXEC
// holds every shard for it, and a script may not run it.
bool NeedsEveryShard(const CommandRow& row, const RespArray& request);

// Queues request for the open transaction and answers "+QUEUED", or
// refuses it past a bound and fails the transaction.
void QueueRequest(CommandContext& context, const RespArray& request,
                  const CommandRow* row);

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_TRANSACTION_H_
