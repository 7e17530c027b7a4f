// KvStore: one private in-memory database (a shard's) and its one
// connection, together with the prepared statements every storage operation
// runs.
//
// Threading: caller serializes. A shard's KvStore is used by the thread that
// holds the shard (store/store_lease.h).
// Ownership: owns its connection, its statements and so its database; Close
// (also run by the destructor) finalizes and closes them.
#ifndef BRINDLED_STORE_KV_STORE_H_
#define BRINDLED_STORE_KV_STORE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "store/lock_tokens.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brindled {

// How Put treats an existing row; any other value behaves as Upsert.
enum PutMode : int {
  Upsert = 0,      // insert, or replace value and expiry
  InsertOnly = 1,  // only when no live row exists (an expired one is replaced)
  UpdateOnly = 2,  // only when a live row exists
};

class KvStore {
 public:
  // As now: no stored row counts as expired. The replay of the command log
  // judges rows so, since each record it holds was made while the row it
  // changes was live, whatever the clock says by the time it is replayed.
  static constexpr int64_t kEveryRowLive = 0;

  // Receives a stored value; bytes are valid only during the call and are
  // null when length is 0.
  using ValueSink = void (*)(void* context, const char* bytes, int length);

  KvStore() = default;
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;
  virtual ~KvStore();

  // Opens a fresh private in-memory database, creates the table and index
  // and prepares the statements. 1 opened, 0 failed (what was opened stays
  // for Close). Opening again starts a new, empty database.
  [[nodiscard]] int Open();
  // Safe to call repeatedly.
  void Close();

  // In all operations db is the database number and key zero-terminated
  // text; expireAt is milliseconds since 1970, 0 for none. A row is expired
  // when 0 < expire_time < now, and an expired row is absent to every
  // operation below but CountKeys, CountExpiring and the sweep, which see
  // the rows as stored. now is the moment rows are judged at, the clock's
  // unless given; 0 counts every stored row as live (kEveryRowLive).

  // Rows changed (1 stored, 0 nothing changed); -1 for a missing or empty
  // key or a failed statement.
  int Put(int db, const char* key, int valueLength, const char* value,
          int64_t expireAt, int mode, int64_t now = NowMs());

  // A lock's grant: stores owner as key's value when no live row holds the
  // key (an expired one is taken over), as Put InsertOnly does, and gives
  // the key a fencing token: *token when it is not 0 (a replayed grant; the
  // counter is raised to it), else the counter's next. 1 granted, with
  // *token the token and *tookOver whether an expired lock's grant was
  // replaced; 0 held; -1 as Put.
  int GrantLock(int db, const char* key, int ownerLength, const char* owner,
                int64_t expireAt, uint64_t* token, bool* tookOver,
                int64_t now = NowMs());
  // The token of key's grant while its value is still the grant's; 0 when
  // it has none (a key that changed since, or was never granted).
  uint64_t LockToken(int db, const char* key) const;
  // The tokens, for INFO (locks held) and the snapshot.
  const LockTokens& lockTokens() const { return tokens_; }
  // A snapshot's token of key: kept when the key has a row.
  void RestoreLockToken(int db, const char* key, uint64_t token);
  // Where tokens come from; the shards of a store share one. Until set,
  // the store's own.
  void UseTokenCounter(TokenCounter* counter) { tokenCounter_ = counter; }
  TokenCounter* tokenCounter() const { return tokenCounter_; }
  // 1 found (value handed to sink), 0 missing or expired (an expired row is
  // deleted), -1 error.
  int Get(int db, const char* key, int* valueLength, ValueSink sink,
          void* sinkContext, int64_t now = NowMs());
  // As Get, and *expireAt (when given) receives the live row's expiry (0
  // for none); 0 as well when no live row was found.
  int GetEntry(int db, const char* key, int* valueLength, ValueSink sink,
               void* sinkContext, int64_t* expireAt, int64_t now = NowMs());
  // As Get; text receives the value, every byte of it.
  int GetText(int db, const char* key, std::string* text,
              int64_t now = NowMs());
  // 1 when a live row is present, else 0 (an expired row is deleted).
  int Exists(int db, const char* key, int64_t now = NowMs());
  // Deletes a live row: 1 deleted, 0 none (an expired row stays for the
  // sweeper), -1 for a failed statement.
  int Delete(int db, const char* key, int64_t now = NowMs());
  // 1 when a live row was changed, else 0. The current expiry is not looked
  // at beyond that.
  int SetExpire(int db, const char* key, int64_t expireAt,
                int64_t now = NowMs());
  // 1 live row found: hasExpiry 0 for a row without expiry, else 1 with
  // remainingMs >= 0 (0 at its expiry's millisecond, when Get finds the row
  // too). 0 otherwise; a row with remainingMs < 0 is deleted.
  int GetTtl(int db, const char* key, int64_t* remainingMs, int* hasExpiry,
             int64_t now = NowMs());
  // Rows of the database, expired ones included; -1 on failure.
  int CountKeys(int db);
  // Rows that expire (expire_time > 0), expired ones included, per database:
  // counts[db] for 0 <= db < dbCount (other databases are left out). 1
  // counted, 0 failed. Rarely used, so prepared on every call.
  int CountExpiring(int64_t* counts, int dbCount);
  // 1 done, 0 failed.
  int ClearDb(int db);
  int ClearAll();
  // A walk in slices: visits, in key order, the keys of up to limit live
  // rows of db that sort after the afterLength bytes at after (from the
  // first key when afterLength is 0). sink gets each key's stored bytes.
  // Keys visited, -1 on failure; fewer than limit: the walk is at its end.
  int ListKeysAfter(int db, const char* after, int afterLength, int limit,
                    ValueSink sink, void* sinkContext, int64_t now = NowMs());
  // The same walk over the keys that also sort before the beforeLength
  // bytes at before (a walk of one prefix's keys).
  int ListKeysBetween(int db, const char* after, int afterLength,
                      const char* before, int beforeLength, int limit,
                      ValueSink sink, void* sinkContext, int64_t now = NowMs());
  // The greatest key of db, its row live or not, into *key: 1 found, 0 db
  // has no row, -1 on failure. Rarely used (RANDOMKEY's range), so
  // prepared on every call.
  int LastKey(int db, std::string* key);
  // Deletes up to limit rows that are expired now, of every database.
  // Rows deleted, -1 when the statement is missing.
  int DeleteExpired(int limit);

  // A transaction around several operations (a batch's group): one commit
  // instead of one per statement. 1 done, 0 failed; a failed Commit rolls
  // back, so none of the group's changes stay.
  [[nodiscard]] int Begin();
  [[nodiscard]] int Commit();

  // Appends every row of this database to table kvcache of the SQLite file
  // at path (store/snapshot_file.h makes it), and the tokens of its locks
  // to table locktoken, through an ATTACH. 1 copied;
  // 0 failed, with *error the errno behind the failure (ENOSPC for a full
  // disk; 0 when SQLite names none) and *message SQLite's message for it,
  // both read before anything after the failed statement resets them.
  [[nodiscard]] int CopyRowsTo(const char* path, int* error,
                               std::string* message);

  // Counts the changes a reader can see: rows stored, changed or deleted
  // while live, databases cleared (not the removal of expired rows). Read
  // from any thread without holding the shard: a reader of several shards
  // that finds a shard's count unchanged since it read there saw it as it
  // still is.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // The raw connection, for snapshots; null while closed.
  sqlite3* connection() const { return db_; }

 protected:
  // Runs between an expired read (or the selection of DeleteExpired) and the
  // delete it leads to; tests override it to rewrite the row in that gap.
  virtual void BeforeExpiredDelete(int /*db*/, const char* /*key*/) {}

 private:
  // The statements, in the order they are prepared.
  enum Statement {
    kUpsert,
    kInsertOnly,
    kUpdateOnly,
    kSelectValue,
    kDelete,
    kExists,
    kSetExpire,
    kSelectTtl,
    kSelectExpired,
    kCount,
    kSelectKeysAfter,
    kSelectKeysBetween,
    kClearDb,
    kDeleteIfExpired,  // 0 < expire_time < now, as Get and the sweep see it
    kDeleteIfTtlOver,  // expire_time != 0 and < now, as GetTtl sees it
    kBegin,
    kCommit,
    kRollback,
    kStatementCount,
  };

  // Deletes the row only if it is still expired at now by the rule of
  // statement (kDeleteIfExpired or kDeleteIfTtlOver), so a write another
  // connection made after the expired read is never lost. 1 deleted, else 0.
  int DeleteIfStillExpired(Statement statement, int db, const char* key,
                           int64_t now);

  // Runs kSelectKeysAfter or kSelectKeysBetween, its parameters bound but
  // for after, now and limit.
  int ListKeys(sqlite3_stmt* statement, const char* after, int afterLength,
               int limit, ValueSink sink, void* sinkContext, int64_t now);

  // Steps one of kBegin, kCommit, kRollback: 1 done, 0 failed.
  int RunControl(Statement which);

  void NoteChange() { changes_.fetch_add(1, std::memory_order_release); }

  // Put without forgetting the key's token: a grant sets it itself.
  int PutRow(int db, const char* key, int valueLength, const char* value,
             int64_t expireAt, int mode, int64_t now);
  // Copies the tokens into the attached snapshot's table locktoken.
  bool CopyTokensTo();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[kStatementCount] = {};
  LockTokens tokens_;
  TokenCounter ownCounter_;
  TokenCounter* tokenCounter_ = &ownCounter_;
  // On a line of its own: other threads read it while the holder writes.
  alignas(64) std::atomic<uint64_t> changes_{0};
};

}  // namespace brindled

#endif  // BRINDLED_STORE_KV_STORE_H_
