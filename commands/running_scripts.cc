/*
 * Holds the joined runs under one mutex, so that for each run either its first write or a kill
 * comes first; Kill only sets a flag and interrupts nothing itself.
 */
#include "commands/running_scripts.h"

namespace brindled {

void RunningScripts::Join(Run* run) {
  MutexLock hold(&mutex_);
  runs_.insert(run);
}

void RunningScripts::Leave(Run* run) {
  MutexLock hold(&mutex_);
  runs_.erase(run);
}

bool RunningScripts::StartWrite(Run* run) {
  MutexLock hold(&mutex_);
  // Checked and marked under the lock Kill takes, so no kill can fall between the two.
  if (run->killed.load(std::memory_order_acquire)) return false;
  run->wrote.store(true, std::memory_order_release);
  return true;
}

std::string_view RunningScripts::Kill() {
  MutexLock hold(&mutex_);
  if (runs_.empty()) return "-NOTBUSY No scripts in execution right now.\r\n";
  bool killed = false;
  for (Run* run : runs_) {
    if (run->wrote.load(std::memory_order_acquire)) continue;
    run->killed.store(true, std::memory_order_release);
    killed = true;
  }
  // One stopped run is enough: with two joined and one already written, the reply is still OK.
  if (killed) return "+OK\r\n";
  return "-UNKILLABLE Sorry the script already executed write commands "
         "against the dataset. You can either wait the script termination "
         "or kill the server in a hard way using the SHUTDOWN NOSAVE "
         "command.\r\n";
}

}  // namespace brindled
