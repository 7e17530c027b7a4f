// CommandLogSink: where the command handlers put the record of every change
// they make. The server's command log is the real one; tests put a capture
// in its place.
//
// Threading: implementations are safe from any thread. Ownership: the
// caller keeps its bytes; the sink copies what it keeps.
#ifndef BRINDLED_CMDLOG_COMMAND_LOG_SINK_H_
#define BRINDLED_CMDLOG_COMMAND_LOG_SINK_H_

#include <cstddef>

namespace brindled {

// Records (RESP bytes) of a change to database db.
struct LogPart {
  int db;
  const char* bytes;
  size_t length;
};

class CommandLogSink {
 public:
  virtual ~CommandLogSink() = default;

  // Takes the record (RESP bytes) of a change to database db. 1 taken, 0
  // not (no bytes).
  virtual int Append(int db, const char* bytes, size_t length) = 0;
  // Takes the parts in order as one append: no other record comes between
  // them (the SELECT records the databases need do). 1 taken, 0 for no
  // bytes. By default one Append per part, for sinks no one else shares.
  virtual int AppendParts(const LogPart* parts, size_t count) {
    int taken = 0;
    for (size_t i = 0; i < count; ++i) {
      if (Append(parts[i].db, parts[i].bytes, parts[i].length) == 1) taken = 1;
    }
    return taken;
  }

  // The same for parts that concern the keys of one shard alone, appended
  // while the caller holds that shard (lane: its index): the log may stage
  // them with that shard's other records rather than take its shared path.
  // By default AppendParts.
  virtual int AppendInLane(int lane, const LogPart* parts, size_t count) {
    (void)lane;
    return AppendParts(parts, count);
  }

  // 1 while records can reach the file; 0 while the log cannot be written,
  // when a command that would append is refused before it runs.
  virtual int Writable() { return 1; }
  // Puts the records appended so far into the file (not synced), before
  // the replies of the writes they record are sent. 1 done, 0 failed: those
  // writes must not be acknowledged.
  [[nodiscard]] virtual int WriteThrough() { return 1; }
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_COMMAND_LOG_SINK_H_
