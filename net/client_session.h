// ClientSession: the program's per-connection object. It collects received
// bytes, cuts complete requests off their front, runs each through its own
// CommandExecutor and writes each reply back on the channel, in order.
//
// A long request (KEYS) runs in slices: between them the session gives the
// loop back to its other connections (Channel::ContinueLater) and reads
// nothing, and the requests behind it wait. A LOCK waiting in line parks
// the channel the same way (Channel::Park) until its lock's release wakes
// it or its time comes. On a node of a replicated group, the requests the
// group decides go to it (net/group_call.h), and the channel parks until
// their replies come back.
//
// Memory stays bounded per connection. Replies never wait in the session
// beyond one batch: once the channel's unsent output passes a high-water
// mark the session stops running requests and stops the channel reading,
// and goes on when the output has drained (HandleDrained). Requests framed
// ahead of a run are bounded in bytes, a request by RespLimits, and input
// that can no longer be framed is counted, not kept.
//
// Threading: caller serializes; the library calls one channel's callbacks one
// at a time, so a session takes no lock of its own (its registration takes
// the registry's when the connection opens and closes).
// Ownership: created by the connect callback and destroyed by the disconnect
// callback. Owns its receive buffer, its queued requests, its executor and
// its registration among the live connections. The channel and the
// services must outlive the session.
#ifndef BRINDLED_NET_CLIENT_SESSION_H_
#define BRINDLED_NET_CLIENT_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/client_registry.h"
#include "commands/command_executor.h"
#include "commands/command_table.h"
#include "commands/connection_state.h"
#include "commands/lock_waiters.h"
#include "commands/request_batch.h"
#include "commands/server_services.h"
#include "net/group_call.h"
#include "net/receive_buffer.h"
#include "net/request_clock.h"
#include "netloom/netloom.h"
#include "resp/resp_parser.h"
#include "resp/resp_value.h"

namespace brindled {

class ClientSession {
 public:
  ClientSession(Channel* channel, const ServerServices& services);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession();

  // Unsent output at which requests stop running and reading stops, and
  // the level it must drain to before they go on. Far below the channel's
  // output cap, which only a single huge reply can then pass.
  static constexpr size_t kOutputHighWater = size_t{4} << 20;
  static constexpr size_t kOutputLowWater = size_t{1} << 20;
  // Bytes of requests framed but not yet run after which they run even
  // though the buffer ends inside a request, so that a client streaming
  // without pause is served and the queue stays bounded.
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;
  // Bytes a connection may go on sending once its input cannot be framed
  // any more (each receive is answered kWrongFormat) before it is closed.
  static constexpr size_t kMaxUnframedBytes = size_t{1} << 20;

  // Takes n received bytes. Returns 1 to keep the connection, 0 to close it.
  [[nodiscard]] int HandleReceive(const char* bytes, uint32_t n);
  // The channel's output drained (to the low-water mark after the session
  // held requests back, or all of it), or the turn TakeTurn asked for came:
  // goes on with an unfinished request, runs what was held back and frames
  // what waits in the buffer. 1 keeps the connection, 0 closes it.
  [[nodiscard]] int HandleDrained();
  // Writes text on the channel. Returns 1 to keep the connection, 0 when the
  // channel refused it because it is closing or its output is over the cap.
  int SendText(const std::string& text);
  // After a receive or a drain the session kept the connection for: hands
  // the channel the receive deadline of the request under way (RequestClock),
  // or drops it when none is.
  void UpdateRequestDeadline();

  std::unique_ptr<ReceiveBuffer> receiveBuffer;
  int32_t partialRequest = 0;
  // 1 once a reply has been written: from then on a send time-out closes.
  int32_t replyWritten = 0;
  Channel* channel;
  std::deque<FramedRequest> pendingRequests;
  // The password rule's state and QUIT's, kept for the executor.
  ConnectionState connection;
  CommandExecutor executor;
  std::string peerAddress;
  int32_t peerPort = 0;

 private:
  enum class Framing {
    kComplete,     // the buffer ended on a request boundary
    kPartial,      // it ends inside an incomplete request
    kQueueFull,    // kMaxQueuedBytes of requests wait to run
    kMalformed,    // malformed input
    kOverLimit,    // a request announced more than the connection may send
    kAuthPending,  // a request is too large for an unauthenticated
                   // connection, behind requests that may authenticate it
  };

  // Frames and runs until the input is used up, a request is incomplete,
  // or the output is high. 1 keeps the connection, 0 closes it.
  int Serve();
  Framing FrameRequests();
  // Runs the queued requests (up to the output's high-water mark) and
  // writes their replies in order, in one write. 1 keeps the connection, 0
  // closes it.
  int RunPending();
  // Writes the last batch's replies; 1 keeps the connection, 0 closes it.
  int SendBatch();
  // The channel took (or refused) a reply: 1 keeps the connection, 0
  // closes it (closing, or past the output cap: logged).
  int AfterWrite(int result);
  // The request the executor left unfinished runs its next slice, and what
  // that made of its reply is written. Such a request is never logged, so
  // its parts go out at once. 1 keeps the connection, 0 closes it.
  int ContinueRequest();
  // Asks for the loop's next turn, after its other connections: the
  // unfinished request goes on then (HandleDrained), and nothing else of
  // this connection runs meanwhile, so replies stay in order; 1.
  int TakeTurn();
  // Parks the channel until the waiting LOCK is woken or due; 1.
  int Park();
  // On a group's node: the group's call goes on, or the requests the group
  // decides at the queue's front are submitted. 1 keeps the connection, 0
  // closes it; *waits when the connection parked for the group.
  int ServeGroup(bool* waits);
  bool OutputHigh() const;
  // Stops reading until the output drains; 1.
  int HoldBack();
  // The input cannot be framed any more: every later receive is answered
  // kWrongFormat, its bytes counted against kMaxUnframedBytes.
  int RejectMalformed(size_t unframed);

  const ServerServices* services_;
  // Where the scan of the request at the buffer's front stopped.
  RespScanState scanState_;
  // Since when that request is being received (TimeOutRecv).
  RequestClock requestClock_;
  // Bytes of the requests in pendingRequests.
  size_t queuedBytes_ = 0;
  // The queued requests are a batch that may run (not waiting for the
  // rest of the buffer).
  bool batchReady_ = false;
  // The input could not be framed; bytes received from that point on.
  bool malformed_ = false;
  size_t unframedBytes_ = 0;
  // Runs the queued requests and holds their replies until written.
  RequestBatch batch_;
  // The pass of the loop whose write of the log the batch waits for.
  uint64_t logPass_ = 0;
  // The connection's entry in the services' registry, for CLIENT LIST.
  ClientRegistration registration_;
  // On a group's node: the requests the group decides, under way; null on
  // a server alone.
  std::unique_ptr<GroupCall> groupCall_;
  // Its place in the lines of lock waiters; null without lines. Declared
  // last: it leaves its line first, before anything it wakes for goes.
  std::unique_ptr<LockWaiters::Waiter> waiter_;
};

}  // namespace brindled

#endif  // BRINDLED_NET_CLIENT_SESSION_H_
