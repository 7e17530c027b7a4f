// Fuzzes the replay of a command-log file: the input is the file. The
// reader must hand on only whole requests, never read past the file's end,
// and account for every byte: the records handed on plus the tail it drops
// make up the whole file; a dropped tail is saved whole to its side file and
// the log cut back to the records, so that a second read finds no tail.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cmdlog/file_system.h"
#include "cmdlog/log_reader.h"

using brindled::RespArray;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// Files in memory; each descriptor keeps its path and offset.
class MemoryFileSystem : public brindled::FileSystem {
 public:
  // Only O_CREAT and O_EXCL change what happens; other flags and the mode are ignored. A new
  // descriptor starts at offset 0.
  int Open(const char* path, int flags, mode_t) override {
    const bool exists = files_.count(path) != 0;
    if (!exists && (flags & O_CREAT) == 0) return Fail(ENOENT);
    if (exists && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
      return Fail(EEXIST);
    }
    // Indexing the map adds an empty file for a new path and leaves the bytes of an existing one
    // alone.
    files_[path];
    const int fd = next_++;
    open_[fd] = {path, 0};
    return fd;
  }
  ssize_t Read(int fd, char* bytes, size_t length) override {
    Descriptor& d = open_.at(fd);
    const std::string& file = files_.at(d.path);
    // A truncate can leave an offset past the end; the unsigned subtraction below would then wrap
    // to a huge count and the copy would run off the string.
    Check(d.offset <= file.size());
    // At the end of the file the count is 0, which a caller sees as end of file, as with POSIX
    // read.
    const size_t count = std::min(length, file.size() - d.offset);
    std::memcpy(bytes, file.data() + d.offset, count);
    d.offset += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t Write(int fd, const char* bytes, size_t length) override {
    // Bytes go to the end of the file whatever the descriptor's offset, and the offset stays where
    // it was.
    files_.at(open_.at(fd).path).append(bytes, length);
    return static_cast<ssize_t>(length);
  }
  off_t Size(int fd) override {
    return static_cast<off_t>(files_.at(open_.at(fd).path).size());
  }
  int Sync(int) override { return 0; }
  int DataSync(int) override { return 0; }
  int Truncate(int fd, off_t size) override {
    return TruncatePath(open_.at(fd).path.c_str(), size);
  }
  int TruncatePath(const char* path, off_t size) override {
    std::string& file = files_.at(path);
    // A truncate may only shrink: resize would otherwise fill the gap with zero bytes and hide a
    // wrong length.
    Check(size >= 0 && static_cast<size_t>(size) <= file.size());
    file.resize(static_cast<size_t>(size));
    return 0;
  }
  // Always refused, so a side file can come into being only through Open and Write.
  int Rename(const char*, const char*) override { return Fail(EPERM); }
  int Unlink(const char* path) override {
    return files_.erase(path) != 0 ? 0 : Fail(ENOENT);
  }
  int Stat(const char* path, struct stat* status) override {
    const auto found = files_.find(path);
    if (found == files_.end()) return Fail(ENOENT);
    std::memset(status, 0, sizeof *status);
    status->st_mode = S_IFREG | 0644;
    status->st_size = static_cast<off_t>(found->second.size());
    return 0;
  }
  int SyncDirectory(const char*) override { return 0; }
  int Close(int fd) override { return open_.erase(fd) != 0 ? 0 : Fail(EBADF); }

  std::map<std::string, std::string>& files() { return files_; }
  bool allClosed() const { return open_.empty(); }

 private:
  struct Descriptor {
    std::string path;
    size_t offset;
  };
  static int Fail(int error) {
    errno = error;
    return -1;
  }

  std::map<std::string, std::string> files_;
  std::map<int, Descriptor> open_;
  // Numbers start above the three standard streams and are not reused, so using a closed
  // descriptor makes at() throw instead of reaching another file.
  int next_ = 3;
};

// The memory files give no read, write or truncate errors on valid calls, so a report of such a
// failure aborts the run.
class Reports : public brindled::LogReader::Reporter {
 public:
  void ReadFailed(const std::string&, int) override { Check(false); }
  void TailNotSaved(const std::string&, const std::string&, int) override {
    Check(false);
  }
  void CutBackFailed(const std::string&, uint64_t, int) override {
    Check(false);
  }
  void DroppedTail(const std::string&, uint64_t bytes,
                   brindled::LogReader::TailOutcome outcome,
                   const std::string& side) override {
    Check(outcome == brindled::LogReader::TailOutcome::kMovedAside);
    dropped += bytes;
    sidePath = side;
  }

  uint64_t dropped = 0;
  std::string sidePath;
};

constexpr char kPath[] = "backlog/respback.log";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  MemoryFileSystem fs;
  fs.files()[kPath] = input;
  Reports reports;
  brindled::LogReader reader(&fs, &reports);

  uint64_t handedOn = 0;
  uint64_t requests = 0;
  brindled::LogReader::Result result;
  Check(reader.ReadFile(
            kPath,
            [&](const RespArray& request, size_t length) {
              Check(request.IsRequest());
              // Checked before adding, so the running total can't pass the input's size even
              // midway.
              Check(length > 0 && handedOn + length <= size);
              handedOn += length;
              ++requests;
            },
            &result) == 1);
  Check(fs.allClosed());
  Check(result.fileSize == size);
  Check(result.consumed == handedOn && result.requests == requests);
  // For a 30-byte input whose first 20 bytes are whole requests, consumed is 20 and dropped is 10;
  // the log must then hold 20 bytes and the side file the other 10.
  Check(result.consumed + result.dropped == size);
  Check(reports.dropped == result.dropped);
  const std::string& log = fs.files().at(kPath);
  if (result.dropped == 0) {
    // Without a tail the log must be untouched and no side file created, not even an empty one.
    Check(log == input && fs.files().size() == 1);
    return 0;
  }
  Check(log == input.substr(0, result.consumed));
  // Just the log and one side file: a leftover temporary file would fail here.
  Check(fs.files().size() == 2);
  Check(fs.files().at(reports.sidePath) == input.substr(result.consumed));

  // The cut log now ends with its last whole record.
  Reports again;
  // A fresh reporter, so that its dropped count starts from 0 and covers the second read alone.
  brindled::LogReader second(&fs, &again);
  brindled::LogReader::Result next;
  Check(second.ReadFile(kPath, [](const RespArray&, size_t) {}, &next) == 1);
  Check(next.dropped == 0 && next.requests == requests &&
        again.dropped == 0);
  return 0;
}
