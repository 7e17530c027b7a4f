// LogFileSystem: the few file calls the command-log writer makes, behind an
// interface so that tests can force an open error, a full disk or a short
// write; PosixLogFileSystem is the real one.
//
// Threading: the POSIX implementation is safe from any thread; a fake is
// used under the caller's serialization (RespLog's mutex). Ownership: an
// implementation owns nothing; the caller closes what it opens.
#ifndef BRINDLED_CMDLOG_LOG_FILE_SYSTEM_H_
#define BRINDLED_CMDLOG_LOG_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstddef>

class LogFileSystem {
 public:
  virtual ~LogFileSystem() = default;

  // Opens path for appending, creating it when missing ("ab+"). A
  // descriptor, or -1 on failure.
  virtual int Open(const char* path) = 0;
  // Writes at most length bytes at the end of the file: the count written
  // (possibly short), or -1 on failure.
  virtual ssize_t Write(int fd, const char* bytes, size_t length) = 0;
  // The file's size, or -1 on failure.
  virtual off_t Size(int fd) = 0;
  // Cuts the file to size bytes. 0 done, -1 failed.
  virtual int Truncate(int fd, off_t size) = 0;
  // Puts the file's data on stable storage (fdatasync). 0 done, -1 failed.
  virtual int Sync(int fd) = 0;
  // 0 done, -1 failed.
  virtual int Close(int fd) = 0;
};

class PosixLogFileSystem : public LogFileSystem {
 public:
  // The process-wide instance that writers use unless given another.
  static PosixLogFileSystem* Default();

  int Open(const char* path) override;
  ssize_t Write(int fd, const char* bytes, size_t length) override;
  off_t Size(int fd) override;
  int Truncate(int fd, off_t size) override;
  int Sync(int fd) override;
  int Close(int fd) override;
};

#endif  // BRINDLED_CMDLOG_LOG_FILE_SYSTEM_H_
