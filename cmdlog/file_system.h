// FileSystem: the file calls that the command log, the snapshot and the
// restore make, behind one interface, so that tests can force any of them to
// fail (a failed sync, a short write, a failed rename, a full disk);
// PosixFileSystem is the real one.
//
// Every call reports failure as -1 with errno set, as the system call it
// stands for does. Calls a signal can interrupt are retried on EINTR, and
// every descriptor is opened close-on-exec, so that a child started while a
// file is open does not keep it.
//
// Threading: the POSIX implementation is safe from any thread, and in a
// forked child. Ownership: an implementation owns nothing; the caller closes
// what it opens.
#ifndef BRINDLED_CMDLOG_FILE_SYSTEM_H_
#define BRINDLED_CMDLOG_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace brindled {

// "<strerror> (<errno>)", for the failure lines of brindled.log and the
// console.
std::string ErrorText(int error);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added. A descriptor, or -1.
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  // At most length bytes: the count read (0 at the end), or -1.
  virtual ssize_t Read(int fd, char* bytes, size_t length) = 0;
  // At most length bytes: the count written (possibly short), or -1.
  virtual ssize_t Write(int fd, const char* bytes, size_t length) = 0;
  // The file's size, or -1.
  virtual off_t Size(int fd) = 0;
  // Puts the file's data and metadata on stable storage (fsync). 0 or -1.
  virtual int Sync(int fd) = 0;
  // Puts the file's data on stable storage (fdatasync). 0 or -1.
  virtual int DataSync(int fd) = 0;
  // Cuts the open file to size bytes. 0 or -1.
  virtual int Truncate(int fd, off_t size) = 0;
  // Cuts the file at path to size bytes. 0 or -1.
  virtual int TruncatePath(const char* path, off_t size) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  // stat(2). 0 or -1.
  virtual int Stat(const char* path, struct stat* status) = 0;
  // Makes the creations, renames and removals in the directory durable.
  // 0 or -1.
  virtual int SyncDirectory(const char* path) = 0;
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  virtual int Close(int fd) = 0;
  // A second descriptor of the open file (dup, close-on-exec), which the
  // caller closes; -1 (ENOSYS here) where there is none.
  virtual int Duplicate(int fd);
  // fstat(2) of the open file. 0, or -1 (ENOSYS here where it is not
  // implemented).
  virtual int StatOpen(int fd, struct stat* status);

  // Writes all length bytes, continuing after short writes. 1 written; 0
  // when a write failed (errno set) or took nothing (errno ENOSPC).
  [[nodiscard]] int WriteAll(int fd, const char* bytes, size_t length);
  // 1 when something is at path, 0 when not (or it cannot be seen).
  [[nodiscard]] int Exists(const char* path);
  // 1 when path names a file that is not a directory.
  [[nodiscard]] int IsFile(const char* path);
  // 1 when nothing is left at path, whether or not something was there.
  [[nodiscard]] int Remove(const char* path);
};

class PosixFileSystem : public FileSystem {
 public:
  // The process-wide instance that users take unless given another.
  static PosixFileSystem* Default();
  // fileSystem, or Default() when it is null.
  static FileSystem* Or(FileSystem* fileSystem) {
    return fileSystem != nullptr ? fileSystem : Default();
  }

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, char* bytes, size_t length) override;
  ssize_t Write(int fd, const char* bytes, size_t length) override;
  off_t Size(int fd) override;
  int Sync(int fd) override;
  int DataSync(int fd) override;
  int Truncate(int fd, off_t size) override;
  int TruncatePath(const char* path, off_t size) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Stat(const char* path, struct stat* status) override;
  int SyncDirectory(const char* path) override;
  int Close(int fd) override;
  int Duplicate(int fd) override;
  int StatOpen(int fd, struct stat* status) override;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_FILE_SYSTEM_H_
