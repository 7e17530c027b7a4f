// EntryApplier: runs the requests of replicated entries on this node's
// store, in order, each entry at its stamp (base/clock.h's ScopedNow), so
// that every node decides every request alike: the same checks, the same
// replies, the same rows. Requests run as a client's do, but append
// nothing to a command log: the group's log is their record.
//
// Threading: caller serializes (the group's consensus thread). Requests
// take their shards as a client's do, so clients may run meanwhile.
// Ownership: owns its executor; the services must outlive it, and have no
// command log.
#ifndef BRINDLED_GROUP_ENTRY_APPLIER_H_
#define BRINDLED_GROUP_ENTRY_APPLIER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_executor.h"
#include "commands/connection_state.h"
#include "commands/request_batch.h"
#include "commands/server_services.h"

namespace brindled {

class EntryApplier {
 public:
  explicit EntryApplier(const ServerServices& services);
  EntryApplier(const EntryApplier&) = delete;
  EntryApplier& operator=(const EntryApplier&) = delete;

  // Runs the requests of entry (group/entry_codec.h) and appends each
  // request's reply to *replies, SELECT's too; *stamp (when given) is the
  // entry's. 1 applied; 0 for an entry that cannot be read or holds
  // something other than whole requests (what came before that ran).
  int Apply(std::string_view entry, std::vector<std::string>* replies,
            uint64_t* stamp = nullptr);
  // Empties every database, as FLUSHALL does, before a snapshot's image
  // takes the store's place.
  void Clear();

  // The record of a sweep the leader proposes: each shard deletes up to
  // limit rows expired at the entry's stamp. No client can send it (no
  // command has its name); its reply is +OK.
  static std::string SweepRecord(int limit);

 private:
  // Runs what queue holds through the batch, appending a reply a request.
  // 0 when a shard's transaction could not be committed.
  int RunQueued(std::deque<FramedRequest>* queue,
                std::vector<std::string>* replies);

  const ServerServices* services_;
  CommandExecutor executor_;
  // A group's requests passed the password rule where they were received.
  ConnectionState connection_;
  RequestBatch batch_;
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_ENTRY_APPLIER_H_
