// Start-up restore: the snapshot loaded into the store, then the command
// logs replayed over it, oldest first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "app/file_io.h"
#include "cmdlog/log_format.h"
#include "commands/command_executor.h"
#include "resp/resp_value.h"
#include "store/kv_store_pool.h"

namespace {

bool IsFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// The whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* data) {
  const int fd = OpenRetrying(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat status;
  bool ok = ::fstat(fd, &status) == 0;
  if (ok) data->resize(static_cast<size_t>(status.st_size));
  size_t have = 0;
  while (ok) {
    if (have == data->size()) data->resize(have + 65536);
    const ssize_t got = ::read(fd, data->data() + have, data->size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(fd);
  data->resize(have);
  return ok;
}

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes bytes to a new file at path and syncs it; false (and no file)
// when that fails.
bool SaveNewFile(const std::string& path, const char* bytes, size_t length) {
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  const bool saved = WriteAll(fd, bytes, length) && ::fsync(fd) == 0;
  ::close(fd);
  if (!saved) ::unlink(path.c_str());
  return saved;
}

// Cuts the file to size bytes and syncs it.
bool CutBack(const std::string& path, off_t size) {
  const int fd = OpenRetrying(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool cut = ::ftruncate(fd, size) == 0 && ::fdatasync(fd) == 0;
  ::close(fd);
  return cut;
}

// A log whose records stop before its end (a write cut off by a crash, or
// damage) would hide every record appended behind the bad bytes. They are
// moved to a side file beside it, and the log ends with its last whole
// record.
void SetAsideTail(const std::string& path, const std::string& data,
                  size_t goodEnd) {
  const size_t tailLength = data.size() - goodEnd;
  const unsigned long long count = tailLength;
  std::string side = path + ".torn." + std::to_string(EpochMs());
  for (int attempt = 1; std::filesystem::exists(side) && attempt < 100;
       ++attempt) {
    side = path + ".torn." + std::to_string(EpochMs()) + "." +
           std::to_string(attempt);
  }
  const bool saved = SaveNewFile(side, data.data() + goodEnd, tailLength);
  if (saved) SyncDirectory(AppContext::Instance().backlogDirectory);
  if (!CutBack(path, static_cast<off_t>(goodEnd))) {
    AppContext::PrintConsole(
        "Command log: %s could not be cut back to its last whole record.\r\n",
        path.c_str());
    return;
  }
  if (saved) {
    AppContext::PrintConsole(
        "Command log: %llu bytes after the last whole record moved to %s.\r\n",
        count, side.c_str());
  } else {
    AppContext::PrintConsole(
        "Command log: %llu bytes after the last whole record could not be "
        "saved and were cut off.\r\n",
        count);
  }
}

}  // namespace

bool CacheServer::Restore() {
  // Finishes a snapshot that a crash interrupted after its copy was done.
  const bool recovered = RecoverSnapshotFiles();
  StoreLease lease(&pool);
  KvStore* store = lease.store();
  if (store == nullptr) return true;
  const std::string snapshot = BacklogPath(kSnapshotFileName);
  if (IsFile(snapshot) && store->RestoreFrom(snapshot.c_str(), -1) != 1) {
    // The next snapshot would replace it: keep it for a post-mortem.
    const std::string kept = snapshot + ".bad." + std::to_string(EpochMs());
    if (::rename(snapshot.c_str(), kept.c_str()) == 0) {
      AppContext::PrintConsole(
          "Snapshot: %s could not be loaded; kept as %s.\r\n", snapshot.c_str(),
          kept.c_str());
    }
  }
  // A written snapshot that could not be put in place: its log is needed.
  if (!recovered && IsFile(BacklogPath(kSnapshotTempFileName))) {
    ReplayLogFile(BacklogPath(kDoneLogFileName));
  }
  ReplayLogFile(BacklogPath(kOldLogFileName));
  ReplayLogFile(AppContext::Instance().respLogPath);
  return true;
}

void CacheServer::ReplayLogFile(const std::string& path) {
  std::string data;
  if (!ReadWholeFile(path, &data)) return;
  // A fresh executor per file: each file's records begin with a SELECT
  // record, and a cut-off file must not move the next one's database.
  CommandExecutor executor;
  executor.logWrites = 0;
  size_t at = 0;
  while (at < data.size()) {
    RespArray request;
    size_t consumed = 0;
    if (request.Parse(data.data() + at, data.size() - at, &consumed) != 1 ||
        !request.IsRequest() || consumed == 0) {
      break;
    }
    int authenticated = 1;
    int closeRequested = 0;
    int failedAuthCount = 0;
    std::string replyText;
    executor.Execute(request, 0, authenticated, closeRequested, failedAuthCount,
                     replyText);
    at += consumed;
  }
  if (at < data.size()) SetAsideTail(path, data, at);
}
