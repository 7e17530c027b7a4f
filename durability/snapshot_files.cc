/*
 * The presence of respback.done decides whether a leftover copy is installed or deleted, and that
 * mark is removed last so an interrupted recovery can be run again.
 */
#include "durability/snapshot_files.h"

#include <cerrno>
#include <cstring>

namespace brindled {

int RecoverSnapshotFiles(FileSystem* fileSystem, const std::string& directory,
                         ServerLog* log) {
  const std::string done = directory + "/" + kDoneLogFileName;
  const std::string temp = directory + "/" + kSnapshotTempFileName;
  // Without respback.done a temporary file is an unfinished copy.
  if (fileSystem->Exists(done.c_str()) != 1) {
    // With neither file present the call also ends here.
    if (fileSystem->Remove(temp.c_str()) == 1) return 1;
    log->LogFile("Snapshot: removal of %s failed: %s.\r\n",
                 kSnapshotTempFileName, ErrorText(errno).c_str());
    return 0;
  }
  // No temporary file here means the rename was already done.
  if (fileSystem->Exists(temp.c_str()) == 1) {
    const std::string snapshot = directory + "/" + kSnapshotFileName;
    if (fileSystem->Rename(temp.c_str(), snapshot.c_str()) != 0) {
      log->LogFile("Snapshot: rename %s to %s failed: %s.\r\n",
                   kSnapshotTempFileName, kSnapshotFileName,
                   ErrorText(errno).c_str());
      // respback.done stays: backup.db still lacks its records, and the restore replays them.
      return 0;
    }
    (void)fileSystem->SyncDirectory(directory.c_str());
  }
  // Removed any earlier, a crash would make the finished copy look unfinished.
  if (fileSystem->Remove(done.c_str()) == 1) return 1;
  log->LogFile("Snapshot: removal of %s failed: %s.\r\n", kDoneLogFileName,
               ErrorText(errno).c_str());
  return 0;
}

}  // namespace brindled
