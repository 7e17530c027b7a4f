#include "cmdlog/command_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

namespace brindled {

namespace {

// "*2\r\n$6\r\nSELECT\r\n$<n>\r\n<db>\r\n" into out (at least 32 bytes).
size_t FormatSelectRecord(int db, char* out, size_t size) {
  char number[16];
  const int digits = std::snprintf(number, sizeof number, "%d", db);
  const int length = std::snprintf(
      out, size, "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", digits, number);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

// A drain's record storage past this is not kept.
constexpr size_t kKeepDrained = 1024 * 1024;

}  // namespace

CommandLog::CommandLog(CommandLogSettings settings, FileSystem* fileSystem,
                       SizeTrigger sizeTrigger, ServerLog* serverLog)
    : path_(std::move(settings.path)),
      fileSystem_(PosixFileSystem::Or(fileSystem)),
      sizeTrigger_(std::move(sizeTrigger)),
      maxSize_(settings.maxSize),
      snapshotLogPercent_(settings.snapshotLogPercent),
      drainAt_(settings.flushSize),
      serverLog_(serverLog),
      writer_(fileSystem_) {
  (void)writer_.Allocate(settings.flushSize);
}

CommandLog::~CommandLog() = default;

int CommandLog::Append(int db, const char* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return 0;
  const LogPart part = {db, bytes, length};
  return AppendParts(&part, 1);
}

int CommandLog::AppendParts(const LogPart* parts, size_t count) {
  bool snapshotDue = false;
  int taken = 0;
  {
    // Handlers append while they hold their keys' shards, so records reach
    // the log in the order of their changes.
    ParkingLockHold hold(&appendLock_);
    // The caller holds the shards of these records' keys: what their lanes
    // staged before goes first.
    DrainLanes();
    for (size_t i = 0; i < count; ++i) {
      if (parts[i].bytes == nullptr || parts[i].length == 0) continue;
      AppendOfDb(parts[i].db, parts[i].bytes, parts[i].length);
      taken = 1;
    }
    if (taken == 1) snapshotDue = SnapshotDue();
  }
  // Outside appendLock_: the snapshot takes a store lease first.
  if (snapshotDue && sizeTrigger_) sizeTrigger_();
  return taken;
}

int CommandLog::AppendInLane(int lane, const LogPart* parts, size_t count) {
  if (lane < 0 || lane >= kLanes) return AppendParts(parts, count);
  int taken = 0;
  for (size_t i = 0; i < count && taken == 0; ++i) {
    if (parts[i].bytes != nullptr && parts[i].length > 0) taken = 1;
  }
  if (taken == 0) return 0;
  // A lane holds at most what the writer's buffer would before it writes:
  // changes made without a write through behind them (tests, tools) still
  // reach the writer, and the size trigger, as they grow.
  if (lanes_.Append(lane, parts, count) >= drainAt_) DrainLanesAndCheckSize();
  return 1;
}

void CommandLog::DrainLanesAndCheckSize() {
  bool snapshotDue;
  {
    ParkingLockHold hold(&appendLock_);
    DrainLanes();
    snapshotDue = SnapshotDue();
  }
  // Outside appendLock_: the snapshot takes a store lease first.
  if (snapshotDue && sizeTrigger_) sizeTrigger_();
}

void CommandLog::DrainLanes() {
  if (!lanes_.TakeAll(taken_)) return;
  // Every record in the order it was appended, across the lanes.
  drainOrder_.clear();
  for (int lane = 0; lane < kLanes; ++lane) {
    const LaneRecords& records = taken_[lane];
    for (size_t i = 0; i < records.records.size(); ++i) {
      drainOrder_.push_back({records.records[i].order, lane, i});
    }
  }
  std::sort(drainOrder_.begin(), drainOrder_.end(),
            [](const DrainedRecord& a, const DrainedRecord& b) {
              return a.order < b.order;
            });
  drained_.clear();
  for (const DrainedRecord& at : drainOrder_) {
    const LaneRecords& records = taken_[at.lane];
    const int db = records.records[at.index].db;
    if (db != lastLoggedDb_) {
      char select[48];
      drained_.append(select, FormatSelectRecord(db, select, sizeof select));
      lastLoggedDb_ = db;
    }
    drained_.append(records.bytes, records.records[at.index].begin,
                    records.Length(at.index));
  }
  for (LaneRecords& records : taken_) records.Clear();
  AppendRecord(drained_.data(), drained_.size());
  if (drained_.capacity() > kKeepDrained) std::string().swap(drained_);
}

void CommandLog::AppendOfDb(int db, const char* bytes, size_t length) {
  if (db != lastLoggedDb_) {
    char select[48];
    const size_t selectLength = FormatSelectRecord(db, select, sizeof select);
    AppendRecord(select, selectLength);
    lastLoggedDb_ = db;
  }
  AppendRecord(bytes, length);
}

bool CommandLog::SnapshotDue() {
  uint64_t size;
  {
    MutexLock sizes(&sizeLock_);
    size = sizeSinceSnapshot_;
  }
  if (size <= maxSize_.load(std::memory_order_relaxed)) return false;
  // Both sides stay far below 2^64: a log size times 100, a snapshot size
  // times at most 10000 (the setting's bound).
  return size * 100 >=
         snapshotSize_.load(std::memory_order_relaxed) * snapshotLogPercent_;
}

void CommandLog::AppendRecord(const char* bytes, size_t length) {
  ring_.Write(bytes, length);
  uint64_t fileSize = 0;
  // A failed write keeps the record buffered for the next one; the write
  // through before the reply tells the client.
  if (writer_.Append(path_.c_str(), bytes, length, &fileSize) != 1) {
    NoteWriteState(true, errno);
  }
  NoteLogSize(fileSize);
}

int CommandLog::Flush() {
  {
    ParkingLockHold hold(&appendLock_);
    DrainLanes();
  }
  uint64_t fileSize = 0;
  if (writer_.Flush(path_.c_str(), &fileSize) != 1) {
    const int error = errno;
    NoteWriteState(true, error);
    errno = error;
    return 0;
  }
  NoteWriteState(false, 0);
  NoteLogSize(fileSize);
  return 1;
}

int CommandLog::Writable() {
  return failing_.load(std::memory_order_acquire) ||
                 refusedForSnapshot_.load(std::memory_order_acquire)
             ? 0
             : 1;
}

int CommandLog::WriteThrough() {
  const bool written = commits_.Run([this] { return CommitOnce() == 1; });
  // The file lacks the lost file's records until a snapshot holds them.
  return written && !refusedForSnapshot_.load(std::memory_order_acquire)
             ? 1
             : 0;
}

int CommandLog::CommitOnce() {
  DrainLanesAndCheckSize();
  // A failed write or sync is only over once both succeed.
  if (failing_.load(std::memory_order_acquire)) return Flush();
  uint64_t fileSize = 0;
  if (writer_.Write(path_.c_str(), writer_.appendedTotal(), &fileSize) != 1) {
    const int error = errno;
    NoteWriteState(true, error);
    errno = error;
    return 0;
  }
  NoteLogSize(fileSize);
  return 1;
}

const char* CommandLog::FileName() const {
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_.c_str() : path_.c_str() + slash + 1;
}

void CommandLog::Say(const std::string& line) {
  if (serverLog_ == nullptr) return;
  serverLog_->PrintConsole("%s\r\n", line.c_str());
  serverLog_->LogFile("%s\r\n", line.c_str());
}

void CommandLog::NoteWriteState(bool failed, int error) {
  MutexLock state(&stateLock_);
  if (failing_.load(std::memory_order_relaxed) == failed) return;
  failing_.store(failed, std::memory_order_release);
  const std::string name = FileName();
  if (failed) {
    Say("Command log: writing " + name + " failed: " + ErrorText(error) +
        "; writes are refused until it can be written.");
  } else if (refusedForSnapshot_.load(std::memory_order_relaxed)) {
    Say("Command log: " + name +
        " is written again; writes are refused until a snapshot is "
        "written.");
  } else {
    Say("Command log: " + name + " is written again; writes are accepted.");
  }
}

int CommandLog::CheckFile() {
  if (snapshotOwed_.load(std::memory_order_acquire)) return 0;
  RespLog::FilePlace place;
  {
    // Not between a snapshot's move of the file and its letting go of it:
    // that is no loss.
    ParkingLockHold hold(&appendLock_);
    place = writer_.Place(path_.c_str());
  }
  const char* what = nullptr;
  switch (place) {
    case RespLog::FilePlace::kInPlace:
      return 1;
    case RespLog::FilePlace::kDeleted:
      what = "was deleted";
      break;
    case RespLog::FilePlace::kMovedAway:
      what = "was moved away";
      break;
    case RespLog::FilePlace::kReplaced:
      what = "was replaced by another file";
      break;
  }
  MutexLock state(&stateLock_);
  if (snapshotOwed_.load(std::memory_order_relaxed)) return 0;
  snapshotOwed_.store(true, std::memory_order_release);
  Say(std::string("Command log: ") + FileName() + " " + what +
      " while in use; taking a snapshot now, so that the writes it held "
      "are not lost.");
  return 0;
}

void CommandLog::NoteLostFileSnapshotFailed() {
  MutexLock state(&stateLock_);
  if (!snapshotOwed_.load(std::memory_order_relaxed) ||
      refusedForSnapshot_.load(std::memory_order_relaxed)) {
    return;
  }
  refusedForSnapshot_.store(true, std::memory_order_release);
  Say(std::string("Command log: the snapshot after ") + FileName() +
      " was lost failed; writes are refused until a snapshot is written.");
}

CommandLog::SwitchResult CommandLog::SwitchFile(
    const std::function<bool()>& moveFile, uint64_t* position) {
  ParkingLockHold hold(&appendLock_);
  DrainLanes();
  uint64_t fileSize = 0;
  // Every record so far goes to the file being switched out, synced.
  if (writer_.Flush(path_.c_str(), &fileSize) != 1) {
    const int error = errno;
    NoteWriteState(true, error);
    errno = error;
    return SwitchResult::kFlushFailed;
  }
  NoteWriteState(false, 0);
  *position = ring_.totalWritten();
  const bool moved = moveFile();
  // The open descriptor may name the file moved away.
  writer_.CloseFile();
  if (!moved) return SwitchResult::kMoveFailed;
  // The fresh log starts with a SELECT record.
  lastLoggedDb_ = kNoDatabase;
  MutexLock sizes(&sizeLock_);
  sizeSinceSnapshot_ = 0;
  return SwitchResult::kSwitched;
}

void CommandLog::NoteSnapshotTaken(uint64_t position) {
  struct stat status;
  const uint64_t logSize = fileSystem_->Stat(path_.c_str(), &status) == 0
                               ? static_cast<uint64_t>(status.st_size)
                               : 0;
  {
    MutexLock sizes(&sizeLock_);
    snapshotRingPosition_ = position;
    sizeSinceSnapshot_ = logSize;
  }
  MutexLock state(&stateLock_);
  snapshotOwed_.store(false, std::memory_order_release);
  if (refusedForSnapshot_.exchange(false, std::memory_order_acq_rel)) {
    Say("Command log: a snapshot holds every write again; writes are "
        "accepted.");
  }
}

std::string CommandLog::BacklogText() {
  const uint32_t capacity = ring_.capacity();
  std::unique_ptr<char[]> text(new (std::nothrow) char[capacity + 1u]);
  if (!text) return std::string();
  uint64_t position;
  {
    ParkingLockHold hold(&appendLock_);
    DrainLanes();
  }
  {
    MutexLock sizes(&sizeLock_);
    position = snapshotRingPosition_;
  }
  const int copied = ring_.ReadFrom(position, text.get(), capacity);
  if (copied < 0) return "Data has dirty in ring buffer, need re-backup.\r\n";
  if (copied == 0) return "Not data need backup.\r\n";
  // Printed as text: it ends at the first zero byte, as it always has.
  text[static_cast<size_t>(copied)] = '\0';
  return std::string(text.get());
}

uint64_t CommandLog::sizeSinceSnapshot() {
  MutexLock sizes(&sizeLock_);
  return sizeSinceSnapshot_;
}

void CommandLog::NoteLogSize(uint64_t fileSize) {
  if (fileSize == 0) return;
  MutexLock sizes(&sizeLock_);
  sizeSinceSnapshot_ = fileSize;
}

}  // namespace brindled
