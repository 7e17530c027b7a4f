// RequestBatch: runs a connection's framed requests, oldest first, and
// collects their replies for one write. It owns the write path of a batch:
// the runs of requests on one shard, each under one hold of the shard and
// one transaction, the staged command-log records, the one write of the log
// before the replies go out, and the replies of writes the log could not
// take.
//
// Order: a connection's requests take effect, for every other client and in
// the command log, in the order they were sent. Only requests next to each
// other on the same shard share a hold; a request on another shard ends the
// group, so no request of a batch overtakes an earlier one.
//
// Threading: caller serializes (the connection's loop thread).
// Ownership: the executor, the connection state and the services are the
// session's and must outlive the batch; the batch owns its reply text.
#ifndef BRINDLED_COMMANDS_REQUEST_BATCH_H_
#define BRINDLED_COMMANDS_REQUEST_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_executor.h"
#include "commands/command_table.h"
#include "commands/connection_state.h"
#include "commands/server_services.h"
#include "resp/resp_value.h"

namespace brindled {

class StoreShard;

// A framed request and its command-table row, looked up once.
struct FramedRequest {
  std::unique_ptr<RespArray> request;
  const CommandRow* row = nullptr;
  uint32_t bytes = 0;  // received bytes it came from
};

class RequestBatch {
 public:
  // True for a request that must not run here (a replicated group decides
  // it): the batch ends before it.
  using StopBefore = bool (*)(const FramedRequest& framed,
                              const CommandExecutor& executor,
                              const ConnectionState& connection);

  RequestBatch(const ServerServices& services, CommandExecutor* executor,
               ConnectionState* connection)
      : services_(&services), executor_(executor), connection_(connection) {}
  RequestBatch(const RequestBatch&) = delete;
  RequestBatch& operator=(const RequestBatch&) = delete;

  // Requests on one shard that share a hold at most: their replies wait in
  // the batch until the group ends, which bounds what a group adds past the
  // caller's budget.
  static constexpr size_t kMaxGroup = 16;

  // Runs requests off the front of queue, oldest first, until it is empty,
  // a request closes the connection (closeAfter()), a request is left
  // unfinished to go on in slices (the executor's unfinished(); its reply
  // so far is the last one), or the replies reach budget bytes (the rest
  // stays queued). Adds the bytes of the requests it
  // took to *ranBytes. Then the command log's records of the batch reach
  // the file (one write), and when they cannot, the replies of the writes
  // they record become the log's error; after DeferLogWrite the batch ends
  // with its records written by someone else instead (awaitsLog()), and
  // its replies may go out only after FinishLog. 1 done; 0 when a group's
  // transaction could not be committed: no reply of the batch may be sent.
  [[nodiscard]] int Run(std::deque<FramedRequest>* queue, size_t budget,
                        size_t* ranBytes);

  // The replies of the last Run, in order: Text() when it holds them (two or
  // more), else the one reply LastReply() (empty when none ran). Valid until
  // the next Run or Clear.
  std::string_view Text() const { return text_; }
  std::string_view LastReply() const;
  // QUIT, or too many refused requests: the connection closes after the
  // replies before it, without its own.
  bool closeAfter() const { return closeAfter_; }
  // Forgets the replies once written.
  void Clear();

  // From now on Run leaves the write of the log to its caller, which
  // writes the records of many batches with one write through.
  void DeferLogWrite() { deferLog_ = true; }
  // From now on Run ends before a request stop() names, leaving it first
  // in the queue.
  void SetStopBefore(StopBefore stop) { stopBefore_ = stop; }
  // The last Run's records are in the log but perhaps not yet in its
  // file: its replies wait for FinishLog.
  bool awaitsLog() const { return awaitsLog_; }
  // The write through that covered the last Run's records was written (or
  // not: the replies of the writes they record become the log's error).
  void FinishLog(bool written);

 private:
  // Before the batch runs: a command log that cannot be written is tried
  // again when the batch would write it, so that writes are taken again as
  // soon as the file can be written.
  void RetryFailingLog(const std::deque<FramedRequest>& queue);
  // The shard a request runs on when it names one key (and the connection
  // may run it), else null: it runs alone, holding no shard.
  StoreShard* ShardOf(const FramedRequest& framed) const;
  bool Stops(const FramedRequest& framed) const {
    return stopBefore_ != nullptr &&
           stopBefore_(framed, *executor_, *connection_);
  }
  // Runs the first count queued requests, all on shard, under one hold and
  // one transaction, appending their replies to text_. 0 when the commit
  // failed.
  int RunGroup(std::deque<FramedRequest>* queue, size_t count,
               StoreShard* shard, size_t* ranBytes);
  void AppendReply(std::string_view reply, bool logged);
  void MoveLastReplyToText();
  void WriteLogThrough();
  void ApplyLogResult(bool written);

  const ServerServices* services_;
  CommandExecutor* executor_;
  ConnectionState* connection_;

  // The replies but the last one while it still sits in the executor.
  std::string text_;
  bool lastPending_ = false;
  bool lastLogged_ = false;
  bool lastRefused_ = false;
  bool closeAfter_ = false;
  // A request of the batch touched the command log.
  bool touchedLog_ = false;
  bool deferLog_ = false;
  bool awaitsLog_ = false;
  StopBefore stopBefore_ = nullptr;
  // Offset and length in text_ of the replies of such requests.
  std::vector<std::pair<size_t, size_t>> loggedReplies_;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_REQUEST_BATCH_H_
