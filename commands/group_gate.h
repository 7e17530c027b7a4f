// GroupGate: where a server that is one node of a replicated group hands
// the requests the group decides (every write, every lock request) instead
// of running them itself. The group decides them in the order submitted,
// once for all its nodes, and hands back the replies of this node's own
// apply.
//
// Threading: Submit from any thread; done runs once, on the group's own
// thread, and must only hand the result on.
// Ownership: the gate belongs to the server and outlives every session.
#ifndef BRINDLED_COMMANDS_GROUP_GATE_H_
#define BRINDLED_COMMANDS_GROUP_GATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brindled {

class GroupGate {
 public:
  enum class Outcome {
    // Decided: replies holds one reply per request.
    kApplied,
    // This node is not the leader; leader is the leader's client address.
    // Nothing was changed.
    kNotLeader,
    // No leader came within the wait. Nothing was changed.
    kNoLeader,
    // Proposed, then leadership was lost or the node stopped: the requests
    // may or may not have taken effect.
    kUnknown,
  };
  struct Result {
    Outcome outcome = Outcome::kUnknown;
    std::vector<std::string> replies;
    std::string leader;
    // Forwarded to the leader: the entry the leader had applied when it
    // answered. Until this node has applied it too, its own copy does not
    // show what the replies did.
    uint64_t appliedAt = 0;
  };
  using Done = std::function<void(Result result)>;
  // What INFO's Group section shows: this node, what it is, the term it
  // knows, the last entry it applied, and the leader's client address
  // (empty while none is known).
  struct Status {
    uint64_t node = 0;
    std::string role;
    uint64_t term = 0;
    uint64_t lastApplied = 0;
    std::string leader;
    size_t nodes = 0;
  };

  virtual ~GroupGate() = default;

  // records: count whole requests in the command log's form. False when
  // the node is not running; done is then not called.
  virtual bool Submit(std::string records, size_t count, Done done) = 0;
  // A moment's status, at most a few milliseconds old.
  virtual Status status() const = 0;
  // The last entry this node has applied (at most a few milliseconds old).
  virtual uint64_t lastApplied() const = 0;
  // This node is a follower that hands requests to a leader it knows (at
  // most a few milliseconds old).
  virtual bool forwards() const = 0;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_GROUP_GATE_H_
