// The store lock: every statement on the shared in-memory database runs
// while its thread holds this lock.
//
// SQLite's shared cache answers a statement that meets another connection's
// table lock with SQLITE_LOCKED at once, and takes one internal mutex per
// statement anyway, so the store is single-threaded whatever we do. Holding
// our own lock turns those failures into short waits, so a conflict never
// changes a reply. Keep the time under it short: everything but the
// statements runs outside it.
#ifndef BRINDLED_STORE_STORE_LOCK_H_
#define BRINDLED_STORE_STORE_LOCK_H_

#include <mutex>

// Safe from any thread. Taken after a pool connection, never before one.
std::mutex& StoreLock();

#endif  // BRINDLED_STORE_STORE_LOCK_H_
