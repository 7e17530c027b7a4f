// ClientSession: the program's per-connection object. It collects received
// bytes, cuts complete requests off their front, runs each through its own
// CommandExecutor and writes each reply back on the channel, in order.
//
// Threading: caller serializes; the library calls one channel's callbacks one
// at a time, so a session takes no lock.
// Ownership: created by the connect callback and destroyed by the disconnect
// callback. Owns its receive buffer, its queued requests and its executor.
// The channel and the services must outlive the session.
#ifndef BRINDLED_NET_CLIENT_SESSION_H_
#define BRINDLED_NET_CLIENT_SESSION_H_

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
#include "netloom/netloom.h"
#include "resp/resp_value.h"

class ClientSession {
 public:
  ClientSession(Channel* channel, const brindled::ServerServices& services);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  virtual ~ClientSession();

  // Takes n received bytes. Returns 1 to keep the connection, 0 to close it.
  [[nodiscard]] int HandleReceive(const char* bytes, uint32_t n);
  // Writes text on the channel. Returns 1 to keep the connection, 0 when the
  // channel refused it because it is closing.
  int SendText(const std::string& text);

  std::unique_ptr<ReceiveBuffer> receiveBuffer;
  int32_t partialRequest = 0;
  int32_t replyWritten = 0;
  Channel* channel;
  // A framed request and its command-table row, looked up once.
  struct PendingRequest {
    std::unique_ptr<RespArray> request;
    const brindled::CommandRow* row = nullptr;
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
    kMalformed,    // malformed input, or nothing at all to run
    kOverLimit,    // a request announced more than the connection may send
    kAuthPending,  // a request is too large for an unauthenticated
                   // connection, behind requests that may authenticate it
  };

  Framing FrameRequests();
  // Runs the queued requests and writes their replies in order, in one
  // write. 1 keeps the connection, 0 closes it.
  int RunPending();
  // Runs the queued requests, oldest first, collecting their replies; stops
  // at a request after which the connection closes. Touches nothing bound
  // to the channel's thread, so the store's combiner may run it.
  void ExecutePending();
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
  void WriteLastReply();

  const brindled::ServerServices* services_;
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
};

#endif  // BRINDLED_NET_CLIENT_SESSION_H_
