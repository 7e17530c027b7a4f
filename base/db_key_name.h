// The name by which the in-memory registers of keys (WATCH's, the lines of
// lock waiters, a shard's lock tokens) know a key of a database: the
// database's four bytes, then the key's bytes.
//
// Threading: pure functions.
#ifndef BRINDLED_BASE_DB_KEY_NAME_H_
#define BRINDLED_BASE_DB_KEY_NAME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brindled {

inline constexpr size_t kDbNameBytes = sizeof(int32_t);

// Writes the name to out, which holds kDbNameBytes + key.size() bytes, and
// returns its length.
inline size_t WriteDbKeyName(int32_t db, std::string_view key, char* out) {
  std::memcpy(out, &db, kDbNameBytes);
  if (!key.empty()) std::memcpy(out + kDbNameBytes, key.data(), key.size());
  return kDbNameBytes + key.size();
}

inline std::string DbKeyName(int32_t db, std::string_view key) {
  std::string name(kDbNameBytes + key.size(), '\0');
  WriteDbKeyName(db, key, name.data());
  return name;
}

// The database and the key of a name.
inline int32_t DbOfName(std::string_view name) {
  int32_t db = 0;
  std::memcpy(&db, name.data(), kDbNameBytes);
  return db;
}
inline std::string_view KeyOfName(std::string_view name) {
  return name.substr(kDbNameBytes);
}

}  // namespace brindled

#endif  // BRINDLED_BASE_DB_KEY_NAME_H_
