// ClientSession: the program's per-connection object. It collects received
// bytes, cuts complete requests off their front, runs each through its own
// CommandExecutor and writes each reply back on the channel, in order.
//
// Memory stays bounded per connection. Replies never wait in the session
// beyond one batch: once the channel's unsent output passes a high-water
// mark the session stops running requests and stops the channel reading,
// and goes on when the output has drained (HandleDrained). Requests framed
// ahead of a run are bounded in bytes, a request by RespLimits, and input
// that can no longer be framed is counted, not kept.
//
// Threading: caller serializes; the library calls one channel's callbacks one
// at a time, so a session takes no lock.
// Ownership: created by the connect callback and destroyed by the disconnect
// callback. Owns its receive buffer, its queued requests and its executor.
// The channel and the services must outlive the session.
#ifndef BRINDLED_NET_CLIENT_SESSION_H_
#define BRINDLED_NET_CLIENT_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_executor.h"
#include "commands/command_table.h"
#include "commands/connection_state.h"
#include "commands/server_services.h"
#include "net/receive_buffer.h"
#include "net/request_clock.h"
#include "netloom/netloom.h"
#include "resp/resp_parser.h"
#include "resp/resp_value.h"
#include "store/store_shard.h"

class ClientSession {
 public:
  ClientSession(Channel* channel, const brindled::ServerServices& services);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  virtual ~ClientSession();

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
  // held requests back, or all of it): runs what was held back and frames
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
  // A framed request and its command-table row, looked up once.
  struct PendingRequest {
    std::unique_ptr<RespArray> request;
    const brindled::CommandRow* row = nullptr;
    uint32_t bytes = 0;  // received bytes it came from
  };
  std::deque<PendingRequest> pendingRequests;
  // The password rule's state and QUIT's, kept for the executor.
  brindled::ConnectionState connection;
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
  // Runs the queued requests and writes their replies in order, in one
  // write. 1 keeps the connection, 0 closes it.
  int RunPending();
  // Runs the queued requests, oldest first, collecting their replies; stops
  // at a request after which the connection closes, and once the replies
  // and the output already queued reach kOutputHighWater (the rest stays
  // queued). A run of requests on one key each (up to kMaxRun) goes shard by
  // shard, each shard's group under one hold, replies kept in request order.
  void ExecutePending();
  // The shard a request runs on when it names one key (and the connection
  // may run it), else null: it runs alone, holding no shard.
  brindled::StoreShard* ShardOf(const PendingRequest& pending);
  // Runs the first run queued requests (runShards_ their shards) group by
  // group and moves their replies to batchReplies_ in order. 0 when a
  // group's transaction failed (storeFailed_).
  int ExecuteRun(size_t run);
  // Before a batch runs: a command log that cannot be written is tried
  // again when the batch would write it, so that writes are taken again as
  // soon as the file can be written.
  void RetryFailingLog();
  // After a batch ran and before its replies go out: when any of its
  // requests appended to the command log, the log's records reach the file
  // (one write for the batch); when they cannot, the replies of those
  // requests become the log's error, so that no write is acknowledged that
  // a restart could lose.
  void WriteLogThrough();
  void AppendLastReply();
  [[nodiscard]] int WriteLastReply();
  // The channel took (or refused) a reply: 1 keeps the connection, 0
  // closes it (closing, or past the output cap: logged).
  int AfterWrite(int result);
  bool OutputHigh() const;
  // Stops reading until the output drains; 1.
  int HoldBack();
  // The input cannot be framed any more: every later receive is answered
  // kWrongFormat, its bytes counted against kMaxUnframedBytes.
  int RejectMalformed(size_t unframed);

  const brindled::ServerServices* services_;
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
  // Unsent output when the batch began, read before it runs.
  size_t outputBefore_ = 0;
  // The replies of a pipelined run but its last one; reused.
  std::string batchReplies_;
  // The last reply still sits in the executor.
  bool lastReplyPending_ = false;
  // QUIT, or too many refused requests: close without the reply.
  bool closeAfterBatch_ = false;
  // A request of the batch touched the command log (executor.touchedLog).
  bool batchTouchedLog_ = false;
  // The last reply is of such a request, and whether the log failed it.
  bool lastReplyLogged_ = false;
  bool lastReplyRefused_ = false;
  // Offset and length in batchReplies_ of the replies of such requests.
  std::vector<std::pair<size_t, size_t>> loggedReplies_;

  // Requests a run takes at most: its replies wait in the session until the
  // run ends, which bounds what one run adds past the high-water mark.
  static constexpr size_t kMaxRun = 16;
  struct RunSlot {
    size_t offset = 0;
    size_t length = 0;
    bool logged = false;
    bool done = false;
  };
  std::vector<brindled::StoreShard*> runShards_;
  std::vector<RunSlot> runSlots_;
  std::string runReplies_;
  // A group's commit failed: the connection closes without its replies.
  bool storeFailed_ = false;
};

#endif  // BRINDLED_NET_CLIENT_SESSION_H_
