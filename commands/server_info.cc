/*
 * Turns the words of an INFO request into a bit mask of sections, then prints the figures of a
 * filled ServerInfo for the sections in that mask. HandleInfo calls SelectSections first, gathers
 * the costly figures (keyspace, locks, memory) only for the bits set, and passes the same mask to
 * FormatInfo. A wider mask there would print the struct's zero defaults as if they were measured.
 * Nothing is kept between calls.
 */
#include "commands/server_info.h"

#include <string_view>

#include "commands/handler_support.h"

namespace brindled {

namespace server_info {
namespace {

struct SectionName {
  std::string_view name;
  // A mask rather than a single bit, so that one word can stand for several sections.
  unsigned sections;
};

constexpr SectionName kSectionNames[] = {
    {"server", kServer},       {"clients", kClients},
    {"memory", kMemory},       {"persistence", kPersistence},
    {"locks", kLocks},         {"keyspace", kKeyspace},
    {"group", kGroup},
    {"all", kAllSections},
    {"default", kAllSections}, {"everything", kAllSections},
};

// Nothing is escaped: a CR LF inside a value would read as the start of another line.
void AddLine(std::string_view name, std::string_view value, std::string* out) {
  out->append(name);
  out->push_back(':');
  out->append(value);
  out->append("\r\n");
}

void AddLine(std::string_view name, int64_t value, std::string* out) {
  AddLine(name, std::to_string(value), out);
}

// Starts a section: the blank line after the one before, then its heading.
void AddHeading(std::string_view heading, std::string* out) {
  // Testing the text itself lets whichever selected section comes first start without a blank
  // line.
  if (!out->empty()) out->append("\r\n");
  out->append("# ");
  out->append(heading);
  out->append("\r\n");
}

}  // namespace

unsigned SelectSections(const RespArray& request) {
  const int count = request.Count();
  // Element 0 is the command's own name, so a count of 1 means no section was named.
  if (count <= 1) return kAllSections;
  unsigned sections = 0;
  for (int i = 1; i < count; ++i) {
    const RespBulkString* arg = handler::Arg(request, i);
    for (const SectionName& entry : kSectionNames) {
      // Masks are joined, so repeated or overlapping words do no harm: "clients memory clients"
      // gives 2 | 4 = 6. The order of the words is lost; FormatInfo's order decides.
      if (handler::IsWord(arg, entry.name)) sections |= entry.sections;
    }
  }
  return sections;
}

std::string FormatInfo(const ServerInfo& info, unsigned sections) {
  std::string out;
  if ((sections & kServer) != 0) {
    AddHeading("Server", &out);
    // First, where client libraries look for it.
    AddLine("redis_version", kCommandLevel, &out);
    AddLine("brindled_version", kServerVersion, &out);
    AddLine("redis_mode", "standalone", &out);
    // Here rather than in a section of its own: there is no replication.
    AddLine("role", "master", &out);
    AddLine("process_id", info.processId, &out);
    AddLine("tcp_port", info.tcpPort, &out);
    AddLine("uptime_in_seconds", info.uptimeSeconds, &out);
    // Whole days, rounded down: 172799 seconds still reports 1.
    AddLine("uptime_in_days", info.uptimeSeconds / 86400, &out);
  }
  if ((sections & kClients) != 0) {
    AddHeading("Clients", &out);
    AddLine("connected_clients", info.connectedClients, &out);
    AddLine("maxclients", info.maxClients, &out);
  }
  if ((sections & kMemory) != 0) {
    AddHeading("Memory", &out);
    AddLine("used_memory", info.usedMemory, &out);
    AddLine("used_memory_rss", info.usedMemoryRss, &out);
  }
  if ((sections & kPersistence) != 0) {
    AddHeading("Persistence", &out);
    // The restore ends before the server takes connections.
    AddLine("loading", 0, &out);
    // Unsigned 64-bit counts are turned to text here, since the int64_t overload would show the
    // largest ones as negative.
    AddLine("cmdlog_size", std::to_string(info.commandLogSize), &out);
    AddLine("cmdlog_buffered", std::to_string(info.commandLogBuffered), &out);
    AddLine("last_snapshot_time", info.lastSnapshotTime, &out);
  }
  if ((sections & kLocks) != 0) {
    AddHeading("Locks", &out);
    AddLine("locks_held", info.locksHeld, &out);
    AddLine("lock_waiters", info.lockWaiters, &out);
    AddLine("lock_wait_memory", info.lockWaitMemory, &out);
    AddLine("lock_grants", info.lockGrants, &out);
    AddLine("lock_takeovers", info.lockTakeOvers, &out);
    AddLine("lock_wait_timeouts", info.lockWaitTimeouts, &out);
  }
  // On a server outside a group, asking for this section alone leaves the text empty.
  if ((sections & kGroup) != 0 && info.inGroup) {
    AddHeading("Group", &out);
    AddLine("group_node", std::to_string(info.group.node), &out);
    AddLine("group_role", info.group.role, &out);
    AddLine("group_leader", info.group.leader, &out);
    AddLine("group_term", std::to_string(info.group.term), &out);
    AddLine("group_last_applied", std::to_string(info.group.lastApplied),
            &out);
    AddLine("group_nodes", static_cast<int64_t>(info.group.nodes), &out);
  }
  if ((sections & kKeyspace) != 0) {
    AddHeading("Keyspace", &out);
    for (size_t db = 0; db < info.keyspace.size(); ++db) {
      const DatabaseKeys& keys = info.keyspace[db];
      // The index is the database number, so skipping an empty one doesn't renumber the rest.
      // Database 3 with 10 keys, 2 of them expiring, prints "db3:keys=10,expires=2".
      if (keys.keys <= 0) continue;
      AddLine("db" + std::to_string(db),
              "keys=" + std::to_string(keys.keys) +
                  ",expires=" + std::to_string(keys.expires),
              &out);
    }
  }
  return out;
}

}  // namespace server_info

}  // namespace brindled
