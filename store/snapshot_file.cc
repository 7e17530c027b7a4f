// backup.db written from the shards and read back into them.
#include "store/snapshot_file.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/kv_store.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

// The table as a snapshot holds it: the store's columns, no key and no
// index.
constexpr const char* kCreateSnapshotTable =
    "CREATE TABLE kvcache (dbno INTEGER, rkey TEXT, rvalue BLOB, expire_time "
    "INTEGER DEFAULT 0);";
// The locks' fencing tokens, in tables of their own: the token of each key
// whose value is still its grant's, and the last token granted, so that a
// restored server never grants one again.
constexpr const char* kCreateTokenTables =
    "CREATE TABLE locktoken (dbno INTEGER, rkey TEXT, token INTEGER); "
    "CREATE TABLE lockgrant (last_token INTEGER);";

// Records last, the last token granted, in table lockgrant of file. Made
// while every shard is held (or in a forked child's image of them), so no
// grant can come between it and the shards' copies: every token they hold
// is at most this one. SQLITE_OK, or the failed step's code.
int WriteLastToken(sqlite3* file, uint64_t last) {
  sqlite3_stmt* insert = nullptr;
  int rc =
      sqlite3_prepare_v2(file, "INSERT INTO lockgrant (last_token) VALUES (?)",
                         -1, &insert, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(last));
    rc =
        sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(file);
  }
  sqlite3_finalize(insert);
  return rc;
}

// The cause of the last failure on connection, read at once: a later
// statement (the DETACH, a close) resets it to "not an error". *error is
// the errno behind it, 0 when there is none; returns SQLite's message.
std::string SnapshotFailureCause(sqlite3* connection, int* error) {
  *error = 0;
  if (connection == nullptr) {
    *error = ENOMEM;
    return "out of memory";
  }
  const int code = sqlite3_extended_errcode(connection) & 0xff;
  // The unix VFS reports a full disk as SQLITE_FULL without an errno; an
  // I/O error or a file that cannot be opened carries the system's (EFBIG
  // past RLIMIT_FSIZE, EROFS, EIO). Other codes leave an older errno there.
  if (code == SQLITE_FULL) {
    *error = ENOSPC;
  } else if (code == SQLITE_IOERR || code == SQLITE_CANTOPEN) {
    *error = sqlite3_system_errno(connection);
  }
  return sqlite3_errmsg(connection);
}

}  // namespace

int KvStore::CopyRowsTo(const char* path, int* error, std::string* message) {
  *error = 0;
  message->clear();
  if (db_ == nullptr || path == nullptr) return 0;
  sqlite3_stmt* attach = nullptr;
  if (sqlite3_prepare_v2(db_, "ATTACH DATABASE ? AS snapshot", -1, &attach,
                         nullptr) != SQLITE_OK) {
    *message = brindled::SnapshotFailureCause(db_, error);
    sqlite3_finalize(attach);
    return 0;
  }
  sqlite3_bind_text(attach, 1, path, -1, SQLITE_STATIC);
  const bool attached = sqlite3_step(attach) == SQLITE_DONE;
  if (!attached) *message = brindled::SnapshotFailureCause(db_, error);
  sqlite3_finalize(attach);
  if (!attached) return 0;
  // A fresh file that is thrown away when the copy fails needs no journal;
  // the caller's one sync afterwards replaces SQLite's own.
  const bool copied =
      sqlite3_exec(db_,
                   "PRAGMA snapshot.journal_mode=OFF; PRAGMA "
                   "snapshot.synchronous=OFF; INSERT INTO snapshot.kvcache "
                   "(dbno, rkey, rvalue, expire_time) SELECT dbno, rkey, "
                   "rvalue, expire_time FROM main.kvcache;",
                   nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!copied) *message = brindled::SnapshotFailureCause(db_, error);
  const bool tokensCopied = copied && CopyTokensTo();
  if (copied && !tokensCopied)
    *message = brindled::SnapshotFailureCause(db_, error);
  const bool detached = sqlite3_exec(db_, "DETACH DATABASE snapshot", nullptr,
                                     nullptr, nullptr) == SQLITE_OK;
  if (tokensCopied && !detached)
    *message = brindled::SnapshotFailureCause(db_, error);
  return tokensCopied && detached ? 1 : 0;
}

bool KvStore::CopyTokensTo() {
  if (tokens_.size() == 0) return true;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO snapshot.locktoken (dbno, rkey, token) "
                         "VALUES (?, ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    sqlite3_finalize(insert);
    return false;
  }
  bool copied = true;
  tokens_.ForEach(
      [&](int32_t db, std::string_view key, const LockTokens::Entry& entry) {
        if (!copied) return;
        sqlite3_bind_int(insert, 1, db);
        sqlite3_bind_text(insert, 2, key.data(), static_cast<int>(key.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, static_cast<int64_t>(entry.token));
        copied = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
      });
  sqlite3_finalize(insert);
  return copied;
}

int WriteSnapshotFile(ShardedStore* store, const char* path,
                      std::string* problem, int* error) {
  problem->clear();
  *error = 0;
  // "step failed", followed by SQLite's message when it names no errno.
  const auto fail = [problem, error](std::string step,
                                     const std::string& message) {
    *problem = std::move(step);
    if (*error == 0 && !message.empty()) *problem += ": " + message;
    return 0;
  };
  (void)::unlink(path);
  sqlite3* file = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(file,
                   "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                   "PRAGMA page_size=8192;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(file, kCreateSnapshotTable, nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(file, kCreateTokenTables, nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      WriteLastToken(file, store->tokenCounter().last()) != SQLITE_OK) {
    const std::string message = SnapshotFailureCause(file, error);
    if (file != nullptr) sqlite3_close(file);
    return fail("creating it failed", message);
  }
  if (sqlite3_close(file) != SQLITE_OK) {
    // A failed close keeps the connection, and with it the cause.
    const std::string message = SnapshotFailureCause(file, error);
    return fail("closing it failed", message);
  }
  for (int i = 0; i < store->count(); ++i) {
    KvStore* shard = store->shard(i)->store();
    std::string message;
    if (shard == nullptr || shard->CopyRowsTo(path, error, &message) != 1) {
      return fail("copying shard " + std::to_string(i) + " failed", message);
    }
  }
  return 1;
}

namespace {

// The columns table kvcache must have, as the store's statements use them.
constexpr const char* kSnapshotColumns[] = {"dbno", "rkey", "rvalue",
                                            "expire_time"};

// Rows of the damaged file's table from rowid first on, in rowid order.
constexpr const char* kSalvageRows =
    "SELECT rowid, dbno, rkey, rvalue, expire_time FROM kvcache "
    "WHERE rowid >= ? ORDER BY rowid";

std::string ErrorOf(sqlite3* file) {
  return file != nullptr ? sqlite3_errmsg(file) : "out of memory";
}

// Moves rows to the first row from rowid first on: SQLITE_ROW, SQLITE_DONE
// at the table's end, else the error that stopped the read.
int SeekRows(sqlite3_stmt* rows, sqlite3_int64 first) {
  sqlite3_reset(rows);
  sqlite3_bind_int64(rows, 1, first);
  return sqlite3_step(rows);
}

bool ReadableFrom(sqlite3_stmt* rows, sqlite3_int64 first) {
  const int rc = SeekRows(rows, first);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The first rowid past last (which could not be read) from which rows can
// be read again; 0 when none can. A damaged page hides a run of rowids:
// the step doubles until reading succeeds, then halves back to the run's
// end.
sqlite3_int64 NextReadable(sqlite3_stmt* rows, sqlite3_int64 last) {
  constexpr sqlite3_int64 kMax = INT64_MAX;
  sqlite3_int64 bad = last;
  sqlite3_int64 good = 0;
  for (sqlite3_int64 step = 1;; step *= 2) {
    const sqlite3_int64 probe = kMax - last > step ? last + step : kMax;
    if (ReadableFrom(rows, probe)) {
      good = probe;
      break;
    }
    bad = probe;
    if (probe == kMax) return 0;
  }
  while (good - bad > 1) {
    const sqlite3_int64 middle = bad + (good - bad) / 2;
    if (ReadableFrom(rows, middle)) {
      good = middle;
    } else {
      bad = middle;
    }
  }
  return good;
}

}  // namespace

int CheckSnapshotFile(const char* path, std::string* problem) {
  problem->clear();
  sqlite3* file = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    *problem = "it cannot be opened: " + ErrorOf(file);
    if (file != nullptr) sqlite3_close(file);
    return 0;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(file, "PRAGMA quick_check", -1, &statement, nullptr) !=
      SQLITE_OK) {
    *problem = "PRAGMA quick_check cannot run: " + ErrorOf(file);
  } else {
    const int rc = sqlite3_step(statement);
    const unsigned char* text =
        rc == SQLITE_ROW ? sqlite3_column_text(statement, 0) : nullptr;
    if (text == nullptr) {
      *problem = "PRAGMA quick_check failed: " + ErrorOf(file);
    } else if (std::strcmp(reinterpret_cast<const char*>(text), "ok") != 0) {
      // The first finding only, so that the report stays one line; the
      // heading naming the schema tells nothing.
      std::string found(reinterpret_cast<const char*>(text));
      const std::string heading = "*** in database main ***";
      if (found.rfind(heading, 0) == 0) {
        found.erase(0, found.find_first_not_of("\r\n", heading.size()));
      }
      *problem = "PRAGMA quick_check failed: " +
                 found.substr(0, found.find_first_of("\r\n"));
    }
  }
  sqlite3_finalize(statement);
  statement = nullptr;
  if (problem->empty()) {
    // A 0-byte file opens as an empty database: it has no table either.
    bool found[std::size(kSnapshotColumns)] = {};
    bool any = false;
    if (sqlite3_prepare_v2(file, "PRAGMA table_info(kvcache)", -1, &statement,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        any = true;
        const unsigned char* name = sqlite3_column_text(statement, 1);
        for (size_t i = 0; name != nullptr && i < std::size(kSnapshotColumns);
             ++i) {
          if (std::strcmp(reinterpret_cast<const char*>(name),
                          kSnapshotColumns[i]) == 0) {
            found[i] = true;
          }
        }
      }
    }
    sqlite3_finalize(statement);
    if (!any) {
      struct stat status;
      *problem = ::stat(path, &status) == 0 && status.st_size == 0
                     ? "it is empty (0 bytes)"
                     : "it has no table kvcache";
    }
    for (size_t i = 0; any && i < std::size(kSnapshotColumns); ++i) {
      if (!found[i]) {
        *problem =
            std::string("table kvcache has no column ") + kSnapshotColumns[i];
        break;
      }
    }
  }
  sqlite3_close(file);
  return problem->empty() ? 1 : 0;
}

namespace {

// One row read from a snapshot, on its way to its shard.
struct Row {
  int db = 0;
  std::string key;
  std::string value;
  int64_t expireAt = 0;
};

// Rows bound for the shards, written a group at a time: one hold of the
// shard and one transaction per group.
class ShardWriter {
 public:
  static constexpr size_t kGroupRows = 256;

  explicit ShardWriter(ShardedStore* store)
      : store_(store), pending_(static_cast<size_t>(store->count())) {}

  // Takes the row; false when a group could not be stored.
  bool Add(int db, const unsigned char* key, const void* value, int valueLength,
           int64_t expireAt) {
    const char* text = reinterpret_cast<const char*>(key);
    const size_t keyLength = std::strlen(text);
    const int index =
        ShardedStore::ShardIndex(db, text, keyLength, store_->count());
    std::vector<Row>& rows = pending_[static_cast<size_t>(index)];
    Row& row = rows.emplace_back();
    row.db = db;
    row.key.assign(text, keyLength);
    if (valueLength > 0) {
      row.value.assign(static_cast<const char*>(value),
                       static_cast<size_t>(valueLength));
    }
    row.expireAt = expireAt;
    return rows.size() < kGroupRows || Write(index);
  }
  // Stores what is left; false when a group could not be stored.
  bool Finish() {
    bool ok = true;
    for (int i = 0; i < store_->count(); ++i) ok = Write(i) && ok;
    return ok;
  }
  int64_t stored() const { return stored_; }

 private:
  bool Write(int index) {
    std::vector<Row>& rows = pending_[static_cast<size_t>(index)];
    if (rows.empty()) return true;
    StoreLease lease(store_->shard(index));
    KvStore* store = lease.store();
    const bool begun = store != nullptr && store->Begin() == 1;
    bool ok = begun;
    for (size_t i = 0; begun && i < rows.size(); ++i) {
      const Row& row = rows[i];
      if (store->Put(row.db, row.key.c_str(),
                     static_cast<int>(row.value.size()), row.value.data(),
                     row.expireAt, Upsert, KvStore::kEveryRowLive) == 1) {
        ++stored_;
      } else {
        ok = false;
      }
    }
    if (begun && store->Commit() != 1) ok = false;
    rows.clear();
    return ok;
  }

  ShardedStore* const store_;
  std::vector<std::vector<Row>> pending_;
  int64_t stored_ = 0;
};

// Reads the rows whose rowid is in [first, last] (every row when ranged is
// false) into writer. 1 read and stored, 0 failed.
int LoadRange(const char* path, bool ranged, sqlite3_int64 first,
              sqlite3_int64 last, ShardWriter* writer) {
  sqlite3* file = nullptr;
  sqlite3_stmt* rows = nullptr;
  const char* sql = ranged ? "SELECT dbno, rkey, rvalue, expire_time FROM "
                             "kvcache WHERE rowid BETWEEN ? AND ?"
                           : "SELECT dbno, rkey, rvalue, expire_time FROM "
                             "kvcache";
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(file, sql, -1, &rows, nullptr) != SQLITE_OK) {
    sqlite3_finalize(rows);
    if (file != nullptr) sqlite3_close(file);
    return 0;
  }
  if (ranged) {
    sqlite3_bind_int64(rows, 1, first);
    sqlite3_bind_int64(rows, 2, last);
  }
  bool ok = true;
  int rc;
  while (ok && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    const unsigned char* key = sqlite3_column_text(rows, 1);
    if (key == nullptr || key[0] == '\0') continue;
    const void* value = sqlite3_column_blob(rows, 2);
    ok = writer->Add(sqlite3_column_int(rows, 0), key, value,
                     sqlite3_column_bytes(rows, 2),
                     sqlite3_column_int64(rows, 3));
  }
  if (ok && rc != SQLITE_DONE) ok = false;
  sqlite3_finalize(rows);
  sqlite3_close(file);
  return ok && writer->Finish() ? 1 : 0;
}

// The table's smallest and largest rowid; false when it has none to read by
// (an empty table, or one without rowids).
bool RowidBounds(const char* path, sqlite3_int64* first, sqlite3_int64* last) {
  sqlite3* file = nullptr;
  sqlite3_stmt* bounds = nullptr;
  bool found = false;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(file, "SELECT min(rowid), max(rowid) FROM kvcache", -1,
                         &bounds, nullptr) == SQLITE_OK &&
      sqlite3_step(bounds) == SQLITE_ROW &&
      sqlite3_column_type(bounds, 0) == SQLITE_INTEGER) {
    *first = sqlite3_column_int64(bounds, 0);
    *last = sqlite3_column_int64(bounds, 1);
    found = true;
  }
  sqlite3_finalize(bounds);
  if (file != nullptr) sqlite3_close(file);
  return found;
}

// Gives the loaded rows the tokens of table locktoken and raises the
// store's counter to table lockgrant's last token and to every token read.
// A snapshot written before tokens has neither table: nothing to do.
void LoadTokens(ShardedStore* store, const char* path) {
  sqlite3* file = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    if (file != nullptr) sqlite3_close(file);
    return;
  }
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_prepare_v2(file, "SELECT dbno, rkey, token FROM locktoken", -1,
                         &rows, nullptr) == SQLITE_OK) {
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const unsigned char* key = sqlite3_column_text(rows, 1);
      const uint64_t token =
          static_cast<uint64_t>(sqlite3_column_int64(rows, 2));
      if (key == nullptr || key[0] == '\0') continue;
      const char* text = reinterpret_cast<const char*>(key);
      const int db = sqlite3_column_int(rows, 0);
      StoreLease lease(store->ShardFor(db, text));
      if (lease.store() != nullptr) {
        lease.store()->RestoreLockToken(db, text, token);
      }
    }
  }
  sqlite3_finalize(rows);
  rows = nullptr;
  if (sqlite3_prepare_v2(file, "SELECT max(last_token) FROM lockgrant", -1,
                         &rows, nullptr) == SQLITE_OK &&
      sqlite3_step(rows) == SQLITE_ROW) {
    store->tokenCounter().Raise(
        static_cast<uint64_t>(sqlite3_column_int64(rows, 0)));
  }
  sqlite3_finalize(rows);
  sqlite3_close(file);
}

}  // namespace

int64_t LoadSnapshotFile(ShardedStore* store, const char* path, int threads) {
  if (store == nullptr || path == nullptr || store->count() < 1) return -1;
  sqlite3_int64 first = 0;
  sqlite3_int64 last = 0;
  const bool ranged = RowidBounds(path, &first, &last);
  // Rowids of a snapshot are dense, so equal ranges carry about equal rows.
  const uint64_t span = ranged ? static_cast<uint64_t>(last - first) + 1 : 1;
  const int readers =
      ranged && span >= 4096
          ? std::max(1, std::min<int>(threads, static_cast<int>(span / 2048)))
          : 1;
  std::vector<ShardWriter> writers;
  writers.reserve(static_cast<size_t>(readers));
  for (int i = 0; i < readers; ++i) writers.emplace_back(store);
  std::atomic<bool> failed{false};
  auto read = [&](int reader) {
    const uint64_t part = span / static_cast<uint64_t>(readers);
    const sqlite3_int64 from =
        first +
        static_cast<sqlite3_int64>(part * static_cast<uint64_t>(reader));
    const sqlite3_int64 to = reader == readers - 1
                                 ? last
                                 : from + static_cast<sqlite3_int64>(part) - 1;
    if (LoadRange(path, ranged, from, to,
                  &writers[static_cast<size_t>(reader)]) != 1) {
      failed.store(true);
    }
  };
  if (readers == 1) {
    read(0);
  } else {
    std::vector<std::thread> pool;
    for (int i = 0; i < readers; ++i) pool.emplace_back(read, i);
    for (std::thread& thread : pool) thread.join();
  }
  if (failed.load()) return -1;
  LoadTokens(store, path);
  int64_t loaded = 0;
  for (const ShardWriter& writer : writers) loaded += writer.stored();
  return loaded;
}

int64_t SalvageSnapshotFile(ShardedStore* store, const char* path) {
  if (path == nullptr || store == nullptr || store->count() < 1) return 0;
  sqlite3* file = nullptr;
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(file, kSalvageRows, -1, &rows, nullptr) != SQLITE_OK) {
    if (file != nullptr) sqlite3_close(file);
    return 0;
  }
  ShardWriter writer(store);
  // The first rowid not read yet.
  sqlite3_int64 next = 0;
  int rc = SeekRows(rows, INT64_MIN);
  for (;;) {
    while (rc == SQLITE_ROW) {
      const sqlite3_int64 rowid = sqlite3_column_int64(rows, 0);
      next = rowid < INT64_MAX ? rowid + 1 : rowid;
      const unsigned char* text = sqlite3_column_text(rows, 2);
      if (text != nullptr && text[0] != '\0') {
        (void)writer.Add(
            sqlite3_column_int(rows, 1), text, sqlite3_column_blob(rows, 3),
            sqlite3_column_bytes(rows, 3), sqlite3_column_int64(rows, 4));
      }
      rc = sqlite3_step(rows);
    }
    if (rc == SQLITE_DONE) break;
    // The rows from next on could not be read: skip to where reading works.
    const sqlite3_int64 resume = NextReadable(rows, next);
    if (resume == 0) break;
    rc = SeekRows(rows, resume);
  }
  sqlite3_finalize(rows);
  sqlite3_close(file);
  (void)writer.Finish();
  LoadTokens(store, path);
  return writer.stored();
}

}  // namespace brindled
