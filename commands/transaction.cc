/*
 * Holds a connection's queued requests and its watches, and decides how a request sent inside
 * MULTI is taken. QueueRequest stores a copy and answers; a refusal marks the transaction failed,
 * which HandleExec reads before End clears it. End leaves the watches in place, so EXEC can still
 * test Touched before it calls Unwatch.
 */
#include "commands/transaction.h"

#include "commands/command_context.h"
#include "commands/handlers.h"

namespace brindled {

namespace {

constexpr std::string_view kQueued = "+QUEUED\r\n";
constexpr std::string_view kTooLong =
    "-ERR transaction too long: at most 10000 requests and 64 MiB of them "
    "are queued.\r\n";
constexpr std::string_view kUnwatchWrongArgs =
    "-ERR wrong number of arguments for 'unwatch' command\r\n";

}  // namespace

int Transaction::Queue(const RespArray& request, const CommandRow* row,
                       int bounded) {
  const size_t bytes = static_cast<size_t>(request.encodedLength());
  // Compares with the room left: with 60 MiB queued, a request of 4 MiB still fits and one byte
  // more is refused.
  if (bounded == 1 && (queued_.size() >= kMaxQueued ||
                       bytes > kMaxQueuedBytes - queuedBytes_)) {
    return 0;
  }
  auto copy = std::make_unique<RespArray>();
  for (int i = 0; i < request.Count(); ++i) {
    const RespBulkString* arg = request.BulkItem(i);
    copy->AddBulk(arg->data(), arg->length());
  }
  queued_.push_back({std::move(copy), row});
  queuedBytes_ += bytes;
  return 1;
}

void Transaction::End(std::vector<Queued>* queued) {
  open_ = false;
  failed_ = false;
  if (queued != nullptr) queued->swap(queued_);
  // Their memory goes back at once: a transaction may have queued much.
  std::vector<Queued>().swap(queued_);
  queuedBytes_ = 0;
}

int Transaction::Watch(int32_t db, std::string_view key, bool present) {
  // A repeated WATCH stops here, so the register has one entry per key and keeps the first look's
  // present.
  if (!watched_.emplace(db, std::string(key)).second) return 0;
  if (registry_ != nullptr) registry_->Add(&watcher_, db, key, present);
  return 1;
}

void Transaction::Unwatch() {
  if (registry_ != nullptr) {
    for (const auto& [db, key] : watched_)
      registry_->Remove(&watcher_, db, key);
  }
  watched_.clear();
  // Cleared after the removals: a Touch that comes before them could otherwise leave the flag set
  // for the next transaction.
  watcher_.touched.store(false, std::memory_order_relaxed);
}

bool RunsAtOnce(const CommandRow& row) {
  return row.handler == HandleMulti || row.handler == HandleExec ||
         row.handler == HandleDiscard || row.handler == HandleWatch ||
         row.handler == HandleQuit;
}

void QueueRequest(CommandContext& context, const RespArray& request,
                  const CommandRow* row) {
  Transaction& transaction = context.transaction;
  // UNWATCH is queued, so its count is checked now; otherwise the error would show only while EXEC
  // runs the queue.
  if (row->handler == HandleUnwatch && request.Count() != 1) {
    transaction.Fail();
    context.reply.Set(kUnwatchWrongArgs);
    return;
  }
  if (transaction.Queue(request, row, context.logWrites) != 1) {
    transaction.Fail();
    context.reply.Set(kTooLong);
    return;
  }
  context.reply.Set(kQueued);
}

}  // namespace brindled
