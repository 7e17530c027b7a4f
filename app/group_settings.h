// GroupSettings: the [group] section of brindled.ini, which makes the
// server one node of a replicated group:
//
//   [group]
//   Id=1                                  ; this node, one of the NodeN
//   Node1=127.0.0.1:7101 127.0.0.1:6381   ; group address, client address
//   Node2=127.0.0.1:7102 127.0.0.1:6382
//   Node3=127.0.0.1:7103 127.0.0.1:6383
//   Directory=group                       ; the group's log, under backlog/
//   ElectionTimeout=1000                  ; milliseconds
//   Heartbeat=100                         ; milliseconds
//   Followers=forward                     ; or readonly
//   FollowerReads=leader                  ; or local
//   SegmentSize=64                        ; MiB of a group log segment
//   LocalDatabases=  ; e.g. 5,6: plain writes there stay on each node
//   Join=0           ; 1: joins a running group (the leader adds it)
//   Recover=0        ; 1: forces the NodeN voters on the log, once
//
// A node's group address is where the other nodes reach it; its client
// address is the one a follower forwards clients' writes to, or, with
// Followers=readonly, names to them (-READONLY). Without Id
// the server is a server alone and the rest of the section is not read.
//
// Threading: read once at start-up, then only read.
// Ownership: a plain value.
#ifndef BRINDLED_APP_GROUP_SETTINGS_H_
#define BRINDLED_APP_GROUP_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindled {

class IniFile;

struct GroupSettings {
  // Node ids are 1 to kMaxNodeId.
  static constexpr uint64_t kMaxNodeId = 16;

  struct Node {
    uint64_t id = 0;
    std::string groupAddress;   // host:port
    std::string clientAddress;  // host:port
  };
  // 0: no group.
  uint64_t id = 0;
  std::vector<Node> nodes;
  // The group log's directory: backlog/ and the Directory setting.
  std::string directory;
  int32_t electionTimeoutMs = 1000;
  int32_t heartbeatMs = 100;
  // Bytes of a segment of the group's log. Each close of a segment holds
  // up the writes in flight: with the library's 8 MiB, SET at 16 in flight
  // from 50 clients had a p99 of 64 to 70 ms; with 64 MiB, 15 to 18 ms.
  // Every node keeps three open segments on disk.
  uint64_t segmentBytes = uint64_t{64} << 20;
  // Followers forward what the group decides to the leader; false: they
  // answer -READONLY with its address.
  bool forwardToLeader = true;
  // A forwarding follower serves reads from its own copy; false: the
  // leader answers them.
  bool followerReadsLocal = false;
  // A node joining a running group: its log is not bootstrapped, the
  // leader adds it (console: group add).
  bool join = false;
  // Bit n: database n is node-local (LocalDatabases).
  uint32_t localDatabases = 0;
  // The recovery of a group that lost its majority for good: the NodeN
  // voters are forced on this node's log at this start.
  bool recover = false;

  bool enabled() const { return id != 0; }
  const Node* self() const;
};

// A node id as the settings take it (1 to kMaxNodeId).
bool ParseGroupNodeId(const std::string& text, uint64_t* id);
// host:port, as NodeN's addresses are: a port from 1 to 65535 and a host
// of letters, digits, dots and dashes (a name or an IPv4 address).
bool IsGroupAddress(std::string_view text);

// Reads [group] from ini into *settings. Appends an "Error: ..." line
// (CR LF) to *errors for each setting that cannot be taken; the start is
// then refused.
void ReadGroupSettings(const IniFile& ini, const std::string& backlogDirectory,
                       GroupSettings* settings, std::string* errors);

}  // namespace brindled

#endif  // BRINDLED_APP_GROUP_SETTINGS_H_
