/*
 * Turns the registered connections into the text lines of a listing and governs how long each
 * entry lives. Entries are held by pointer in a map ordered by id, so their addresses stay fixed
 * while others come and go. Removing an entry takes the same mutex that a listing holds for its
 * whole walk, so no entry is destroyed while its line is being written.
 */
#include "commands/client_registry.h"

#include <time.h>

#include <algorithm>

namespace brindled {

namespace {

// "host:port", with an IPv6 host in brackets so the port stays readable.
void AppendEndpoint(std::string_view field, const std::string& address,
                    uint16_t port, std::string* out) {
  out->append(field);
  const bool bracketed = address.find(':') != std::string::npos;
  if (bracketed) out->push_back('[');
  out->append(address);
  if (bracketed) out->push_back(']');
  out->push_back(':');
  out->append(std::to_string(port));
}

void AppendField(std::string_view field, std::string_view value,
                 std::string* out) {
  out->append(field);
  out->append(value);
}

void AppendField(std::string_view field, int64_t value, std::string* out) {
  out->append(field);
  out->append(std::to_string(value));
}

// Whole seconds, rounded down: 1999 ms gives 1. A request noted after the listing read its clock
// makes the difference negative, which is shown as 0.
int64_t SecondsBetween(int64_t fromMs, int64_t toMs) {
  return std::max<int64_t>(toMs - fromMs, 0) / 1000;
}

}  // namespace

void ClientEntry::Publish(const PublishedDetails& details) {
  MutexLock hold(&mutex_);
  details_ = details;
}

void ClientEntry::AppendLine(int64_t nowMs, std::string* out) const {
  // The two loads are independent of each other and of the mutex, so a line can pair one request's
  // command with the time of the next.
  const char* command = lastCommand_.load(std::memory_order_relaxed);
  const int64_t activeMs = lastActiveMs_.load(std::memory_order_relaxed);
  MutexLock hold(&mutex_);
  AppendField("id=", id_, out);
  AppendEndpoint(" addr=", endpoints_.peerAddress, endpoints_.peerPort, out);
  AppendEndpoint(" laddr=", endpoints_.localAddress, endpoints_.localPort, out);
  AppendField(" fd=", endpoints_.descriptor, out);
  AppendField(" name=", details_.name, out);
  AppendField(" age=", SecondsBetween(connectedMs_, nowMs), out);
  AppendField(" idle=", SecondsBetween(activeMs, nowMs), out);
  AppendField(" flags=N db=", details_.db, out);
  // What Brindled does not have (subscriptions, transactions) or does not
  // count per connection (buffer sizes) shows as none.
  out->append(
      " sub=0 psub=0 ssub=0 multi=-1 qbuf=0 qbuf-free=0 argv-mem=0 "
      "multi-mem=0 rbs=0 rbp=0 obl=0 oll=0 omem=0 tot-mem=0 events=r cmd=");
  // Null until a first known command was noted.
  out->append(command != nullptr ? command : "NULL");
  AppendField(" user=default redir=-1 resp=", details_.protocol, out);
  AppendField(" lib-name=", details_.libraryName, out);
  AppendField(" lib-ver=", details_.libraryVersion, out);
  out->push_back('\n');
}

int64_t CoarseMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The entry is built before the mutex is taken, keeping the allocation and clock read out of it.
// If the id is taken, the new entry is destroyed and the registered one stays.
ClientEntry* ClientRegistry::Register(int64_t id, ClientEndpoints endpoints) {
  auto entry = std::make_unique<ClientEntry>(id, std::move(endpoints), clock_);
  ClientEntry* registered = entry.get();
  MutexLock hold(&mutex_);
  if (!entries_.emplace(id, std::move(entry)).second) return nullptr;
  return registered;
}

void ClientRegistry::Unregister(ClientEntry* entry) {
  if (entry == nullptr) return;
  // Declared outside the locked block so that the entry is destroyed after the mutex is released.
  std::unique_ptr<ClientEntry> gone;
  {
    MutexLock hold(&mutex_);
    auto it = entries_.find(entry->id());
    // Comparing the pointer as well as the id keeps a different entry under the same id from being
    // removed.
    if (it == entries_.end() || it->second.get() != entry) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }
}

void ClientRegistry::AppendList(const std::vector<int64_t>* ids,
                                std::string* out) const {
  // Read once, so all ages and idle times in one listing count from the same moment.
  const int64_t now = NowMs();
  MutexLock hold(&mutex_);
  for (const auto& [id, entry] : entries_) {
    if (ids != nullptr &&
        std::find(ids->begin(), ids->end(), id) == ids->end()) {
      continue;
    }
    entry->AppendLine(now, out);
  }
}

size_t ClientRegistry::size() const {
  MutexLock hold(&mutex_);
  return entries_.size();
}

}  // namespace brindled
