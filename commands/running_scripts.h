// RunningScripts: the scripts that ran past the time limit, which SCRIPT
// KILL may stop. A script past the limit marks the shards it holds busy
// (StoreShard::SetScriptBusy): other clients asking for one of them are
// answered "-BUSY ..." instead of waiting, and work on every other shard
// goes on.
//
// Threading: safe from any thread. Ownership: a Run is its script's and
// is removed (Leave) before it goes.
#ifndef BRINDLED_COMMANDS_RUNNING_SCRIPTS_H_
#define BRINDLED_COMMANDS_RUNNING_SCRIPTS_H_

#include <atomic>
#include <set>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class RunningScripts {
 public:
  struct Run {
    std::atomic<bool> killed{false};
    // A write reached the store: stopping it now would leave half a script.
    std::atomic<bool> wrote{false};
  };

  RunningScripts() = default;
  RunningScripts(const RunningScripts&) = delete;
  RunningScripts& operator=(const RunningScripts&) = delete;

  void Join(Run* run);
  void Leave(Run* run);
  // Before a joined run's first write: false when it was killed, and must
  // not write. Ordered with Kill, so a script is stopped whole or not.
  bool StartWrite(Run* run);
  // SCRIPT KILL: stops every overdue script that has not written; its
  // reply.
  std::string_view Kill();

 private:
  Mutex mutex_;
  std::set<Run*> runs_ GUARDED_BY(mutex_);
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_RUNNING_SCRIPTS_H_
