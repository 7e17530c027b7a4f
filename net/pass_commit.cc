#include "net/pass_commit.h"

namespace brindled {

PassCommit& PassCommit::ThisThread() {
  thread_local PassCommit pass;
  return pass;
}

bool PassCommit::Commit(CommandLogSink* log, uint64_t pass) {
  if (committed_ < pass) {
    // Every batch that joined so far recorded its writes before this call.
    const uint64_t covered = open_++;
    committed_ = covered;
    if (log == nullptr || log->WriteThrough() == 1) written_ = covered;
  }
  // A later successful write took the records a failed one left behind.
  return written_ >= pass;
}

}  // namespace brindled
