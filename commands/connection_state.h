// ConnectionState: what the password rule and the connection's end depend
// on, kept by whoever owns the connection (its session, or the replay) and
// read and changed by the executor as it runs each request.
//
// Threading: caller serializes, like the executor it is handed to.
// Ownership: a plain value.
#ifndef BRINDLED_COMMANDS_CONNECTION_STATE_H_
#define BRINDLED_COMMANDS_CONNECTION_STATE_H_

#include <cstdint>

namespace brindled {

struct ConnectionState {
  // A password is configured and this connection must give it. False on
  // the replay's executor, whatever the settings.
  bool passwordRequired = false;
  bool authenticated = false;
  // Set by the request just run (QUIT): close without its reply.
  bool closeRequested = false;
  // Refused requests since the connection opened or last authenticated.
  int32_t failedAuthCount = 0;
  // On a group's follower: the leader's entry this connection's last
  // forwarded write was answered at. Its reads go to the leader too until
  // the node has applied that entry, so that it reads what it wrote.
  uint64_t groupReadFence = 0;
};

// True while the connection must still authenticate (the password rule).
inline bool MustAuthenticate(const ConnectionState& state) {
  return state.passwordRequired && !state.authenticated;
}

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_CONNECTION_STATE_H_
