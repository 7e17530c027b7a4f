// ServerInfo: the figures INFO reports, which sections a request asks for,
// and the text made of them: "# Section" headings, "name:value" lines ended
// by CR LF, a blank line between sections.
//
// Threading: a plain struct and pure functions; safe from any thread.
// Ownership: a ServerInfo owns its keyspace counts.
#ifndef BRINDLED_COMMANDS_SERVER_INFO_H_
#define BRINDLED_COMMANDS_SERVER_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/group_gate.h"

#include "resp/resp_value.h"

namespace brindled {

namespace server_info {

// The version INFO and HELLO report.
inline constexpr char kServerVersion[] = "1.0";
// The command level INFO's redis_version claims: client libraries (RQ,
// Rails) and exporters read that line, and those that compare it expect
// the commands of this level.
inline constexpr char kCommandLevel[] = "7.0.0";

// Bits of a section selection, in the order the text lists them.
enum Section : unsigned {
  kServer = 1u << 0,
  kClients = 1u << 1,
  kMemory = 1u << 2,
  kPersistence = 1u << 3,
  kLocks = 1u << 4,
  kKeyspace = 1u << 5,
  kGroup = 1u << 6,
  kAllSections = (1u << 7) - 1,
};

// The rows of one database.
struct DatabaseKeys {
  int64_t keys = 0;
  // Rows with an expiry.
  int64_t expires = 0;
};

struct ServerInfo {
  int64_t processId = 0;
  int32_t tcpPort = 0;
  int64_t uptimeSeconds = 0;
  int32_t connectedClients = 0;
  int32_t maxClients = 0;
  // Bytes the allocator has handed out and not taken back: the data, the
  // shards' page caches, the connections' buffers.
  int64_t usedMemory = 0;
  // Resident memory in bytes.
  int64_t usedMemoryRss = 0;
  // Bytes of respback.log, the records since the last snapshot.
  uint64_t commandLogSize = 0;
  // Bytes of records not written to the file yet.
  uint64_t commandLogBuffered = 0;
  // Unix seconds of the last snapshot written since start-up; 0 for none.
  int64_t lastSnapshotTime = 0;
  // Locks: keys whose value is still a grant's and that have not expired;
  // connections waiting in lines, and the bytes their entries take; grants
  // and take-overs of expired locks since start; waits that ended without
  // a grant.
  int64_t locksHeld = 0;
  int64_t lockWaiters = 0;
  int64_t lockWaitMemory = 0;
  int64_t lockGrants = 0;
  int64_t lockTakeOvers = 0;
  int64_t lockWaitTimeouts = 0;
  // On a group's node: its status; the section is left out elsewhere.
  bool inGroup = false;
  GroupGate::Status group;
  // Indexed by database number; a database without rows gets no line.
  std::vector<DatabaseKeys> keyspace;
};

// The sections INFO's arguments (elements 1 on) select, letter case aside:
// a section's name, or "all", "default" or "everything" for every section.
// No argument selects every section; an unknown name selects none.
unsigned SelectSections(const RespArray& request);

// The text of the selected sections; empty when none is selected.
std::string FormatInfo(const ServerInfo& info, unsigned sections);

}  // namespace server_info

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_SERVER_INFO_H_
