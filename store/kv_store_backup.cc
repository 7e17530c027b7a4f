// Snapshot files: the shared database copied to and from an ordinary SQLite
// file with SQLite's online-backup interface.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "store/kv_store.h"

namespace {

// Runs the backup to its end. With retryBusy, busy and locked steps are
// retried after sleepMs (under the store lock no other connection holds the
// source, so they do not repeat); without it they end the copy.
int RunBackup(sqlite3_backup* backup, int pagesPerStep, int sleepMs,
              bool retryBusy) {
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(backup, pagesPerStep);
    if (rc != SQLITE_OK &&
        (!retryBusy || (rc != SQLITE_BUSY && rc != SQLITE_LOCKED))) {
      break;
    }
    if (sleepMs > 0) sqlite3_sleep(sleepMs);
  }
  const int finished = sqlite3_backup_finish(backup);
  return rc == SQLITE_DONE && finished == SQLITE_OK ? 1 : 0;
}

}  // namespace

int KvStore::BackupTo(const char* path, int pagesPerStep, int sleepMs) {
  if (path == nullptr || path[0] == '\0' || db_ == nullptr) return 0;
  sqlite3* file = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    if (file != nullptr) sqlite3_close(file);
    return 0;
  }
  // A fresh file that is thrown away when the copy fails needs no journal;
  // the caller's one sync afterwards replaces SQLite's own.
  (void)sqlite3_exec(file, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;",
                     nullptr, nullptr, nullptr);
  sqlite3_backup* backup = sqlite3_backup_init(file, "main", db_, "main");
  int result = 0;
  if (backup != nullptr)
    result = RunBackup(backup, pagesPerStep, sleepMs, true);
  if (sqlite3_close(file) != SQLITE_OK) result = 0;
  return result;
}

int KvStore::RestoreFrom(const char* path, int pagesPerStep) {
  if (path == nullptr || path[0] == '\0' || db_ == nullptr) return 0;
  sqlite3* file = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    if (file != nullptr) sqlite3_close(file);
    return 0;
  }
  sqlite3_backup* backup = sqlite3_backup_init(db_, "main", file, "main");
  int result = 0;
  if (backup != nullptr) result = RunBackup(backup, pagesPerStep, 0, false);
  sqlite3_close(file);
  return result;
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

int KvStore::CheckSnapshotFile(const char* path, std::string* problem) {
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

int64_t KvStore::SalvageFrom(const char* path) {
  if (path == nullptr || db_ == nullptr) return 0;
  sqlite3* file = nullptr;
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(file, kSalvageRows, -1, &rows, nullptr) != SQLITE_OK) {
    if (file != nullptr) sqlite3_close(file);
    return 0;
  }
  int64_t recovered = 0;
  // The first rowid not read yet.
  sqlite3_int64 next = 0;
  std::string key;
  int rc = SeekRows(rows, INT64_MIN);
  for (;;) {
    while (rc == SQLITE_ROW) {
      const sqlite3_int64 rowid = sqlite3_column_int64(rows, 0);
      next = rowid < INT64_MAX ? rowid + 1 : rowid;
      const unsigned char* text = sqlite3_column_text(rows, 2);
      const char* value =
          static_cast<const char*>(sqlite3_column_blob(rows, 3));
      const int valueLength = sqlite3_column_bytes(rows, 3);
      if (text != nullptr) {
        key.assign(reinterpret_cast<const char*>(text));
        if (Put(sqlite3_column_int(rows, 1), key.c_str(), valueLength, value,
                sqlite3_column_int64(rows, 4), Upsert) == 1) {
          ++recovered;
        }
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
  return recovered;
}
