// PassCommit: one write of the command log for every batch an I/O thread
// ran in one pass of its loop. A session whose batch recorded writes joins
// the pass and asks for a turn after the loop's other ready connections
// (Channel::ContinueLater); the first turn writes the log through once for
// all of them, and every session of the pass sends its replies after it.
// Many threads' writes then meet in the log's own group commit.
//
// Threading: one per I/O thread (ThisThread); not shared.
// Ownership: owns nothing; the log is the caller's.
#ifndef BRINDLED_NET_PASS_COMMIT_H_
#define BRINDLED_NET_PASS_COMMIT_H_

#include <cstdint>

#include "cmdlog/command_log_sink.h"

namespace brindled {

class PassCommit {
 public:
  static PassCommit& ThisThread();

  // The pass a batch that just ran belongs to.
  uint64_t Join() const { return open_; }
  // Writes log through unless a write since pass began did; true when the
  // records of that pass reached the file.
  bool Commit(CommandLogSink* log, uint64_t pass);

 private:
  // The pass batches join now; the last pass a write through covered, and
  // the last one a successful write covered.
  uint64_t open_ = 1;
  uint64_t committed_ = 0;
  uint64_t written_ = 0;
};

}  // namespace brindled

#endif  // BRINDLED_NET_PASS_COMMIT_H_
