// backup.db, the snapshot file: one plain SQLite file with table kvcache
// (dbno, rkey, rvalue, expire_time), whatever the shard count, so that any
// start can read it and the sqlite3 shell can query it. It is written
// without indexes (rows arrive from the shards out of key order, and only a
// restore reads them all) and read back into the shards by key.
//
// Threading: WriteSnapshotFile needs every shard held, or a forked child's
// image of them; Load and Salvage take each shard as they fill it, and run
// at start-up before anything else uses the store. CheckSnapshotFile is
// safe from any thread.
// Ownership: nothing is kept between calls.
#ifndef BRINDLED_STORE_SNAPSHOT_FILE_H_
#define BRINDLED_STORE_SNAPSHOT_FILE_H_

#include <cstdint>
#include <string>

namespace brindled {

class ShardedStore;

// Writes every row of every shard of store to a fresh SQLite file at path
// (removed first if present). Not synced: the caller syncs and renames it
// into place. 1 written; 0 failed, with *problem saying which step failed
// ("copying shard 3 failed") and *error the errno of the cause (ENOSPC for
// a full disk); when SQLite names no errno, *error is 0 and *problem ends
// with SQLite's message instead.
[[nodiscard]] int WriteSnapshotFile(ShardedStore* store, const char* path,
                                    std::string* problem, int* error);

// Checks the SQLite file at path before it is loaded: it opens, is not
// empty, passes PRAGMA quick_check and has table kvcache with its columns.
// 1 sound; 0 damaged, with *problem saying what failed.
[[nodiscard]] int CheckSnapshotFile(const char* path, std::string* problem);

// Puts every kvcache row of the SQLite file at path into its shard of
// store, rows as stored (expired ones too), read by up to threads readers
// at once. Rows loaded, -1 when reading or storing failed (part of the rows
// may be in the store then).
int64_t LoadSnapshotFile(ShardedStore* store, const char* path, int threads);

// Puts every kvcache row of the damaged SQLite file at path that can still
// be read into its shard, row by row, skipping what cannot be read. Rows
// recovered (0 when none could be).
int64_t SalvageSnapshotFile(ShardedStore* store, const char* path);

}  // namespace brindled

#endif  // BRINDLED_STORE_SNAPSHOT_FILE_H_
