// ClientRegistry: the server's live connections, for CLIENT LIST and
// CLIENT INFO: one ClientEntry per connection, from its connect to its
// close, whichever I/O thread serves it.
//
// Threading: safe from any thread. Register and Unregister take the
// registry's mutex, and so does a listing, which reads every entry under it
// (the registry's mutex before an entry's). An entry's own thread notes each
// request with two relaxed atomic stores (NoteCommand) and publishes the
// rarely changed details (database, name, protocol) under the entry's mutex.
// Ownership: the registry owns its entries. An entry stays valid from
// Register until Unregister, which its connection calls once, from its own
// thread, when it closes; the registry must outlive every connection.
#ifndef BRINDLED_COMMANDS_CLIENT_REGISTRY_H_
#define BRINDLED_COMMANDS_CLIENT_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

// The clock a connection's age and idle time are measured with:
// milliseconds from any fixed point. Tests hand in their own.
using ClientClock = int64_t (*)();
// The default: the monotonic clock, coarse (a read costs no system call).
int64_t CoarseMonotonicMs();

// Where a connection comes from, fixed when it connects.
struct ClientEndpoints {
  std::string peerAddress;
  uint16_t peerPort = 0;
  std::string localAddress;
  uint16_t localPort = 0;
  int descriptor = -1;
};

// The details of a connection that change only on request: SELECT, HELLO,
// CLIENT SETNAME and SETINFO.
struct PublishedDetails {
  int32_t db = 0;
  int protocol = 2;
  std::string name;
  std::string libraryName;
  std::string libraryVersion;
};

class ClientEntry {
 public:
  ClientEntry(int64_t id, ClientEndpoints endpoints, ClientClock clock)
      : id_(id),
        endpoints_(std::move(endpoints)),
        clock_(clock),
        connectedMs_(clock()),
        lastActiveMs_(connectedMs_) {}
  ClientEntry(const ClientEntry&) = delete;
  ClientEntry& operator=(const ClientEntry&) = delete;

  int64_t id() const { return id_; }

  // A request of command, now: a lower-case name that lives for the
  // process, as command_table.h's LowerName and the subcommand names do; a
  // null command (an unknown name) keeps the last one. The one cost a
  // request pays for the listing: a coarse clock read and two relaxed
  // stores.
  void NoteCommand(const char* command) {
    if (command != nullptr) {
      lastCommand_.store(command, std::memory_order_relaxed);
    }
    lastActiveMs_.store(clock_(), std::memory_order_relaxed);
  }

  // The subcommand a request of a command with subcommands turned out to
  // be ("client|list"), noted after NoteCommand; the same kind of name.
  void NoteSubcommand(const char* command) {
    lastCommand_.store(command, std::memory_order_relaxed);
  }

  void Publish(const PublishedDetails& details) EXCLUDES(mutex_);

  // Appends the connection's line, as redis-server 7 shows a plain TCP
  // connection, ended by "\n". Its age and idle time count from nowMs.
  void AppendLine(int64_t nowMs, std::string* out) const EXCLUDES(mutex_);

 private:
  const int64_t id_;
  const ClientEndpoints endpoints_;
  const ClientClock clock_;
  const int64_t connectedMs_;
  std::atomic<const char*> lastCommand_{nullptr};
  std::atomic<int64_t> lastActiveMs_;
  mutable Mutex mutex_;
  PublishedDetails details_ GUARDED_BY(mutex_);
};

class ClientRegistry {
 public:
  explicit ClientRegistry(ClientClock clock = &CoarseMonotonicMs)
      : clock_(clock) {}
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  int64_t NowMs() const { return clock_(); }

  // A new connection's entry; null when the id is registered already (the
  // connection is then served without one).
  ClientEntry* Register(int64_t id, ClientEndpoints endpoints) EXCLUDES(mutex_);
  // Forgets the entry; null does nothing.
  void Unregister(ClientEntry* entry) EXCLUDES(mutex_);

  // Appends the line of every live connection, by id, or only of those
  // whose id is in ids when it is not null.
  void AppendList(const std::vector<int64_t>* ids, std::string* out) const
      EXCLUDES(mutex_);
  // The live connections.
  size_t size() const EXCLUDES(mutex_);

 private:
  const ClientClock clock_;
  mutable Mutex mutex_;
  std::map<int64_t, std::unique_ptr<ClientEntry>> entries_ GUARDED_BY(mutex_);
};

// Registers a connection for the scope: the session's hold on its entry.
// Threading: the connection's thread. Ownership: the registry must outlive
// it; a null registry registers nothing.
class ClientRegistration {
 public:
  ClientRegistration(ClientRegistry* registry, int64_t id,
                     ClientEndpoints endpoints)
      : registry_(registry),
        id_(id),
        entry_(registry != nullptr
                   ? registry->Register(id, std::move(endpoints))
                   : nullptr) {}
  ~ClientRegistration() {
    if (registry_ != nullptr) registry_->Unregister(entry_);
  }
  ClientRegistration(const ClientRegistration&) = delete;
  ClientRegistration& operator=(const ClientRegistration&) = delete;

  int64_t id() const { return id_; }
  // Null when nothing was registered.
  ClientEntry* entry() const { return entry_; }

 private:
  ClientRegistry* const registry_;
  const int64_t id_;
  ClientEntry* const entry_;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_CLIENT_REGISTRY_H_
