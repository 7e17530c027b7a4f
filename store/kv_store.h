// KvStore: one connection to the shared in-memory database "mycachedb"
// together with the prepared statements every storage operation runs.
//
// Threading: caller serializes. A KvStore is used by one thread at a time,
// and every operation must run while that thread holds the store lock of
// the pool on the same database (store/kv_store_pool.h), which a StoreLease
// takes for it. A connection alone on a database of its own needs none.
// Ownership: owns its connection and statements; Close (also run by the
// destructor) finalizes and closes them. The shared database lives as long as
// one connection to it is open.
#ifndef BRINDLED_STORE_KV_STORE_H_
#define BRINDLED_STORE_KV_STORE_H_

#include <cstdint>
#include <string>

#include "base/clock.h"

struct sqlite3;
struct sqlite3_stmt;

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
  // Receives one row of a key walk; a nonzero result stops the walk.
  using RowVisitor = int (*)(void* context, int columnCount, char** columnTexts,
                             char** columnNames);

  KvStore() = default;
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;
  virtual ~KvStore();

  // Opens databaseName as a shared in-memory database, creates the table and
  // index if absent and prepares the statements. 1 opened, 0 failed (what
  // was opened stays for Close).
  [[nodiscard]] int Open(const char* databaseName);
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
  // 1 found (value handed to sink), 0 missing or expired (an expired row is
  // deleted), -1 error.
  int Get(int db, const char* key, int* valueLength, ValueSink sink,
          void* sinkContext, int64_t now = NowMs());
  // As Get; text receives the value cut at its first zero byte.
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
  // remainingMs > 0. 0 otherwise; a row with remainingMs <= 0 is deleted.
  int GetTtl(int db, const char* key, int64_t* remainingMs, int* hasExpiry);
  // Rows of the database, expired ones included; -1 on failure.
  int CountKeys(int db);
  // Rows that expire (expire_time > 0), expired ones included, per database:
  // counts[db] for 0 <= db < dbCount (other databases are left out). 1
  // counted, 0 failed. Rarely used, so prepared on every call.
  int CountExpiring(int64_t* counts, int dbCount);
  // 1 done, 0 failed.
  int ClearDb(int db);
  int ClearAll();
  // Visits the key of every live row of db (one column, "rkey"); rows
  // visited, -1 on failure.
  int ForEachKey(int db, RowVisitor visitor, void* visitorContext,
                 int64_t now = NowMs());
  // Deletes up to limit rows that are expired now, of every database.
  // Rows deleted, -1 when the statement is missing.
  int DeleteExpired(int limit);

  // Copies this connection's database, schema included, into the SQLite
  // file at path: pagesPerStep pages per step (-1: all in one), sleepMs
  // between steps. The file is written without a journal and not synced:
  // path should name a fresh file that the caller syncs and renames into
  // place afterwards (the snapshotter does). 1 written, 0 failed.
  [[nodiscard]] int BackupTo(const char* path, int pagesPerStep, int sleepMs);
  // Replaces this connection's database, schema included, with the content
  // of the SQLite file at path, pagesPerStep pages per step (-1: all in
  // one). 1 copied, 0 failed.
  [[nodiscard]] int RestoreFrom(const char* path, int pagesPerStep);
  // Checks the SQLite file at path before it is restored: it opens, is not
  // empty, passes PRAGMA quick_check and has table kvcache with its
  // columns. 1 sound; 0 damaged, with *problem saying what failed.
  [[nodiscard]] static int CheckSnapshotFile(const char* path,
                                             std::string* problem);
  // Copies into this connection's database every kvcache row of the
  // damaged SQLite file at path that can still be read, row by row,
  // skipping what cannot be read. Rows recovered (0 when none could be).
  int64_t SalvageFrom(const char* path);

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
    kDeleteExpiredInDb,  // prepared and finalized only
    kDelete,
    kExists,
    kSetExpire,
    kSelectTtl,
    kSelectExpired,
    kCount,
    kSelectKeys,
    kClearDb,
    kDeleteIfExpired,  // 0 < expire_time < now, as Get and the sweep see it
    kDeleteIfTtlOver,  // expire_time != 0 and <= now, as GetTtl sees it
    kStatementCount,
  };

  // Deletes the row only if it is still expired at now by the rule of
  // statement (kDeleteIfExpired or kDeleteIfTtlOver), so a write another
  // connection made after the expired read is never lost. 1 deleted, else 0.
  int DeleteIfStillExpired(Statement statement, int db, const char* key,
                           int64_t now);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[kStatementCount] = {};
};

#endif  // BRINDLED_STORE_KV_STORE_H_
