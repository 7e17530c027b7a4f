// ServerServices: the tools a session and its executor are handed instead of
// fetching them from the process: the store, where change records go, the
// settings they read, the figures INFO reports, the server's log and the
// registry of live connections.
//
// Threading: built once by the server before the network starts and only
// read afterwards, from any thread; ServerCounters implementations and the
// ClientRegistry are safe from any thread.
// Ownership: the services and everything they point to belong to whoever
// built them and must outlive every session and executor handed them.
#ifndef BRINDLED_COMMANDS_SERVER_SERVICES_H_
#define BRINDLED_COMMANDS_SERVER_SERVICES_H_

#include <cstdint>
#include <string>

namespace brindled {

class ShardedStore;
class ClientRegistry;
class CommandLogSink;
class ServerLog;
class WatchedKeys;
class LockWaiters;
class ScanCursors;
class ScriptCache;
class RunningScripts;
class GroupGate;

// The databases a server has: SELECT 0 to 15.
inline constexpr int32_t kDatabaseCount = 16;

// The settings of brindled.ini that sessions and handlers read.
struct ServerSettings {
  // Empty when connections need no password; never logged or printed.
  std::string password;
  // Refused requests an unauthenticated connection may make before it is
  // closed.
  int32_t tryAuthCount = 6;
  // SELECT takes 0 to databaseCount - 1.
  int32_t databaseCount = kDatabaseCount;
  // Reported by INFO and CONFIG GET.
  int32_t port = 0;
  int32_t maxConnections = 0;
  // The I/O threads the network runs (CONFIG GET io-threads).
  int32_t ioThreads = 0;
  // The sessions' channel time-outs, in seconds.
  int32_t receiveTimeout = 0;
  int32_t sendTimeout = 0;
  // 1: with no password, connections from other than loopback are refused.
  int32_t protectedMode = 0;
  // Milliseconds a script runs before other clients asking for its shards
  // are answered "-BUSY" and SCRIPT KILL may stop it.
  int64_t scriptTimeLimitMs = 5000;
  // A node of a replicated group: a LOCK its holder sends again (the retry
  // of a request whose answer was lost in a failover) is answered as the
  // grant it was.
  bool replicated = false;
  // In a group, the databases whose plain writes stay on the node that
  // receives them (bit n: database n); lock requests are the group's in
  // every database.
  uint32_t nodeLocalDatabases = 0;
  // In a group, a follower serves reads from its own copy (possibly a
  // moment behind); false: it hands them to the leader with the writes.
  bool followerReadsLocal = false;
};

// The server's figures that INFO reports, read when it asks.
class ServerCounters {
 public:
  virtual ~ServerCounters() = default;

  virtual int32_t connectedClients() const = 0;
  // Bytes of respback.log, the records since the last snapshot.
  virtual uint64_t commandLogSize() const = 0;
  // Bytes of records not written to the file yet.
  virtual uint64_t commandLogBuffered() const = 0;
  // Unix seconds of the last snapshot written since start-up; 0 for none.
  virtual int64_t lastSnapshotTime() const = 0;
};

struct ServerServices {
  // The store, whose shards the handlers hold.
  ShardedStore* store = nullptr;
  // Takes the record of every change the handlers make.
  CommandLogSink* commandLog = nullptr;
  const ServerSettings* settings = nullptr;
  const ServerCounters* counters = nullptr;
  ServerLog* log = nullptr;
  // The keys connections WATCH, which every logged change touches; null
  // where nobody watches (WATCH then never sees a change).
  WatchedKeys* watchedKeys = nullptr;
  // The lines of connections waiting for locks, and the locks' counters;
  // null where no request waits (LOCK ... WAIT then answers at once).
  LockWaiters* lockWaiters = nullptr;
  // Where SCAN keeps its cursors, shared by every connection.
  ScanCursors* scanCursors = nullptr;
  // The scripts EVAL and SCRIPT LOAD added, and the ones running past their
  // time; null where scripts are not run (EVAL is then not supported).
  ScriptCache* scripts = nullptr;
  RunningScripts* runningScripts = nullptr;
  // The live connections, for CLIENT LIST; null where none are listed (the
  // replay, tests).
  ClientRegistry* clients = nullptr;
  // On a node of a replicated group: where writes and lock requests go, to
  // be decided by the group; null on a server alone.
  GroupGate* group = nullptr;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_SERVER_SERVICES_H_
