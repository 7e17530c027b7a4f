// Restorer: the start-up restore. What an interrupted snapshot left is
// completed, backup.db is checked and loaded into the store (a damaged one,
// empty included, is kept as backup.db.bad.<ms> and every row that can
// still be read is copied from it), and the command logs are replayed over
// it,
// oldest first: respback.done (only when its snapshot could not be put in
// place), respback.old, respback.log. Each log's records go to a replayer
// made fresh for that file, since each file's records begin with a SELECT
// record. A torn tail is set aside by the log reader; its console lines are
// printed here, and every failure is logged to the file log with its step
// and errno.
//
// Threading: start-up only, before anything else uses the store or the log.
// Ownership: the store, the command log, the file system and the server log
// are borrowed and must outlive the call.
#ifndef BRINDLED_DURABILITY_RESTORER_H_
#define BRINDLED_DURABILITY_RESTORER_H_

#include <functional>
#include <string>

#include "base/server_log.h"
#include "cmdlog/command_log.h"
#include "cmdlog/file_system.h"
#include "cmdlog/log_reader.h"
#include "resp/resp_value.h"

namespace brindled {

class ShardedStore;

class Restorer : private LogReader::Reporter {
 public:
  // Applies one logged request to the store, writing no record.
  using Replayer = std::function<void(const RespArray& request)>;
  using ReplayerFactory = std::function<Replayer()>;

  Restorer(ShardedStore* store, CommandLog* log, FileSystem* fileSystem,
           std::string backlogDirectory, ServerLog* serverLog);
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  // The whole restore. Carries on past every failure (each is logged), so
  // that what can be restored is.
  void Restore(const ReplayerFactory& newReplayer);

 private:
  // Loads backup.db; a damaged one is set aside and what it still holds
  // recovered.
  void LoadSnapshot();
  void ReplayLogFile(const std::string& path,
                     const ReplayerFactory& newReplayer);
  std::string Path(const char* name) const;

  // LogReader::Reporter.
  void ReadFailed(const std::string& path, int error) override;
  void TailNotSaved(const std::string& path, const std::string& sidePath,
                    int error) override;
  void CutBackFailed(const std::string& path, uint64_t size,
                     int error) override;
  void DroppedTail(const std::string& path, uint64_t droppedBytes,
                   LogReader::TailOutcome outcome,
                   const std::string& sidePath) override;

  ShardedStore* const store_;
  CommandLog* const log_;
  FileSystem* const fileSystem_;
  const std::string directory_;
  ServerLog* const serverLog_;
};

}  // namespace brindled

#endif  // BRINDLED_DURABILITY_RESTORER_H_
