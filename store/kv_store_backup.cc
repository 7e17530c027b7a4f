// Snapshot files: the shared database copied to and from an ordinary SQLite
// file with SQLite's online-backup interface.
#include <sqlite3.h>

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
