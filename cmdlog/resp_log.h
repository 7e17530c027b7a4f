// RespLog: the buffered writer of the command log (respback.log). Records
// collect in a buffer of a fixed size and reach the file together when the
// next one would fill it, at every Write (no sync) and at every Flush (with
// a sync). The file stays open between writes; CloseFile lets it go when
// the file at its path is replaced, and a failed write lets it go too, so
// that the next attempt opens the file afresh. The writer keeps hold of the
// file it wrote since the last CloseFile, so that Place can tell when that
// file was deleted or replaced under it.
//
// A write that fails or comes up short (a full disk) leaves no partial
// record in the file: the file is cut back to its size before the write and
// the bytes stay in the buffer, in order, for the next attempt. The buffer
// grows past its size to hold them while the file cannot take them.
//
// A Flush writes the buffered bytes under the file's mutex and syncs them
// on a duplicate of the descriptor with no mutex held, so appends and
// writes go on while the disk syncs. A write through whose records that
// flush took waits for its sync: a sync that fails with nothing written
// behind it cuts the file back and returns the bytes to the buffer, as if
// the sync had run under the mutex; with bytes written behind it (other
// writes went on) the file is left as it is and the next Flush syncs it
// again.
//
// Threading: safe from any thread. Writes to the file are serialized by one
// mutex and the buffer is guarded by another, so a record that fits the
// buffer is taken while a flush waits for the disk. Ownership: owns its
// buffer and the open file; the destructor frees the buffer without
// writing it and closes the file. The file system is
// borrowed and must outlive the writer. Records and paths stay the caller's.
#ifndef BRINDLED_CMDLOG_RESP_LOG_H_
#define BRINDLED_CMDLOG_RESP_LOG_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cmdlog/file_system.h"

namespace brindled {

class RespLog {
 public:
  // fileSystem null: the real POSIX one.
  explicit RespLog(FileSystem* fileSystem = nullptr);
  RespLog(const RespLog&) = delete;
  RespLog& operator=(const RespLog&) = delete;
  ~RespLog();

  // Gives the writer a buffer of size bytes. 1 allocated; 0 for size 0 or
  // no memory, and the writer then writes every record straight to the file.
  // Records still waiting from a failed write are kept either way.
  [[nodiscard]] int Allocate(uint32_t size);

  // Takes one record. When it fits behind the buffered bytes with room to
  // spare it is only buffered; otherwise the buffered bytes and the record
  // are written to the file at path together. 1 done; 0 for a missing path
  // or record, or when the file could not be opened or written (errno then
  // tells why), in which case the record waits in the buffer with the
  // others. *fileSize is the file's size after a write to it, else 0.
  int Append(const char* path, const char* bytes, size_t length,
             uint64_t* fileSize);

  // Writes the buffered bytes to the file at path and syncs it (fdatasync),
  // also when an earlier Append wrote the file without a sync. 1 done or
  // nothing to do; 0 when the file could not be opened, written or synced
  // (errno tells why), and the bytes stay buffered (after a failed sync with
  // other writes behind them: in the file, which the next Flush syncs
  // again). *fileSize as for Append.
  int Flush(const char* path, uint64_t* fileSize);

  // Writes the buffered bytes to the file at path without a sync, unless
  // the first upTo bytes ever taken (appendedTotal) have reached the file
  // already: one write covers the records of every thread waiting here. 1
  // written (or nothing to do); 0 as for Flush.
  [[nodiscard]] int Write(const char* path, uint64_t upTo, uint64_t* fileSize);

  // Closes the file kept open between writes; the next write opens path
  // again, and that file is the one Place watches from then on. For a
  // caller that moved the file away.
  void CloseFile();

  // Where the file written since the last CloseFile is now.
  enum class FilePlace { kInPlace, kDeleted, kMovedAway, kReplaced };
  // kDeleted: it has no name any more; kMovedAway: path is gone but the
  // file still has a name; kReplaced: path names another file. kInPlace
  // also when no file was opened since, or when a stat fails otherwise than
  // with ENOENT.
  FilePlace Place(const char* path);

  // Bytes ever taken.
  uint64_t appendedTotal();

  // Bytes waiting in the buffer, not counting a write in progress.
  size_t bufferUsed();

 private:
  // A flush's sync with the mutexes released: the duplicate descriptor, and
  // what the file and the buffer looked like when its bytes were written.
  struct PendingSync {
    int fd = -1;
    // The file's size before the flush's write.
    off_t before = 0;
    // written_ before and after it.
    uint64_t writtenBefore = 0;
    uint64_t writtenAfter = 0;
    // changes_ and generation_ after it.
    uint64_t changes = 0;
    uint64_t generation = 0;
  };

  // The first part of a Flush: the buffered bytes are written (a copy kept
  // in syncBytes_) and *sync gets the duplicate to sync. 1 or 0 when the
  // flush is over already (done under the mutexes: no duplicate, or the
  // write failed), -1 when the sync is to follow.
  int StartSync(const char* path, uint64_t* fileSize, PendingSync* sync)
      REQUIRES(fileLock_, lock_);
  // The last part: the outcome of the sync is recorded, and a failed sync
  // with nothing after it undone (file cut back, bytes buffered again).
  void EndSync(const PendingSync& sync, bool synced) REQUIRES(fileLock_, lock_);
  // Whether a write through up to upTo must wait for the running sync.
  bool WaitsForSync(uint64_t upTo) const REQUIRES(lock_);
  // Whether a record of length bytes fits behind the buffered ones with room
  // to spare.
  bool Fits(size_t length) const REQUIRES(lock_);
  // Moves the buffered bytes out and, with lock_ released, writes them and
  // then extra (which may be null) to path, syncing when sync is set. On any
  // failure the file is cut back and the bytes, extra included, go back in
  // front of whatever was buffered meanwhile; 0 is returned. lock_ is held
  // again on return.
  int WriteOut(const char* path, const char* extra, size_t extraLength,
               bool sync, uint64_t* fileSize) REQUIRES(fileLock_, lock_);
  // Appends bytes to storage behind its first used bytes, growing it; the
  // new count goes to used. false when memory ran out (the bytes are lost).
  static bool Keep(std::vector<char>& storage, size_t& used, const char* bytes,
                   size_t length);
  // Shrinks storage that grew while writes failed.
  void ShrinkStorage() REQUIRES(lock_);
  // The descriptor of the file at path, opened unless it is open already;
  // -1 with errno set when it cannot be opened.
  int FileFor(const char* path) REQUIRES(fileLock_);
  void CloseFileLocked() REQUIRES(fileLock_);

  FileSystem* const fileSystem_;
  // One Flush at a time, from its write until its sync's outcome.
  Mutex flushLock_;
  Mutex fileLock_ ACQUIRED_AFTER(flushLock_);
  Mutex lock_ ACQUIRED_AFTER(fileLock_);
  // At least bufferSize_ bytes; larger only while a failed write's bytes
  // wait.
  std::vector<char> buffer_ GUARDED_BY(lock_);
  uint32_t bufferSize_ GUARDED_BY(lock_) = 0;
  size_t bufferUsed_ GUARDED_BY(lock_) = 0;
  // The storage that a write takes the buffered bytes away in, swapped with
  // buffer_ (under both locks).
  std::vector<char> writing_ GUARDED_BY(fileLock_);
  // The file written without a sync since the last Flush.
  bool unsynced_ GUARDED_BY(fileLock_) = false;
  // The file kept open between writes, its path and its size; -1 when
  // none is open.
  int fd_ GUARDED_BY(fileLock_) = -1;
  off_t fdSize_ GUARDED_BY(fileLock_) = -1;
  std::string fdPath_ GUARDED_BY(fileLock_);
  // A second descriptor of the first file opened since the last CloseFile,
  // kept until then (-1: none), so that Place can look at that file after
  // a failed write closed fd_: while it is held, the file's inode cannot be
  // reused by a new file at the path.
  int watchFd_ GUARDED_BY(fileLock_) = -1;
  // Bytes ever taken, and of those the ones written to the file: a write
  // through returns at once when another thread's write covered its records.
  uint64_t appended_ GUARDED_BY(lock_) = 0;
  uint64_t written_ GUARDED_BY(lock_) = 0;
  // A failed write whose cut-back itself failed leaves a partial record at
  // the end of cutBackPath_ past cutBackSize_; the next write to that file
  // cuts it off first. cutBackSize_ is -1 when nothing is owed.
  std::string cutBackPath_ GUARDED_BY(fileLock_);
  off_t cutBackSize_ GUARDED_BY(fileLock_) = -1;
  // Counts the writes to the file and the discards; and the files opened
  // and closed. A sync's failure is undone only when neither moved since its
  // write.
  uint64_t changes_ GUARDED_BY(fileLock_) = 0;
  uint64_t generation_ GUARDED_BY(fileLock_) = 0;
  // The bytes of the running sync's write, for the undo.
  std::vector<char> syncBytes_ GUARDED_BY(fileLock_);
  // While a sync runs without the mutexes: the written_ range its write
  // took. Write calls for records in it wait for syncEnded_.
  bool syncing_ GUARDED_BY(lock_) = false;
  uint64_t syncFrom_ GUARDED_BY(lock_) = 0;
  uint64_t syncTo_ GUARDED_BY(lock_) = 0;
  CondVar syncEnded_;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_RESP_LOG_H_
