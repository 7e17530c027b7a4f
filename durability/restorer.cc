#include "durability/restorer.h"

#include <cerrno>
#include <utility>

#include "base/clock.h"
#include "base/usable_cores.h"
#include "durability/snapshot_files.h"
#include "store/kv_store.h"
#include "store/sharded_store.h"
#include "store/snapshot_file.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

// The file's name without its directory, as the file log names files.
const char* BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// Readers of backup.db at start: one per core this process may use, as many
// as help (the shards' locks and the file's pages are shared beyond that).
int LoadThreads() {
  constexpr int kMaxReaders = 16;
  const int cores = UsableCores();
  return cores < kMaxReaders ? cores : kMaxReaders;
}

}  // namespace

Restorer::Restorer(ShardedStore* store, CommandLog* log, FileSystem* fileSystem,
                   std::string backlogDirectory, ServerLog* serverLog)
    : store_(store),
      log_(log),
      fileSystem_(PosixFileSystem::Or(fileSystem)),
      directory_(std::move(backlogDirectory)),
      serverLog_(serverLog) {}

std::string Restorer::Path(const char* name) const {
  return directory_ + "/" + name;
}

void Restorer::Restore(const ReplayerFactory& newReplayer) {
  // Finishes a snapshot that a crash interrupted after its copy was done.
  const bool recovered =
      RecoverSnapshotFiles(fileSystem_, directory_, serverLog_) == 1;
  LoadSnapshot();
  // A written snapshot that could not be put in place: its log is needed.
  if (!recovered &&
      fileSystem_->IsFile(Path(kSnapshotTempFileName).c_str()) == 1) {
    ReplayLogFile(Path(kDoneLogFileName), newReplayer);
  }
  ReplayLogFile(Path(kOldLogFileName), newReplayer);
  ReplayLogFile(log_->path(), newReplayer);
}

void Restorer::LoadSnapshot() {
  const std::string snapshot = Path(kSnapshotFileName);
  if (fileSystem_->IsFile(snapshot.c_str()) != 1) return;
  std::string problem;
  if (CheckSnapshotFile(snapshot.c_str(), &problem) == 1) {
    if (LoadSnapshotFile(store_, snapshot.c_str(), LoadThreads()) >= 0) return;
    // SQLite's own file calls leave no errno worth reporting.
    problem = "loading it failed";
    // A failed load may have left part of it: start from an empty store.
    for (int i = 0; i < store_->count(); ++i) {
      StoreLease lease(store_->shard(i));
      if (lease.store() != nullptr) (void)lease.store()->ClearAll();
    }
  }
  serverLog_->LogFile("Restore: %s is damaged: %s.\r\n", kSnapshotFileName,
                      problem.c_str());
  // The next snapshot replaces backup.db: the damaged file goes under a name
  // of its own, which no later start takes again.
  const std::string stamped = snapshot + ".bad." + std::to_string(NowMs());
  std::string kept = stamped;
  for (int n = 1; fileSystem_->Exists(kept.c_str()) == 1; ++n) {
    kept = stamped + "." + std::to_string(n);
  }
  const bool keptAside =
      fileSystem_->Rename(snapshot.c_str(), kept.c_str()) == 0;
  if (keptAside) {
    (void)fileSystem_->SyncDirectory(directory_.c_str());
  } else {
    serverLog_->LogFile("Restore: rename %s to %s failed: %s.\r\n",
                        kSnapshotFileName, BaseName(kept),
                        ErrorText(errno).c_str());
  }
  // Every row that can still be read; the logs replay on top.
  const long long recovered =
      SalvageSnapshotFile(store_, keptAside ? kept.c_str() : snapshot.c_str());
  serverLog_->LogFile("Restore: %lld rows recovered from %s.\r\n", recovered,
                      keptAside ? BaseName(kept) : kSnapshotFileName);
  if (keptAside) {
    serverLog_->PrintConsole(
        "Snapshot: %s is damaged (%s); kept as %s, %lld rows recovered from "
        "it.\r\n",
        snapshot.c_str(), problem.c_str(), kept.c_str(), recovered);
  } else {
    serverLog_->PrintConsole(
        "Snapshot: %s is damaged (%s) and could not be kept aside; %lld rows "
        "recovered from it.\r\n",
        snapshot.c_str(), problem.c_str(), recovered);
  }
}

void Restorer::ReplayLogFile(const std::string& path,
                             const ReplayerFactory& newReplayer) {
  // A fresh replayer per file: a cut-off file must not move the next one's
  // database.
  Replayer replay = newReplayer();
  LogReader reader(fileSystem_, this);
  LogReader::Result result;
  (void)reader.ReadFile(
      path, [&replay](const RespArray& request, size_t) { replay(request); },
      &result);
}

void Restorer::ReadFailed(const std::string& path, int error) {
  serverLog_->LogFile("Restore: reading %s failed: %s.\r\n", BaseName(path),
                      ErrorText(error).c_str());
}

void Restorer::TailNotSaved(const std::string& path,
                            const std::string& sidePath, int error) {
  serverLog_->LogFile(
      "Restore: saving the torn tail of %s to %s failed: %s.\r\n",
      BaseName(path), BaseName(sidePath), ErrorText(error).c_str());
}

void Restorer::CutBackFailed(const std::string& path, uint64_t size,
                             int error) {
  serverLog_->LogFile("Restore: cutting %s back to %llu bytes failed: %s.\r\n",
                      BaseName(path), static_cast<unsigned long long>(size),
                      ErrorText(error).c_str());
}

void Restorer::DroppedTail(const std::string& path, uint64_t droppedBytes,
                           LogReader::TailOutcome outcome,
                           const std::string& sidePath) {
  const unsigned long long count = droppedBytes;
  switch (outcome) {
    case LogReader::TailOutcome::kNotCutBack:
      serverLog_->PrintConsole(
          "Command log: %s could not be cut back to its last whole "
          "record.\r\n",
          path.c_str());
      break;
    case LogReader::TailOutcome::kMovedAside:
      serverLog_->PrintConsole(
          "Command log: %llu bytes after the last whole record moved to "
          "%s.\r\n",
          count, sidePath.c_str());
      break;
    case LogReader::TailOutcome::kCutOffUnsaved:
      serverLog_->PrintConsole(
          "Command log: %llu bytes after the last whole record could not be "
          "saved and were cut off.\r\n",
          count);
      break;
  }
}

}  // namespace brindled
