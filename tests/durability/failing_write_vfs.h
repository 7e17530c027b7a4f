// A SQLite VFS over the default one that fails the writes to chosen files
// once they have taken a budget of bytes: with SQLITE_FULL, as the unix VFS
// answers a full disk (ENOSPC), or with SQLITE_IOERR_WRITE and an errno (as
// EFBIG past RLIMIT_FSIZE). The snapshot's copy is written by SQLite, not
// through brindled::FileSystem, so its disk faults are injected here.
//
// Threading: Fail and Clear while no statement runs; the writes may come
// from any thread, and from a child forked after Fail (it has a copy).
// Ownership: registered as the default VFS for the object's life; every
// connection opened meanwhile must be closed before it is destroyed.
#ifndef BRINDLED_TESTS_DURABILITY_FAILING_WRITE_VFS_H_
#define BRINDLED_TESTS_DURABILITY_FAILING_WRITE_VFS_H_

#include <sqlite3.h>

namespace durability_test {

class FailingWriteVfs {
 public:
  FailingWriteVfs();
  ~FailingWriteVfs();
  FailingWriteVfs(const FailingWriteVfs&) = delete;
  FailingWriteVfs& operator=(const FailingWriteVfs&) = delete;

  // Files opened from now on whose name contains fragment take budget bytes
  // in all, then every write fails with result (an extended code), the
  // connection's errno then being error (0: none, as for SQLITE_FULL).
  void Fail(const char* fragment, sqlite3_int64 budget, int result, int error);
  void Clear();
  // Writes failed so far (in this process).
  int failures() const;
};

}  // namespace durability_test

#endif  // BRINDLED_TESTS_DURABILITY_FAILING_WRITE_VFS_H_
