#include "cmdlog/resp_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "cmdlog/log_format.h"

namespace brindled {

RespLog::RespLog(FileSystem* fileSystem)
    : fileSystem_(PosixFileSystem::Or(fileSystem)) {}

RespLog::~RespLog() { CloseFile(); }

int RespLog::Allocate(uint32_t size) {
  MutexLock file(&fileLock_);
  MutexLock guard(&lock_);
  bufferSize_ = 0;
  writing_.clear();
  writing_.shrink_to_fit();
  if (size == 0) {
    ShrinkStorage();
    return 0;
  }
  try {
    buffer_.resize(std::max<size_t>(size, bufferUsed_));
    buffer_.shrink_to_fit();
    writing_.resize(size);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  bufferSize_ = size;
  return 1;
}

int RespLog::Append(const char* path, const char* bytes, size_t length,
                    uint64_t* fileSize) {
  *fileSize = 0;
  if (path == nullptr || bytes == nullptr || length == 0) return 0;
  {
    MutexLock guard(&lock_);
    if (Fits(length)) {
      std::memcpy(buffer_.data() + bufferUsed_, bytes, length);
      bufferUsed_ += length;
      appended_ += length;
      return 1;
    }
  }
  MutexLock file(&fileLock_);
  MutexLock guard(&lock_);
  appended_ += length;
  // A flush may have made room while this thread waited for the file.
  if (Fits(length)) {
    std::memcpy(buffer_.data() + bufferUsed_, bytes, length);
    bufferUsed_ += length;
    return 1;
  }
  return WriteOut(path, bytes, length, false, fileSize);
}

int RespLog::Flush(const char* path, uint64_t* fileSize) {
  *fileSize = 0;
  if (path == nullptr) return 1;
  MutexLock flushing(&flushLock_);
  PendingSync sync;
  {
    MutexLock file(&fileLock_);
    MutexLock guard(&lock_);
    if (bufferUsed_ == 0 && !unsynced_) return 1;
    const int done = StartSync(path, fileSize, &sync);
    if (done >= 0) return done;
  }
  const bool synced = fileSystem_->DataSync(sync.fd) == 0;
  const int error = errno;
  fileSystem_->Close(sync.fd);
  MutexLock file(&fileLock_);
  MutexLock guard(&lock_);
  EndSync(sync, synced);
  errno = error;
  return synced ? 1 : 0;
}

int RespLog::Write(const char* path, uint64_t upTo, uint64_t* fileSize) {
  *fileSize = 0;
  if (path == nullptr) return 1;
  for (;;) {
    {
      // Already in the file: no need to wait behind a write of later
      // records. Those a running flush took count once its sync has ended.
      MutexLock guard(&lock_);
      while (WaitsForSync(upTo)) syncEnded_.Wait(&lock_);
      if (written_ >= upTo) return 1;
    }
    MutexLock file(&fileLock_);
    MutexLock guard(&lock_);
    // A flush took these bytes while this thread waited for the file.
    if (WaitsForSync(upTo)) continue;
    // Another thread's write took these bytes while this one waited.
    if (written_ >= upTo || bufferUsed_ == 0) return 1;
    return WriteOut(path, nullptr, 0, false, fileSize);
  }
}

bool RespLog::WaitsForSync(uint64_t upTo) const {
  return syncing_ && upTo > syncFrom_ && upTo <= syncTo_;
}

int RespLog::StartSync(const char* path, uint64_t* fileSize,
                       PendingSync* sync) {
  const int fd = FileFor(path);
  // Without a duplicate (or the room to keep the bytes) the sync runs here,
  // under the mutexes.
  if (fd < 0) return WriteOut(path, nullptr, 0, true, fileSize);
  try {
    syncBytes_.assign(buffer_.data(), buffer_.data() + bufferUsed_);
  } catch (const std::bad_alloc&) {
    return WriteOut(path, nullptr, 0, true, fileSize);
  }
  sync->fd = fileSystem_->Duplicate(fd);
  if (sync->fd < 0) return WriteOut(path, nullptr, 0, true, fileSize);
  sync->writtenBefore = written_;
  if (bufferUsed_ > 0) {
    if (WriteOut(path, nullptr, 0, false, fileSize) != 1) {
      const int error = errno;
      fileSystem_->Close(sync->fd);
      errno = error;
      return 0;
    }
  } else {
    *fileSize = static_cast<uint64_t>(fdSize_);
  }
  sync->before = fdSize_ - static_cast<off_t>(syncBytes_.size());
  sync->writtenAfter = written_;
  sync->changes = changes_;
  sync->generation = generation_;
  syncing_ = true;
  syncFrom_ = sync->writtenBefore;
  syncTo_ = sync->writtenAfter;
  return -1;
}

void RespLog::EndSync(const PendingSync& sync, bool synced) {
  syncing_ = false;
  syncEnded_.SignalAll();
  const bool untouched =
      changes_ == sync.changes && generation_ == sync.generation && fd_ >= 0;
  if (synced) {
    // Bytes written behind the synced ones still want a sync.
    if (untouched) unsynced_ = false;
  } else if (untouched) {
    // As a sync under the mutex fails: the file is cut back and the bytes
    // go back in front of the buffer, so that the retry writes them again
    // (the kernel may have dropped the pages whose writeback failed).
    if (fileSystem_->Truncate(fd_, sync.before) != 0) {
      cutBackPath_ = fdPath_;
      cutBackSize_ = sync.before;
    }
    CloseFileLocked();
    size_t kept = 0;
    Keep(writing_, kept, syncBytes_.data(), syncBytes_.size());
    Keep(writing_, kept, buffer_.data(), bufferUsed_);
    buffer_.swap(writing_);
    bufferUsed_ = kept;
    written_ = sync.writtenBefore;
    unsynced_ = true;
  } else {
    unsynced_ = true;
  }
  if (syncBytes_.capacity() > bufferSize_) {
    syncBytes_.clear();
    syncBytes_.shrink_to_fit();
  }
}

void RespLog::CloseFile() {
  MutexLock file(&fileLock_);
  CloseFileLocked();
  if (watchFd_ >= 0) fileSystem_->Close(watchFd_);
  watchFd_ = -1;
}

RespLog::FilePlace RespLog::Place(const char* path) {
  MutexLock file(&fileLock_);
  if (watchFd_ < 0 || path == nullptr) return FilePlace::kInPlace;
  struct stat watched;
  if (fileSystem_->StatOpen(watchFd_, &watched) != 0) {
    return FilePlace::kInPlace;
  }
  if (watched.st_nlink == 0) return FilePlace::kDeleted;
  struct stat named;
  if (fileSystem_->Stat(path, &named) != 0) {
    return errno == ENOENT ? FilePlace::kMovedAway : FilePlace::kInPlace;
  }
  if (named.st_dev != watched.st_dev || named.st_ino != watched.st_ino) {
    return FilePlace::kReplaced;
  }
  return FilePlace::kInPlace;
}

uint64_t RespLog::appendedTotal() {
  MutexLock guard(&lock_);
  return appended_;
}

int RespLog::FileFor(const char* path) {
  if (fd_ >= 0 && fdPath_ == path) return fd_;
  CloseFileLocked();
  // As fopen "ab+" made it.
  fd_ = fileSystem_->Open(path, O_WRONLY | O_APPEND | O_CREAT,
                          static_cast<mode_t>(kCommandLogFileMode));
  if (fd_ < 0) return -1;
  fdSize_ = fileSystem_->Size(fd_);
  if (fdSize_ < 0) {
    const int error = errno;
    CloseFileLocked();
    errno = error;
    return -1;
  }
  fdPath_ = path;
  // Without a duplicate the file is not watched; the log works as before.
  if (watchFd_ < 0) watchFd_ = fileSystem_->Duplicate(fd_);
  return fd_;
}

void RespLog::CloseFileLocked() {
  if (fd_ >= 0) ++generation_;
  if (fd_ >= 0) fileSystem_->Close(fd_);
  fd_ = -1;
  fdSize_ = -1;
  fdPath_.clear();
}

size_t RespLog::bufferUsed() {
  MutexLock guard(&lock_);
  return bufferUsed_;
}

bool RespLog::Fits(size_t length) const {
  return bufferUsed_ < bufferSize_ && length < bufferSize_ - bufferUsed_;
}

int RespLog::WriteOut(const char* path, const char* extra, size_t extraLength,
                      bool sync, uint64_t* fileSize) {
  // Take the buffered bytes away; writing_ gives the buffer fresh storage of
  // its size, so appends go on while the disk works.
  try {
    writing_.resize(std::max<size_t>(writing_.size(), bufferSize_));
  } catch (const std::bad_alloc&) {
    Keep(buffer_, bufferUsed_, extra, extraLength);
    return 0;
  }
  buffer_.swap(writing_);
  const size_t used = bufferUsed_;
  bufferUsed_ = 0;
  lock_.Unlock();

  bool ok = true;
  bool attempted = false;
  off_t before = -1;
  const int fd = FileFor(path);
  if (fd < 0) ok = false;
  // The file's size as this writer left it: only the writer appends to it
  // while it is open.
  if (ok) before = fdSize_;
  if (ok && cutBackSize_ >= 0 && cutBackPath_ == path) {
    // A smaller file is a new one (the old was deleted): nothing to cut.
    if (before > cutBackSize_) {
      if (fileSystem_->Truncate(fd, cutBackSize_) == 0) {
        before = cutBackSize_;
      } else {
        ok = false;
      }
    }
    if (ok) cutBackSize_ = -1;
  }
  if (ok) {
    attempted = true;
    ok = fileSystem_->WriteAll(fd, writing_.data(), used) == 1 &&
         (extraLength == 0 ||
          fileSystem_->WriteAll(fd, extra, extraLength) == 1);
  }
  if (ok && sync) ok = fileSystem_->DataSync(fd) == 0;
  // The caller hears why it failed, not what the clean-up did after.
  const int failure = ok ? 0 : errno;
  if (ok) {
    fdSize_ = before + static_cast<off_t>(used + extraLength);
    *fileSize = static_cast<uint64_t>(fdSize_);
    unsynced_ = !sync;
  } else {
    if (attempted && fileSystem_->Truncate(fd, before) != 0) {
      cutBackPath_ = path;
      cutBackSize_ = before;
    }
    // The next attempt opens the file afresh: its directory may have
    // become writable again, or the file been replaced.
    CloseFileLocked();
  }

  lock_.Lock();
  if (ok) {
    written_ += used + extraLength;
    ++changes_;
  }
  if (!ok) {
    // Old bytes first, then the record, then what arrived during the write.
    size_t kept = used;
    Keep(writing_, kept, extra, extraLength);
    Keep(writing_, kept, buffer_.data(), bufferUsed_);
    buffer_.swap(writing_);
    bufferUsed_ = kept;
  }
  ShrinkStorage();
  if (writing_.size() > bufferSize_) {
    writing_.resize(bufferSize_);
    try {
      writing_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
      // Keeping the larger storage is harmless.
    }
  }
  if (!ok) errno = failure;
  return ok ? 1 : 0;
}

bool RespLog::Keep(std::vector<char>& storage, size_t& used, const char* bytes,
                   size_t length) {
  if (bytes == nullptr || length == 0) return true;
  try {
    if (storage.size() - used < length) storage.resize(used + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(storage.data() + used, bytes, length);
  used += length;
  return true;
}

void RespLog::ShrinkStorage() {
  const size_t keep = std::max<size_t>(bufferSize_, bufferUsed_);
  if (buffer_.size() <= keep) return;
  buffer_.resize(keep);
  try {
    buffer_.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // Keeping the larger storage is harmless.
  }
}

}  // namespace brindled
