// Helpers for the store tests: a look at the raw table that bypasses the
// store's expiry rules.
#ifndef BRINDLED_TESTS_STORE_TEST_DATABASE_H_
#define BRINDLED_TESTS_STORE_TEST_DATABASE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "store/kv_store.h"

// One row as stored, expired or not.
struct RawRow {
  std::string value;
  int64_t expireAt = 0;
  std::string valueType;  // SQLite's typeof(rvalue)
};

// The row of (db, key) read through store's connection without touching it,
// or nothing when absent. Caller serializes use of store.
std::optional<RawRow> ReadRawRow(brindled::KvStore& store, int db,
                                 const std::string& key);

#endif  // BRINDLED_TESTS_STORE_TEST_DATABASE_H_
