/*
 * Runs one SELECT on the store's own connection and copies the columns into a RawRow before the
 * statement that owns them is finalized.
 */
#include "tests/store/test_database.h"

#include <sqlite3.h>

using brindled::KvStore;

std::optional<RawRow> ReadRawRow(KvStore& store, int db,
                                 const std::string& key) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(store.connection(),
                         "SELECT rvalue, expire_time, typeof(rvalue) FROM "
                         "kvcache WHERE dbno = ? AND rkey = ?",
                         -1, &statement, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_int(statement, 1, db);
  // SQLITE_STATIC makes SQLite keep the pointer without copying; key outlives the statement, so
  // that holds.
  sqlite3_bind_text(statement, 2, key.c_str(), -1, SQLITE_STATIC);
  std::optional<RawRow> row;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    row.emplace();
    const void* bytes = sqlite3_column_blob(statement, 0);
    const int length = sqlite3_column_bytes(statement, 0);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; value stays empty
    // either way and valueType tells them apart.
    if (bytes != nullptr) {
      row->value.assign(static_cast<const char*>(bytes),
                        static_cast<size_t>(length));
    }
    row->expireAt = sqlite3_column_int64(statement, 1);
    row->valueType =
        reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
  }
  sqlite3_finalize(statement);
  return row;
}
