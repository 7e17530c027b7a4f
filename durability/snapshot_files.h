// The snapshot's files in backlog/ (docs/snapshot.md), and the recovery of
// what an interrupted snapshot left there. The command log's own names are
// in cmdlog/log_format.h.
//
// Threading: RecoverSnapshotFiles is for a caller that serializes snapshots
// (the snapshotter, or the restore before any snapshot can run).
#ifndef BRINDLED_DURABILITY_SNAPSHOT_FILES_H_
#define BRINDLED_DURABILITY_SNAPSHOT_FILES_H_

#include <string>

#include "base/server_log.h"
#include "cmdlog/file_system.h"

namespace brindled {

// The snapshot that the command log completes.
inline constexpr const char* kSnapshotFileName = "backup.db";
// The snapshot being written; renamed over backup.db when whole.
inline constexpr const char* kSnapshotTempFileName = "backup.db.tmp";
// The log as it stood when the running (or a failed) snapshot began.
inline constexpr const char* kOldLogFileName = "respback.old";
// respback.old once its snapshot is written, until that is in place.
inline constexpr const char* kDoneLogFileName = "respback.done";

// Completes or clears what an interrupted snapshot left in directory: a
// written copy beside respback.done is put in place, an unfinished one
// removed. A failure is logged to the file log with its step and errno.
// 1 done, 0 failed.
[[nodiscard]] int RecoverSnapshotFiles(FileSystem* fileSystem,
                                       const std::string& directory,
                                       ServerLog* log);

}  // namespace brindled

#endif  // BRINDLED_DURABILITY_SNAPSHOT_FILES_H_
