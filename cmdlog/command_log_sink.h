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

class CommandLogSink {
 public:
  virtual ~CommandLogSink() = default;

  // Takes the record (RESP bytes) of a change to database db. 1 taken, 0
  // not (no bytes).
  virtual int Append(int db, const char* bytes, size_t length) = 0;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_COMMAND_LOG_SINK_H_
