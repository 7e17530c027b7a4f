/*
 * Turns the store into a raft snapshot and back. Begin forks a child that writes the image to a
 * file, Finish waits for that child and returns a buffer of header plus file bytes, and Release
 * frees the buffer and removes the file. Install goes the other way: it checks the header, writes
 * the rest to a file of its own and loads that. Begin leaves child_ and stamp_ for Finish, so one
 * snapshot must end before the next begins.
 */
#include "group/group_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "cmdlog/file_system.h"
#include "durability/child_wait.h"
#include "durability/forked_copy.h"
#include "store/sharded_store.h"
#include "store/snapshot_file.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

// "BRS1", four zero bytes, the stamp (little-endian), then the image.
constexpr char kMagic[4] = {'B', 'R', 'S', '1'};
constexpr size_t kHeaderSize = 16;

// Two names, so an install does not overwrite the file a snapshot's child is writing.
constexpr const char* kTakenFile = "snapshot.db.tmp";
constexpr const char* kInstalledFile = "install.db.tmp";

// As long as a backup.db copy may go without a sign of progress.
constexpr std::chrono::milliseconds kStallLimit{60000};

bool ReadAll(int fd, char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the file before size bytes came: the file is shorter than fstat
    // said, so that fails too.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int GroupSnapshot::Begin(uint64_t stamp) {
  const std::string path = Path(kTakenFile);
  (void)::unlink(path.c_str());
  stamp_ = stamp;
  ShardedStore* store = store_;
  // Every shard, so that the child's image is one moment: clients' reads
  // finish first, and no apply runs (this is the apply's thread).
  AllShardsLease all(store_);
  child_ = ForkCopy([store, path] {
    std::string problem;
    int error = 0;
    if (WriteSnapshotFile(store, path.c_str(), &problem, &error) != 1) {
      return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
  });
  return child_ > 0 ? 0 : RAFT_IOERR;
}

int GroupSnapshot::Finish(raft_buffer* buffer) {
  buffer->base = nullptr;
  buffer->len = 0;
  const std::string path = Path(kTakenFile);
  int status = 0;
  const ChildWaitResult waited =
      WaitForCopyingChild(child_, path.c_str(), kStallLimit, &status);
  // Cleared as soon as the child has been waited for, whatever the result; Release would otherwise
  // wait for the same pid again.
  child_ = -1;
  if (waited != ChildWaitResult::kExited || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return RAFT_IOERR;
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) ::close(fd);
    return RAFT_IOERR;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  auto* bytes = static_cast<char*>(raft_malloc(kHeaderSize + size));
  if (bytes == nullptr) {
    ::close(fd);
    return RAFT_NOMEM;
  }
  std::memset(bytes, 0, kHeaderSize);
  std::memcpy(bytes, kMagic, sizeof(kMagic));
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first: a stamp of 258 gives byte 8 the value 2 and byte 9 the value 1, and
    // leaves bytes 10 to 15 zero.
    bytes[8 + i] = static_cast<char>((stamp_ >> (8 * i)) & 0xff);
  }
  const bool read = ReadAll(fd, bytes + kHeaderSize, size);
  ::close(fd);
  if (!read) {
    raft_free(bytes);
    return RAFT_IOERR;
  }
  buffer->base = bytes;
  buffer->len = kHeaderSize + size;
  return 0;
}

void GroupSnapshot::Release(raft_buffer* buffer) {
  if (buffer != nullptr) {
    raft_free(buffer->base);
    buffer->base = nullptr;
    buffer->len = 0;
  }
  if (child_ > 0) {
    int status = 0;
    (void)WaitForCopyingChild(child_, nullptr, kStallLimit, &status);
    child_ = -1;
  }
  (void)::unlink(Path(kTakenFile).c_str());
}

int GroupSnapshot::Install(const raft_buffer& buffer, uint64_t* stamp) {
  const auto* bytes = static_cast<const char*>(buffer.base);
  if (buffer.len < kHeaderSize ||
      std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0) {
    return RAFT_CORRUPT;
  }
  uint64_t taken = 0;
  for (int i = 0; i < 8; ++i) {
    // Where char is signed, a byte of 0x80 or more would be sign-extended without the unsigned
    // char cast and set all the higher bits.
    taken |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[8 + i]))
             << (8 * i);
  }
  const std::string path = Path(kInstalledFile);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return RAFT_IOERR;
  const bool written =
      PosixFileSystem::Default()->WriteAll(fd, bytes + kHeaderSize,
                                           buffer.len - kHeaderSize) == 1;
  ::close(fd);
  std::string problem;
  int result = RAFT_IOERR;
  // The file is checked before the load: a bad image gives RAFT_CORRUPT with no row loaded, while
  // a failed write or load gives RAFT_IOERR.
  if (written && CheckSnapshotFile(path.c_str(), &problem) == 1) {
    // hardware_concurrency may return 0, which becomes 1 reader; 32 becomes 8.
    const int readers = static_cast<int>(
        std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    if (LoadSnapshotFile(store_, path.c_str(), readers) >= 0) result = 0;
  } else if (written) {
    result = RAFT_CORRUPT;
  }
  (void)::unlink(path.c_str());
  if (result == 0) *stamp = taken;
  return result;
}

}  // namespace brindled
