/*
 * Carries the effects of a write to the connections that watch or wait for its keys, and then to
 * the command log. Touching comes first and happens even when nothing is logged. A record is then
 * either appended at once or added to one held buffer, which is divided into runs of the same
 * database. Release hands those runs to the log in a single append and empties the buffer. The
 * runs are offsets into the buffer, so the two must always be filled and cleared together.
 */
#include "commands/command_context.h"

#include <cstring>
#include <memory>

#include "cmdlog/command_log_sink.h"
#include "cmdlog/log_format.h"
#include "commands/command_log_records.h"
#include "commands/command_table.h"
#include "commands/handlers.h"
#include "commands/watched_keys.h"
#include "resp/decimal.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

// Requests up to this size are encoded on the stack rather than in a block
// of their own; that covers nearly every SET.
constexpr size_t kStackRecordSize = 1024;

}  // namespace

StoreShard* CommandContext::Shard(const char* key) const {
  return services_->store->ShardFor(selectedDb, key);
}

void CommandReply::SetInteger(int64_t value) {
  char digits[kIntegerReplySize];
  const size_t length = FormatIntegerReply(value, digits);
  Set(std::string_view(digits, length));
}

// Lets callers skip measuring the key when nobody would be told; TouchKey tests the same counts
// again for each side.
bool CommandContext::Touching(bool wakeWaiters) const {
  const WatchedKeys* watched = services_->watchedKeys;
  const LockWaiters* waiters = services_->lockWaiters;
  return (watched != nullptr && watched->count() != 0) ||
         (wakeWaiters && waiters != nullptr && waiters->count() != 0);
}

void CommandContext::TouchKey(std::string_view key, bool wakeWaiters) const {
  WatchedKeys* watched = services_->watchedKeys;
  if (watched != nullptr && watched->count() != 0) {
    watched->Touch(selectedDb, key);
  }
  LockWaiters* waiters = services_->lockWaiters;
  if (wakeWaiters && waiters != nullptr && waiters->count() != 0) {
    waiters->Touch(selectedDb, key);
  }
}

void CommandContext::TouchWatched(const RespArray& record,
                                  bool wakeWaiters) const {
  WatchedKeys* watched = services_->watchedKeys;
  // Dropping the pointer here makes the waiting side false for the rest of the method, whoever is
  // in line.
  LockWaiters* waiters = wakeWaiters ? services_->lockWaiters : nullptr;
  const bool watching = watched != nullptr && watched->count() != 0;
  const bool waiting = waiters != nullptr && waiters->count() != 0;
  if (!watching && !waiting) return;
  const CommandRow* row = FindCommand(record);
  if (row == nullptr) return;
  // A flush names no keys, so it is recognised by its handler and touches a whole database, or
  // every database for HandleFlushAll.
  if (row->handler == HandleFlushAll || row->handler == HandleFlushDb) {
    const bool all = row->handler == HandleFlushAll;
    if (watching) {
      watched->TouchFlushed(all ? WatchedKeys::kEveryDatabase : selectedDb);
    }
    if (waiting) {
      waiters->TouchFlushed(all ? LockWaiters::kEveryDatabase : selectedDb);
    }
    return;
  }
  const int count = record.Count();
  const int keys = KeyCount(*row, count);
  // Steps through the key positions given by the command's row: with first 1 and step 2, two keys
  // are read from items 1 and 3, and item 2 is passed over.
  for (int i = 0, at = row->keys.first; i < keys; ++i, at += row->keys.step) {
    const RespBulkString* key = record.BulkItem(at);
    if (key == nullptr || key->IsNil()) continue;
    TouchKey(key->view(), wakeWaiters);
  }
}

// Must run before the record's bytes are added, since it takes the buffer's current size as the
// start. After 50 bytes for database 0, a record for database 1 opens a second part at 50; further
// records for database 1 add no part.
void CommandContext::NoteHeldDatabase() {
  if (heldParts_.empty() || heldParts_.back().db != selectedDb) {
    heldParts_.push_back({selectedDb, heldRecords_.size()});
  }
}

void CommandContext::PublishDetails() const {
  if (clientEntry == nullptr) return;
  PublishedDetails details;
  details.db = selectedDb;
  details.protocol = client.protocol;
  details.name = client.name;
  details.libraryName = client.libraryName;
  details.libraryVersion = client.libraryVersion;
  clientEntry->Publish(details);
}

void CommandContext::LogRequest(const RespArray& request) {
  TouchWatched(request);
  CommandLogSink* sink = services_->commandLog;
  if (logWrites != 1 || sink == nullptr) return;
  touchedLog_ = true;
  const size_t length = static_cast<size_t>(request.encodedLength());
  if (holdRecords_) {
    NoteHeldDatabase();
    ++heldCount_;
    const size_t at = heldRecords_.size();
    // Encodes straight into the grown buffer, avoiding a copy. A failed encoding is cut off again,
    // so its partial bytes never reach the log.
    heldRecords_.resize(at + length);
    if (request.EncodeTo(heldRecords_.data() + at) != 1)
      heldRecords_.resize(at);
    return;
  }
  // A request of 1023 bytes is still encoded on the stack; one of 1024 takes the heap block below.
  if (length < kStackRecordSize) {
    char record[kStackRecordSize];
    if (request.EncodeTo(record) == 1) {
      Put(sink, record, length);
    }
    return;
  }
  std::unique_ptr<char[]> record = request.Encode();
  if (record) Put(sink, record.get(), length);
}

void CommandContext::LogExpiry(const char* key, int64_t expireAt,
                               bool wakeWaiters) {
  if (Touching(wakeWaiters)) {
    TouchKey(std::string_view(key, std::strlen(key)), wakeWaiters);
  }
  CommandLogSink* sink = services_->commandLog;
  if (logWrites != 1 || sink == nullptr) return;
  char record[kExpiryRecordSize];
  const size_t length = FormatExpiryRecord(key, expireAt, record);
  // No record was made, so nothing is appended and touchedLog_ is left as it was.
  if (length == 0) return;
  Append(record, length);
}

void CommandContext::LogGrant(const char* key, std::string_view owner,
                              uint64_t token) {
  // Passing false leaves those waiting for the lock in line, as the grant has just taken it again.
  if (Touching(false)) TouchKey(std::string_view(key, std::strlen(key)), false);
  CommandLogSink* sink = services_->commandLog;
  if (logWrites != 1 || sink == nullptr) return;
  const std::string record = FormatGrantRecord(key, owner, token);
  Append(record.data(), record.size());
}

// The callers have already checked that logging is on and the sink is not null; the direct path
// relies on that. Held bytes are copied, so the caller's buffer may go afterwards.
void CommandContext::Append(const char* record, size_t length) {
  touchedLog_ = true;
  if (holdRecords_) {
    NoteHeldDatabase();
    ++heldCount_;
    heldRecords_.append(record, length);
    return;
  }
  Put(services_->commandLog, record, length);
}

void CommandContext::Put(CommandLogSink* sink, const char* record,
                         size_t length) {
  // The part only points at the record, whose bytes must stay in place until the append returns.
  const LogPart part = {selectedDb, record, length};
  (void)sink->AppendInLane(StoreLease::SoleShard(), &part, 1);
}

void CommandContext::Release(bool framed) {
  holdRecords_ = false;
  CommandLogSink* sink = services_->commandLog;
  // Without held bytes or a sink nothing is appended, not even an empty frame. Held bytes imply at
  // least one part, because each is noted before its bytes are added, so front() and back() below
  // are valid.
  if (!heldRecords_.empty() && sink != nullptr) {
    std::vector<LogPart> parts;
    parts.reserve(heldParts_.size() + 2);
    // The opening record takes the first part's database and the closing one the last part's, so
    // the frame itself causes no change of database in the log.
    if (framed) {
      parts.push_back({heldParts_.front().db, kFrameBeginRecord.data(),
                       kFrameBeginRecord.size()});
    }
    for (size_t i = 0; i < heldParts_.size(); ++i) {
      // A part ends where the next begins, and the last at the buffer's end: starts 0 and 50 in 80
      // bytes give lengths 50 and 30.
      const size_t end = i + 1 < heldParts_.size() ? heldParts_[i + 1].begin
                                                   : heldRecords_.size();
      parts.push_back({heldParts_[i].db,
                       heldRecords_.data() + heldParts_[i].begin,
                       end - heldParts_[i].begin});
    }
    if (framed) {
      parts.push_back({heldParts_.back().db, kFrameEndRecord.data(),
                       kFrameEndRecord.size()});
    }
    // Still under the shards of the records' keys: one shard's records
    // join its lane, several shards' take the shared path.
    (void)sink->AppendInLane(StoreLease::SoleShard(), parts.data(),
                             parts.size());
  }
  // Only after the append, because the parts handed to the sink point into this buffer.
  heldRecords_.clear();
  heldParts_.clear();
  heldCount_ = 0;
  // A group's records can be large (values): their block is not kept.
  if (heldRecords_.capacity() > 64 * 1024) std::string().swap(heldRecords_);
}

}  // namespace brindled
