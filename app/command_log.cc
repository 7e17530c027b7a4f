// The append path of the command log: every record of a change goes to the
// ring and to respback.log, each log file's records carrying the SELECT
// records that put them into their databases.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "app/app_context.h"
#include "app/cache_server.h"

namespace {

// "*2\r\n$6\r\nSELECT\r\n$<n>\r\n<db>\r\n" into out (at least 32 bytes).
size_t FormatSelectRecord(int db, char* out, size_t size) {
  char number[16];
  const int digits = std::snprintf(number, sizeof number, "%d", db);
  const int length = std::snprintf(
      out, size, "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", digits, number);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

}  // namespace

int CacheServer::AppendCommandLog(int db, const char* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return 0;
  bool snapshotDue = false;
  {
    // Handlers append while they hold the store lock, so records reach the
    // log in the order of their changes; this lock keeps each record, and
    // the SELECT record before it, whole and in that order in both sinks.
    std::lock_guard<std::mutex> hold(appendLock_);
    if (db != lastLoggedDb_) {
      char select[48];
      const size_t selectLength = FormatSelectRecord(db, select, sizeof select);
      AppendRecord(select, selectLength);
      lastLoggedDb_ = db;
    }
    AppendRecord(bytes, length);
    std::lock_guard<std::mutex> sizes(logLock);
    snapshotDue = bytesSinceSnapshot > AppContext::Instance().RespLogMaxSize;
  }
  // Outside appendLock_: the snapshot takes a store lease first.
  if (snapshotDue) StartSizeTriggeredSnapshot();
  return 1;
}

void CacheServer::AppendRecord(const char* bytes, size_t length) {
  ringBuffer.Write(bytes, length);
  uint64_t fileSize = 0;
  // A failed write keeps the record buffered for the next one; nothing to
  // tell the client.
  (void)respLog.Append(AppContext::Instance().respLogPath.c_str(), bytes,
                       length, &fileSize);
  NoteLogSize(fileSize);
}

void CacheServer::StartSizeTriggeredSnapshot() {
  if (!BeginSnapshot(false)) return;  // the running one will do
  AppContext& app = AppContext::Instance();
  app.LogFile("Begin backup......\r\n");
  // With a forked copy the reaper reports and ends the snapshot; otherwise
  // it is over here.
  const SnapshotOutcome outcome = RunSnapshot(true);
  if (outcome == SnapshotOutcome::kReaping) return;
  app.LogFile(outcome == SnapshotOutcome::kWritten ? "Backup finished.\r\n"
                                                   : "Backup failed.\r\n");
  EndSnapshot();
}

void CacheServer::PrintBacklog() {
  const uint32_t capacity = ringBuffer.capacity();
  std::unique_ptr<char[]> text(new (std::nothrow) char[capacity + 1u]);
  if (!text) return;
  uint64_t position;
  {
    std::lock_guard<std::mutex> sizes(logLock);
    position = snapshotRingPosition;
  }
  const int copied = ringBuffer.ReadFrom(position, text.get(), capacity);
  if (copied < 0) {
    AppContext::PrintConsoleText(
        "Data has dirty in ring buffer, need re-backup.\r\n");
  } else if (copied == 0) {
    AppContext::PrintConsoleText("Not data need backup.\r\n");
  } else {
    text[static_cast<size_t>(copied)] = '\0';
    AppContext::PrintConsoleText(std::string_view(text.get()));
  }
}
