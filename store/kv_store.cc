/*
 * Stores keys, values and expiries in one SQLite table, running through statements that Open
 * prepares once and Close finalizes. A typical operation takes its statement from statements_,
 * binds every parameter, steps it, copies out what it needs and resets it, so the next call finds
 * it idle. Writes that change a live row raise the change count and keep tokens_ in step with the
 * row: Put and Delete drop a key's token, SetExpire moves its expiry, GrantLock sets a new one.
 * GetEntry, Exists, GetTtl and the sweep in DeleteExpired remove expired rows through
 * DeleteIfStillExpired, which tests the expiry again inside the delete. Open must succeed before
 * the operations do useful work.
 */
#include "store/kv_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "store/page_cache.h"

namespace brindled {

namespace {

// Keyed by (dbno, rkey) alone, without a rowid: one b-tree per row instead of
// two. The expiry index holds only the rows that expire, so a write of a
// key without expiry does not touch it.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kvcache (  dbno INTEGER,   rkey TEXT,   "
    "rvalue BLOB,   expire_time INTEGER DEFAULT 0,  PRIMARY KEY(dbno, rkey)) "
    "WITHOUT ROWID;";
// SQLite uses a partial index only for a query whose WHERE implies the index's own condition. That
// is why the sweep's SELECT and the one in CountExpiring spell out expire_time > 0; without that
// term they would scan the whole table.
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_kv_expire ON kvcache(expire_time) WHERE "
    "expire_time > 0;";
// A freed page of memory need not be zeroed; 8 KiB pages keep a 1 KiB value
// inside its row instead of on an overflow page of its own.
constexpr const char* kSettings =
    "PRAGMA secure_delete=OFF; PRAGMA page_size=8192; "
    "PRAGMA journal_mode=MEMORY;";
constexpr const char* kClearAll = "DELETE FROM kvcache";

// Indexed by KvStore::Statement.
constexpr const char* kStatementSql[] = {
    "INSERT INTO kvcache(dbno, rkey, rvalue, expire_time) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(dbno, rkey) DO UPDATE SET rvalue = excluded.rvalue, "
    "expire_time = excluded.expire_time",
    // An expired row is taken over in the same statement, so of two clients
    // racing for it exactly one wins.
    "INSERT INTO kvcache(dbno, rkey, rvalue, expire_time) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(dbno, rkey) DO UPDATE SET rvalue = excluded.rvalue, "
    "expire_time = excluded.expire_time WHERE kvcache.expire_time > 0 AND "
    "kvcache.expire_time < ?5",
    "UPDATE kvcache SET rvalue = ?, expire_time = ? WHERE rkey = ? AND dbno = "
    "? AND NOT (expire_time > 0 AND expire_time < ?)",
    "SELECT rvalue, expire_time FROM kvcache WHERE rkey = ? AND dbno = ?",
    // An expired row is left to the sweeper: deleting it too would take a
    // RETURNING clause to tell it from a live one, which doubles the cost.
    "DELETE FROM kvcache WHERE rkey = ? AND dbno = ? AND NOT (expire_time > 0 "
    "AND expire_time < ?)",
    "SELECT expire_time FROM kvcache WHERE rkey = ? AND dbno = ? LIMIT 1",
    "UPDATE kvcache SET expire_time = ? WHERE rkey = ? AND dbno = ? AND NOT "
    "(expire_time > 0 AND expire_time < ?)",
    "SELECT expire_time FROM kvcache WHERE rkey = ? AND dbno = ?",
    "SELECT dbno, rkey FROM kvcache WHERE expire_time > 0 AND expire_time < ? "
    "LIMIT ?",
    "SELECT COUNT(rkey) FROM kvcache WHERE dbno = ?",
    // The primary key's order, so a slice resumes with one seek.
    "SELECT rkey FROM kvcache WHERE dbno = ?1 AND rkey > ?2 AND NOT "
    "(expire_time > 0 AND expire_time < ?3) ORDER BY rkey LIMIT ?4",
    "SELECT rkey FROM kvcache WHERE dbno = ?1 AND rkey > ?2 AND rkey < ?5 "
    "AND NOT (expire_time > 0 AND expire_time < ?3) ORDER BY rkey LIMIT ?4",
    "DELETE FROM kvcache WHERE dbno = ?",
    "DELETE FROM kvcache WHERE rkey = ? AND dbno = ? AND expire_time > 0 AND "
    "expire_time < ?",
    "DELETE FROM kvcache WHERE rkey = ? AND dbno = ? AND expire_time <> 0 AND "
    "expire_time < ?",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

// A zero-length value must still bind as an empty blob, not as NULL.
constexpr char kEmptyValue[1] = {0};

// The C++ twin of the test written into the SQL texts; the two must agree. The bound is strict: a
// row with expiry 1000 is live at 1000 and expired at 1001. Zero and negative expiries are never
// expired here, and with now 0 no row is, which is what makes kEveryRowLive work.
bool IsExpired(int64_t expireAt, int64_t now) {
  return expireAt > 0 && expireAt < now;
}

// Keeps the empty key out of PutRow, so that "" can stand for the start of a walk in ListKeys.
bool MissingKey(const char* key) { return key == nullptr || key[0] == '\0'; }

// SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so key must stay
// unchanged until the statement has been stepped and reset. The length -1 makes it read up to the
// terminating zero.
void BindKey(sqlite3_stmt* statement, int index, const char* key) {
  sqlite3_bind_text(statement, index, key, -1, SQLITE_STATIC);
}

// The sink GetText hands to Get, with the target string as context. A null target is accepted and
// the value dropped.
void CopyText(void* context, const char* bytes, int length) {
  auto* text = static_cast<std::string*>(context);
  if (text == nullptr) return;
  if (bytes == nullptr || length <= 0) {
    text->clear();
    return;
  }
  // Assigned by length, so zero bytes inside a value are kept.
  text->assign(bytes, static_cast<size_t>(length));
}

}  // namespace

KvStore::~KvStore() { Close(); }

// Each step leaves its result in a member at once, so a failure halfway can simply return 0:
// Close, or the next Open, releases whatever exists by then. Statements not yet prepared stay
// null, and the operations that use them test for that.
int KvStore::Open() {
  // This catches a missing or surplus text but not a swapped one: the texts must also stand in the
  // order of the Statement enum, since the enum value is the index.
  static_assert(std::size(kStatementSql) == kStatementCount,
                "one SQL text per statement");
  // Before SQLite's first use: its memory statistics take a global mutex on
  // every allocation, which nothing here reads; and the page cache.
  static const bool configured = [] {
    // Settled once per process by the static initializer, because sqlite3_config is refused after
    // SQLite has been initialized. The statistics call runs first and its result is kept aside, so
    // the page cache is installed even when that call fails. A refusal does not stop Open.
    const bool statistics =
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    return InstallPageCache() && statistics;
  }();
  (void)configured;
  // Without this, opening again would leak the old connection and overwrite the pointers to its
  // statements.
  Close();
  // A private database: its connection is the only one, so no statement
  // ever waits on another connection's locks. Named ":memory:" rather than
  // opened with SQLITE_OPEN_MEMORY, which an ATTACH would inherit: the
  // snapshot attaches its file to this connection.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  sqlite3* connection = nullptr;
  // SQLite usually hands back a connection even when opening fails, to carry the error, and that
  // one has to be closed as well.
  if (sqlite3_open_v2(":memory:", &connection, flags, nullptr) != SQLITE_OK) {
    if (connection != nullptr) sqlite3_close(connection);
    return 0;
  }
  db_ = connection;
  if (sqlite3_exec(db_, kSettings, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kCreateIndex, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return 0;
  }
  for (int i = 0; i < kStatementCount; ++i) {
    // The persistent flag tells SQLite that the statement will be kept for long, so it avoids
    // spending the connection's small lookaside memory on it.
    if (sqlite3_prepare_v3(db_, kStatementSql[i], -1, SQLITE_PREPARE_PERSISTENT,
                           &statements_[i], nullptr) != SQLITE_OK) {
      return 0;
    }
  }
  return 1;
}

// Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any of them is
// unfinalized. Setting the pointers to null makes a second call do nothing and lets later
// operations report failure. The token counter is left alone, so closing does not start the tokens
// over.
void KvStore::Close() {
  tokens_.Clear();
  for (sqlite3_stmt*& statement : statements_) {
    if (statement != nullptr) {
      sqlite3_finalize(statement);
      statement = nullptr;
    }
  }
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

// Once the value is replaced it is no longer a lock's grant, so its token goes. When nothing
// changed, as for InsertOnly on a live key, the token stays with the row.
int KvStore::Put(int db, const char* key, int valueLength, const char* value,
                 int64_t expireAt, int mode, int64_t now) {
  const int result = PutRow(db, key, valueLength, value, expireAt, mode, now);
  if (result > 0) tokens_.Forget(db, key);
  return result;
}

// The write shared by Put and GrantLock; it leaves tokens_ to them. A null value is accepted only
// with length 0 and is stored as an empty blob.
int KvStore::PutRow(int db, const char* key, int valueLength,
                    const char* value, int64_t expireAt, int mode,
                    int64_t now) {
  if (MissingKey(key)) return -1;
  if (valueLength < 0 || (value == nullptr && valueLength > 0)) return -1;
  const Statement which = mode == InsertOnly   ? kInsertOnly
                          : mode == UpdateOnly ? kUpdateOnly
                                               : kUpsert;
  sqlite3_stmt* statement = statements_[which];
  if (statement == nullptr) return -1;
  const char* bytes = valueLength > 0 ? value : kEmptyValue;
  // The UPDATE text numbers its parameters in another order than the two INSERT texts: value and
  // expiry come first there, key and database after them.
  if (which == kUpdateOnly) {
    sqlite3_bind_blob(statement, 1, bytes, valueLength, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 2, expireAt);
    BindKey(statement, 3, key);
    sqlite3_bind_int(statement, 4, db);
    sqlite3_bind_int64(statement, 5, now);
  } else {
    sqlite3_bind_int(statement, 1, db);
    BindKey(statement, 2, key);
    sqlite3_bind_blob(statement, 3, bytes, valueLength, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 4, expireAt);
    // Only the InsertOnly text has a fifth parameter, the moment that decides whether the existing
    // row may be replaced. With a stored expiry of 1000, now 1001 replaces the row and gives 1,
    // while now 1000 leaves it and gives 0.
    if (which == kInsertOnly) sqlite3_bind_int64(statement, 5, now);
  }
  // A statement that ran but matched nothing also ends in SQLITE_DONE, so the change count is what
  // separates stored from not stored. It has to be read before another write on this connection
  // replaces it.
  const int result =
      sqlite3_step(statement) == SQLITE_DONE ? sqlite3_changes(db_) : -1;
  sqlite3_reset(statement);
  if (result > 0) NoteChange();
  return result;
}

// Writes through PutRow rather than Put, because Put would forget the key's previous grant, and
// tokens_.Grant needs that entry to tell whether an expired lock is being taken over. A token is
// drawn only after the row was stored, so a failed attempt uses up none.
int KvStore::GrantLock(int db, const char* key, int ownerLength,
                       const char* owner, int64_t expireAt, uint64_t* token,
                       bool* tookOver, int64_t now) {
  *tookOver = false;
  // A LOCK that finds its key held looks at no token.
  const int granted =
      PutRow(db, key, ownerLength, owner, expireAt, InsertOnly, now);
  if (granted <= 0) return granted;
  if (*token != 0) {
    tokenCounter_->Raise(*token);
  } else {
    *token = tokenCounter_->Next();
  }
  // A key whose grant was still its value, and free again, had expired.
  *tookOver = tokens_.Grant(db, key, *token, expireAt, now);
  return 1;
}

// Answers from tokens_ alone; neither the row nor the clock is consulted here.
uint64_t KvStore::LockToken(int db, const char* key) const {
  if (key == nullptr) return 0;
  const LockTokens::Entry* entry = tokens_.Find(db, key);
  return entry != nullptr ? entry->token : 0;
}

void KvStore::RestoreLockToken(int db, const char* key, uint64_t token) {
  // Raised before the early returns, so the counter moves past a snapshot's token even when its
  // key has no row any more.
  tokenCounter_->Raise(token);
  sqlite3_stmt* statement = statements_[kSelectTtl];
  if (statement == nullptr || MissingKey(key)) return;
  BindKey(statement, 1, key);
  sqlite3_bind_int(statement, 2, db);
  // The row must have been restored before its token, since the grant takes its expiry from it.
  // kEveryRowLive keeps the clock out of the judgment.
  if (sqlite3_step(statement) == SQLITE_ROW) {
    tokens_.Grant(db, key, token, sqlite3_column_int64(statement, 0),
                  kEveryRowLive);
  }
  sqlite3_reset(statement);
}

int KvStore::Get(int db, const char* key, int* valueLength, ValueSink sink,
                 void* sinkContext, int64_t now) {
  return GetEntry(db, key, valueLength, sink, sinkContext, nullptr, now);
}

// The value is passed to sink straight from SQLite's memory, before the reset that ends its
// validity. The statement is still active then, so sink must not read from this same store: a
// nested Get would use the same statement.
int KvStore::GetEntry(int db, const char* key, int* valueLength,
                      ValueSink sink, void* sinkContext, int64_t* expireAt,
                      int64_t now) {
  if (expireAt != nullptr) *expireAt = 0;
  sqlite3_stmt* statement = statements_[kSelectValue];
  if (statement == nullptr || MissingKey(key)) return -1;
  if (valueLength != nullptr) *valueLength = 0;
  BindKey(statement, 1, key);
  sqlite3_bind_int(statement, 2, db);
  const int step = sqlite3_step(statement);
  if (step != SQLITE_ROW) {
    sqlite3_reset(statement);
    return step == SQLITE_DONE ? 0 : -1;
  }
  const char* bytes =
      static_cast<const char*>(sqlite3_column_blob(statement, 0));
  const int length = sqlite3_column_bytes(statement, 0);
  if (valueLength != nullptr) *valueLength = length;
  const int64_t storedExpiry = sqlite3_column_int64(statement, 1);
  if (IsExpired(storedExpiry, now)) {
    // Ends the read before the delete on the same table. A row stored with expiry 500 and read at
    // 501 takes this path; the delete then decides for itself whether the row is still expired.
    sqlite3_reset(statement);
    DeleteIfStillExpired(kDeleteIfExpired, db, key, now);
    return 0;
  }
  if (expireAt != nullptr) *expireAt = storedExpiry;
  if (sink != nullptr) {
    if (bytes != nullptr && length > 0) {
      sink(sinkContext, bytes, length);
    } else {
      sink(sinkContext, nullptr, 0);
    }
  }
  sqlite3_reset(statement);
  return 1;
}

int KvStore::GetText(int db, const char* key, std::string* text, int64_t now) {
  if (MissingKey(key)) return -1;
  // Cleared up front because the sink is not called when no live row is found; otherwise the
  // caller would keep its old text beside a result of 0.
  if (text != nullptr) text->clear();
  int length = 0;
  return Get(db, key, &length, CopyText, text, now);
}

int KvStore::Exists(int db, const char* key, int64_t now) {
  sqlite3_stmt* statement = statements_[kExists];
  if (statement == nullptr || key == nullptr) return 0;
  BindKey(statement, 1, key);
  sqlite3_bind_int(statement, 2, db);
  if (sqlite3_step(statement) != SQLITE_ROW) {
    sqlite3_reset(statement);
    return 0;
  }
  const int64_t expireAt = sqlite3_column_int64(statement, 0);
  // The expiry was copied out first, because the reset invalidates the row's columns; the reset in
  // turn has to come before the delete below.
  sqlite3_reset(statement);
  if (IsExpired(expireAt, now)) {
    DeleteIfStillExpired(kDeleteIfExpired, db, key, now);
    return 0;
  }
  return 1;
}

// A missing statement gives -1, a null key 0. The SQL skips expired rows, so for such a row both
// the row and its token entry stay.
int KvStore::Delete(int db, const char* key, int64_t now) {
  sqlite3_stmt* statement = statements_[kDelete];
  if (statement == nullptr) return -1;
  if (key == nullptr) return 0;
  BindKey(statement, 1, key);
  sqlite3_bind_int(statement, 2, db);
  sqlite3_bind_int64(statement, 3, now);
  const int changed =
      sqlite3_step(statement) == SQLITE_DONE ? sqlite3_changes(db_) : -1;
  sqlite3_reset(statement);
  if (changed > 0) {
    NoteChange();
    tokens_.Forget(db, key);
  }
  return changed > 0 ? 1 : changed;
}

// An expired row cannot be revived: with a stored expiry of 900 and now 1000 the UPDATE matches
// nothing and the result is 0. The new expireAt is not compared with now, so a past time is stored
// and the row counts as expired from then on.
int KvStore::SetExpire(int db, const char* key, int64_t expireAt, int64_t now) {
  sqlite3_stmt* statement = statements_[kSetExpire];
  if (statement == nullptr || key == nullptr) return 0;
  sqlite3_bind_int64(statement, 1, expireAt);
  BindKey(statement, 2, key);
  sqlite3_bind_int(statement, 3, db);
  sqlite3_bind_int64(statement, 4, now);
  const int changed =
      sqlite3_step(statement) == SQLITE_DONE ? sqlite3_changes(db_) : 0;
  sqlite3_reset(statement);
  if (changed > 0) {
    NoteChange();
    // The value is untouched and so still the lock's grant: the token is kept and only its expiry
    // follows the row.
    tokens_.SetExpiry(db, key, expireAt);
  }
  return changed > 0 ? 1 : 0;
}

// With now 1000, an expiry of 1500 gives remaining 500, 1000 gives 0 with hasExpiry 1, and 400
// gives -600 with result 0. A key that is not found leaves -1 and hasExpiry 0; a row without
// expiry gives 0 and hasExpiry 0, so callers need hasExpiry to tell that from a row at its last
// millisecond.
int KvStore::GetTtl(int db, const char* key, int64_t* remainingMs,
                    int* hasExpiry, int64_t now) {
  sqlite3_stmt* statement = statements_[kSelectTtl];
  if (statement == nullptr) return 0;
  int64_t remaining = -1;
  int expiry = 0;
  if (remainingMs != nullptr) *remainingMs = remaining;
  if (hasExpiry != nullptr) *hasExpiry = expiry;
  if (key == nullptr) return 0;
  BindKey(statement, 1, key);
  sqlite3_bind_int(statement, 2, db);
  if (sqlite3_step(statement) != SQLITE_ROW) {
    sqlite3_reset(statement);
    return 0;
  }
  const int64_t expireAt = sqlite3_column_int64(statement, 0);
  sqlite3_reset(statement);
  if (expireAt == 0) {
    if (remainingMs != nullptr) *remainingMs = 0;
    return 1;
  }
  // Compared before subtracting: a far negative expiry would overflow and
  // look like a long life. At its millisecond a row is still live, as Get
  // finds it.
  if (expireAt >= now) {
    remaining = expireAt - now;
    expiry = 1;
    if (remainingMs != nullptr) *remainingMs = remaining;
    if (hasExpiry != nullptr) *hasExpiry = expiry;
    return 1;
  }
  if (remainingMs != nullptr) {
    // What expireAt - now gives without overflow; < 0 in every case.
    *remainingMs = expireAt >= now - INT64_MAX ? expireAt - now : INT64_MIN;
  }
  // Needs its own statement: a negative expiry is over by this method's rule, but kDeleteIfExpired
  // asks for expire_time > 0 and would leave the row in place.
  DeleteIfStillExpired(kDeleteIfTtlOver, db, key, now);
  return 0;
}

int KvStore::Begin() { return RunControl(kBegin); }

// Autocommit is off exactly while a transaction is open, so the rollback is skipped when SQLite
// has already ended the transaction itself.
int KvStore::Commit() {
  if (RunControl(kCommit) == 1) return 1;
  // A commit that failed may leave the transaction open: nothing of it
  // stays.
  if (sqlite3_get_autocommit(db_) == 0) (void)RunControl(kRollback);
  return 0;
}

int KvStore::RunControl(Statement which) {
  sqlite3_stmt* statement = statements_[which];
  if (statement == nullptr) return 0;
  const int result = sqlite3_step(statement) == SQLITE_DONE ? 1 : 0;
  sqlite3_reset(statement);
  return result;
}

// COUNT yields a row even when nothing matches, so an empty database gives 0 and -1 is left for
// failures.
int KvStore::CountKeys(int db) {
  sqlite3_stmt* statement = statements_[kCount];
  if (statement == nullptr) return -1;
  sqlite3_bind_int(statement, 1, db);
  const int result = sqlite3_step(statement) == SQLITE_ROW
                         ? sqlite3_column_int(statement, 0)
                         : -1;
  sqlite3_reset(statement);
  return result;
}

int KvStore::CountExpiring(int64_t* counts, int dbCount) {
  if (db_ == nullptr || counts == nullptr || dbCount < 0) return 0;
  // GROUP BY returns no row for a database without expiring rows, so its count has to be zero
  // beforehand.
  for (int db = 0; db < dbCount; ++db) counts[db] = 0;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT dbno, COUNT(rkey) FROM kvcache WHERE "
                         "expire_time > 0 GROUP BY dbno",
                         -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return 0;
  }
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    // Read as 64 bits so that a large number is not cut down to one that looks in range. With
    // dbCount 2, rows of database 5 are skipped.
    const int64_t db = sqlite3_column_int64(statement, 0);
    if (db >= 0 && db < dbCount)
      counts[db] = sqlite3_column_int64(statement, 1);
  }
  sqlite3_finalize(statement);
  // The loop also stops on an error, so the last step tells a full count from a partial one; after
  // a 0 the counts may be incomplete.
  return step == SQLITE_DONE ? 1 : 0;
}

// Descending order on the primary key lets SQLite seek to the database's last key instead of
// reading them all.
int KvStore::LastKey(int db, std::string* key) {
  if (db_ == nullptr || key == nullptr) return -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT rkey FROM kvcache WHERE dbno = ? ORDER BY "
                         "rkey DESC LIMIT 1",
                         -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return -1;
  }
  sqlite3_bind_int(statement, 1, db);
  int result = -1;
  const int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) {
    const char* text =
        reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const int length = sqlite3_column_bytes(statement, 0);
    key->assign(text != nullptr ? text : "",
                text != nullptr ? static_cast<size_t>(length) : 0);
    result = 1;
  } else if (step == SQLITE_DONE) {
    result = 0;
  }
  sqlite3_finalize(statement);
  return result;
}

int KvStore::ClearDb(int db) {
  sqlite3_stmt* statement = statements_[kClearDb];
  if (statement == nullptr) return 0;
  sqlite3_bind_int(statement, 1, db);
  const int result = sqlite3_step(statement) == SQLITE_DONE ? 1 : 0;
  sqlite3_reset(statement);
  // Raised whatever the outcome: a needless count costs a reader one more read, while a missed one
  // would let it trust an outdated view.
  NoteChange();
  tokens_.ForgetDb(db);
  return result;
}

int KvStore::ClearAll() {
  if (db_ == nullptr) return 0;
  NoteChange();
  tokens_.Clear();
  return sqlite3_exec(db_, kClearAll, nullptr, nullptr, nullptr) == SQLITE_OK
             ? 1
             : 0;
}

// With keys a, b and c and limit 2, the first call visits a and b and returns 2; the next, after
// b, visits c and returns 1, which ends the walk. The comparison with after is strict, so no key
// comes twice. A limit of 0 or less returns early, because SQLite takes a negative LIMIT as
// unlimited.
int KvStore::ListKeysAfter(int db, const char* after, int afterLength,
                           int limit, ValueSink sink, void* sinkContext,
                           int64_t now) {
  sqlite3_stmt* statement = statements_[kSelectKeysAfter];
  if (statement == nullptr || limit <= 0) return statement == nullptr ? -1 : 0;
  sqlite3_bind_int(statement, 1, db);
  return ListKeys(statement, after, afterLength, limit, sink, sinkContext, now);
}

int KvStore::ListKeysBetween(int db, const char* after, int afterLength,
                             const char* before, int beforeLength, int limit,
                             ValueSink sink, void* sinkContext, int64_t now) {
  sqlite3_stmt* statement = statements_[kSelectKeysBetween];
  if (statement == nullptr || limit <= 0) return statement == nullptr ? -1 : 0;
  sqlite3_bind_int(statement, 1, db);
  // Parameter 5 exists only in this text, so it is bound here and the rest in ListKeys. Both
  // bounds are exclusive: after ab1 and before ac, ab2 is visited and ac is not. An empty before
  // matches no key.
  sqlite3_bind_text(statement, 5, beforeLength > 0 ? before : "",
                    beforeLength > 0 ? beforeLength : 0, SQLITE_STATIC);
  return ListKeys(statement, after, afterLength, limit, sink, sinkContext, now);
}

// Both callers' texts number after, now and limit as 2, 3 and 4, which is what lets them share
// this loop. sink runs while the statement is active, so it must not start the same walk on this
// store. Without a sink the keys are only counted.
int KvStore::ListKeys(sqlite3_stmt* statement, const char* after,
                      int afterLength, int limit, ValueSink sink,
                      void* sinkContext, int64_t now) {
  // No key is empty, so "" sorts before every one.
  sqlite3_bind_text(statement, 2, afterLength > 0 ? after : "",
                    afterLength > 0 ? afterLength : 0, SQLITE_STATIC);
  sqlite3_bind_int64(statement, 3, now);
  sqlite3_bind_int(statement, 4, limit);
  int rows = 0;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    ++rows;
    if (sink == nullptr) continue;
    const char* text =
        reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const int length = sqlite3_column_bytes(statement, 0);
    sink(sinkContext, text, text != nullptr ? length : 0);
  }
  sqlite3_reset(statement);
  // The bounds were bound without a copy, so the statement must not go on holding pointers into
  // the callers' buffers.
  sqlite3_clear_bindings(statement);
  // After a failure partway the result is -1, although sink has already received some keys.
  return step == SQLITE_DONE ? rows : -1;
}

// Works in two passes: up to limit expired rows are collected, then deleted one by one. An error
// while collecting ends that pass like the end of the rows, and what was found is still deleted.
// The result can be below the number collected when a row was rewritten in between.
int KvStore::DeleteExpired(int limit) {
  sqlite3_stmt* statement = statements_[kSelectExpired];
  if (statement == nullptr) return -1;
  // SQLite reads a negative LIMIT as none at all.
  if (limit <= 0) return 0;
  // One moment serves both passes, so the deletes judge the rows by the same clock reading that
  // selected them.
  const int64_t now = NowMs();
  sqlite3_bind_int64(statement, 1, now);
  sqlite3_bind_int(statement, 2, limit);
  std::vector<std::pair<int, std::string>> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* key = sqlite3_column_text(statement, 1);
    rows.emplace_back(sqlite3_column_int(statement, 0),
                      key != nullptr ? reinterpret_cast<const char*>(key) : "");
  }
  // No read may stay active while the rows are deleted.
  sqlite3_reset(statement);
  int deleted = 0;
  for (const auto& [db, key] : rows) {
    deleted += DeleteIfStillExpired(kDeleteIfExpired, db, key.c_str(), now);
  }
  return deleted;
}

// Both statements take key, database and now in the same order, so one binding serves either. If a
// row read as expired at 500 is rewritten to expire at 9000 before the delete runs, the WHERE no
// longer matches and the row stays. tokens_ is left alone: the remaining entry lets a later
// GrantLock notice that it takes over an expired lock.
int KvStore::DeleteIfStillExpired(Statement which, int db, const char* key,
                                  int64_t now) {
  BeforeExpiredDelete(db, key);
  sqlite3_stmt* statement = statements_[which];
  if (statement == nullptr) return 0;
  BindKey(statement, 1, key);
  sqlite3_bind_int(statement, 2, db);
  sqlite3_bind_int64(statement, 3, now);
  const int changed =
      sqlite3_step(statement) == SQLITE_DONE ? sqlite3_changes(db_) : 0;
  sqlite3_reset(statement);
  return changed > 0 ? 1 : 0;
}

}  // namespace brindled
