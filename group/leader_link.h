// LeaderLink: a follower's one connection to its leader's client port. What
// this node's clients sent that the group decides is written to it in the
// order submitted, pipelined, and the leader's replies are read back in the
// same order and handed to each submission: the leader answers them as it
// answers its own clients. Each submission is followed by INFO group, whose
// group_last_applied tells the follower what it must apply before its own
// copy shows what the submission did.
//
// A submission written to a connection that then fails, or to a leader the
// node no longer follows, has an unknown outcome; one not yet written when
// the connection could not be made has changed nothing. The connection
// authenticates first when the server has a password.
//
// Threading: the raft thread's (its libuv loop's) alone.
// Ownership: owns its connection and the submissions under way; Close
// answers them and frees the connection through the loop.
#ifndef BRINDLED_GROUP_LEADER_LINK_H_
#define BRINDLED_GROUP_LEADER_LINK_H_

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "resp/resp_parser.h"

namespace brindled {

class LeaderLink {
 public:
  enum class Outcome {
    kReplied,    // replies holds one reply per request
    kNotSent,    // nothing was written: nothing changed
    kUncertain,  // written; whether it took effect is unknown
  };
  // appliedAt: the entry the leader had applied after the replies (0 when
  // it did not say).
  using Done = std::function<void(Outcome outcome,
                                  std::vector<std::string> replies,
                                  uint64_t appliedAt)>;

  LeaderLink(uv_loop_t* loop, std::string password)
      : loop_(loop), password_(std::move(password)) {}
  LeaderLink(const LeaderLink&) = delete;
  LeaderLink& operator=(const LeaderLink&) = delete;
  ~LeaderLink();

  // Sends records, count whole requests, to the leader at address (a
  // numeric IPv4 "ip:port"); a link to another address is closed first.
  void Forward(const std::string& address, std::string records, size_t count,
               Done done);
  // The leader changed or the node stops: what is under way is answered,
  // and the connection goes.
  void Close();
  // The address the link is connected or connecting to; empty when none.
  const std::string& address() const { return address_; }

 private:
  struct Connection;
  struct Forwarded {
    std::string records;
    size_t count = 0;
    Done done;
    bool written = false;
    std::vector<std::string> replies;
  };
  void Connect();
  void OnConnected(int status);
  void WriteQueued();
  void OnRead(const char* bytes, size_t size);

  uv_loop_t* const loop_;
  const std::string password_;
  std::string address_;
  Connection* connection_ = nullptr;
  bool connected_ = false;
  std::deque<Forwarded> forwarded_;
  // Replies received and not yet complete.
  std::string received_;
  RespScanState scan_;
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_LEADER_LINK_H_
