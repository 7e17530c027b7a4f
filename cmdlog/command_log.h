// CommandLog: the server's command log, where every change a handler makes
// is recorded. It keeps each record in the ring (the console's backlog) and
// hands it to the writer of respback.log (RespLog), each log file's records
// carrying the SELECT records that put them into their databases. It counts
// the file's size since the last snapshot and, when that passes the maximum
// size, calls the size trigger handed in, which starts a snapshot (the
// snapshot lives above this layer). docs/command_log.md describes the file.
//
// A change to the keys of one shard is staged in that shard's lane
// (AppendInLane, LogLanes) and reaches the ring and the writer when the lanes
// are drained: by the next write through, flush, file switch or append on
// the shared path, whichever comes first. A write through is a group
// commit: one thread drains every lane and writes the file, and the threads
// that arrive meanwhile wait for that write, or for the next one if theirs
// came too late for it, rather than each writing the file in turn.
//
// A write to the file that fails makes the log "failing": Writable answers
// 0, so commands that append are refused, until a retry (WriteThrough's or
// the periodic Flush) writes and syncs the records still buffered. The
// first failure and the recovery each print one line (console and
// brindled.log).
//
// The periodic check (CheckFile) also notices when the file the log writes
// was deleted, moved away or replaced under it: the records only that file
// held would be lost by a crash, so a snapshot is owed, which its caller
// takes. If that snapshot fails, writes are refused as while the log is
// failing, until a snapshot is taken (NoteSnapshotTaken). The loss, the
// refusal and the end of it each print one line too.
//
// Lock order: a shard, then a lane's lock; a write through holds no lock
// while it waits (GroupCommit); then appendLock_, then every lane's lock,
// then sizeLock_, then the writer's own mutexes (and the
// ring's); stateLock_ may be taken under appendLock_, and nothing is taken
// under it. The size trigger runs with none of this class's locks held.
//
// Threading: safe from any thread. Ownership: owns the ring, the lanes and
// the writer. The file system and the server log (which may be null: no
// lines) are borrowed and must outlive the log; so must whatever the size
// trigger touches. Records stay the caller's.
#ifndef BRINDLED_CMDLOG_COMMAND_LOG_H_
#define BRINDLED_CMDLOG_COMMAND_LOG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/parking_lock.h"
#include "base/server_log.h"
#include "base/thread_annotations.h"
#include "cmdlog/command_log_sink.h"
#include "cmdlog/file_system.h"
#include "cmdlog/group_commit.h"
#include "cmdlog/log_lane.h"
#include "cmdlog/resp_log.h"
#include "cmdlog/ring_buffer.h"

namespace brindled {

struct CommandLogSettings {
  // respback.log.
  std::string path;
  // Past this many bytes since the last snapshot the size trigger runs...
  uint64_t maxSize = 0;
  // ...once they are also this share (percent) of the last snapshot's
  // size, so that snapshots copy the store at most once for each time its
  // size was written to the log; 0: at maxSize alone.
  uint32_t snapshotLogPercent = 0;
  // The writer's buffer (LogFlushSize); 0 writes every record at once.
  uint32_t flushSize = 0;
};

class CommandLog : public CommandLogSink {
 public:
  // Called on the appending thread, without the log's locks, when a record
  // took the log past its maximum size.
  using SizeTrigger = std::function<void()>;

  // fileSystem null: the real POSIX one.
  CommandLog(CommandLogSettings settings, FileSystem* fileSystem,
             SizeTrigger sizeTrigger, ServerLog* serverLog = nullptr);
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;
  ~CommandLog() override;

  // Takes the record (RESP bytes) of a change to database db into the ring
  // and the log file, preceded by a SELECT record when the record before it
  // in the file was of another database. A log grown past the maximum size
  // runs the size trigger afterwards. 1 taken, 0 for no bytes.
  int Append(int db, const char* bytes, size_t length) override;
  // The parts in order under one hold of the append lock, each preceded by
  // a SELECT record where its database differs from the record's before:
  // a snapshot's file switch never falls between them.
  int AppendParts(const LogPart* parts, size_t count) override;
  // Stages the parts in lane (a shard's index, which the caller holds);
  // lanes past kLanes take the shared path.
  int AppendInLane(int lane, const LogPart* parts, size_t count) override;
  static constexpr int kLanes = LogLanes::kCount;

  // Writes the buffered records to the file and syncs it. 1 done; 0 failed
  // (errno tells why), the records stay buffered.
  [[nodiscard]] int Flush();

  // CommandLogSink. WriteThrough puts every record appended before it was
  // called into the file: while the log is failing with a Flush, otherwise
  // with a write without a sync, shared with the threads that call it
  // meanwhile.
  int Writable() override;
  [[nodiscard]] int WriteThrough() override;

  // The periodic check of the file: 1 while the file the records went to
  // is still at the log's path; 0 when it was deleted, moved away or
  // replaced (said once, console and brindled.log), and until a snapshot is
  // taken after that: the caller then takes one.
  [[nodiscard]] int CheckFile();
  // The snapshot that CheckFile asked for failed: writes are refused until
  // one is taken.
  void NoteLostFileSnapshotFailed() EXCLUDES(stateLock_);

  enum class SwitchResult { kSwitched, kFlushFailed, kMoveFailed };
  // The log's part of a snapshot's file switch, with appends held off: the
  // buffered records are written and synced, *position is the ring's total
  // at that point, and moveFile (the snapshot's part, which moves the file
  // away) runs. Once it returned true the next record starts a fresh file
  // with a SELECT record, and the size since the snapshot is 0. The caller
  // holds the store lease, so that no change runs meanwhile.
  [[nodiscard]] SwitchResult SwitchFile(const std::function<bool()>& moveFile,
                                        uint64_t* position);
  // A snapshot that began at ring position position is in place: the
  // backlog starts there, and the size since it is the file's size now. A
  // snapshot owed for a lost file is paid, and writes refused for it are
  // accepted again.
  void NoteSnapshotTaken(uint64_t position);

  // What the console's backlog prints: the records since the last snapshot,
  // or the line saying that there are none or that the ring lost some.
  std::string BacklogText();

  // Bytes of the file since the last snapshot, as the last write found it.
  uint64_t sizeSinceSnapshot();
  // Bytes waiting in the writer's buffer.
  size_t bufferedBytes() { return writer_.bufferUsed(); }
  // The size of the snapshot the log follows (backup.db), which the size
  // trigger's share is of; 0 before the first.
  void NoteSnapshotSize(uint64_t bytes) {
    snapshotSize_.store(bytes, std::memory_order_relaxed);
  }
  const std::string& path() const { return path_; }

  // The ring, for start-up: it is sized after the restore.
  RingBuffer& ring() { return ring_; }

 private:
  // lastLoggedDb_ before the first record of a log file.
  static constexpr int kNoDatabase = -1;

  // Moves every lane's staged records into the ring and the writer, as one
  // record, in the order they were appended: a write that the file takes
  // only in part (a kill during it) never holds a later record without an
  // earlier one.
  void DrainLanes() REQUIRES(appendLock_);
  // The same under appendLock_, and then the size trigger when the records
  // took the log past its maximum.
  void DrainLanesAndCheckSize() EXCLUDES(appendLock_);
  // One drain and write of the group commit; 1 written.
  int CommitOnce();
  // Writes bytes of db (with the SELECT record before them when needed).
  void AppendOfDb(int db, const char* bytes, size_t length)
      REQUIRES(appendLock_);
  // Whether the size since the snapshot passed the maximum.
  bool SnapshotDue() REQUIRES(appendLock_);
  // Writes one record to the ring and the writer.
  void AppendRecord(const char* bytes, size_t length) REQUIRES(appendLock_);
  // Notes the file's size a write reported (0: nothing written).
  void NoteLogSize(uint64_t fileSize) EXCLUDES(sizeLock_);
  // A write to the file failed with error, or (failed false) a Flush
  // succeeded; prints the line of a change.
  void NoteWriteState(bool failed, int error) EXCLUDES(stateLock_);
  // respback.log, as the lines name it.
  const char* FileName() const;
  // The line, to the console and brindled.log.
  void Say(const std::string& line);

  const std::string path_;
  FileSystem* const fileSystem_;
  const SizeTrigger sizeTrigger_;
  std::atomic<uint64_t> maxSize_;
  const uint32_t snapshotLogPercent_;
  std::atomic<uint64_t> snapshotSize_{0};
  // Bytes staged in one lane at which its appender drains the lanes.
  const size_t drainAt_;

  // Serializes the appends of records, and with them a snapshot's file
  // switch: each record, and the SELECT record before it, stays whole and
  // in order in both the ring and the file.
  // A parking lock: appends hold it for a copy of a few records, and
  // their callers hold a shard meanwhile, which a sleeping waiter would
  // keep from every other thread for a wake-up's length.
  ParkingLock appendLock_;
  // Database of the last record written to the current log file.
  int lastLoggedDb_ GUARDED_BY(appendLock_) = kNoDatabase;
  Mutex sizeLock_ ACQUIRED_AFTER(appendLock_);
  uint64_t sizeSinceSnapshot_ GUARDED_BY(sizeLock_) = 0;
  // Ring position of the last snapshot's start.
  uint64_t snapshotRingPosition_ GUARDED_BY(sizeLock_) = 0;

  ServerLog* const serverLog_;
  // Read without the lock by Writable; changed under stateLock_.
  std::atomic<bool> failing_{false};
  // The file was lost and no snapshot taken since; and the one taken for it
  // failed, so writes are refused. Read without the lock; changed under
  // stateLock_.
  std::atomic<bool> snapshotOwed_{false};
  std::atomic<bool> refusedForSnapshot_{false};
  Mutex stateLock_ ACQUIRED_AFTER(appendLock_);

  RingBuffer ring_;
  RespLog writer_;

  LogLanes lanes_;
  // The lanes' records taken by a drain, and the one record made of them.
  LaneRecords taken_[kLanes] GUARDED_BY(appendLock_);
  struct DrainedRecord {
    uint64_t order;
    int lane;
    size_t index;
  };
  std::vector<DrainedRecord> drainOrder_ GUARDED_BY(appendLock_);
  std::string drained_ GUARDED_BY(appendLock_);

  GroupCommit commits_;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_COMMAND_LOG_H_
