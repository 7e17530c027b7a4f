#include "group/entry_applier.h"

#include "base/clock.h"
#include "commands/command_table.h"
#include "commands/handler_support.h"
#include "commands/resp_writer.h"
#include "group/entry_codec.h"
#include "resp/decimal.h"
#include "resp/resp_limits.h"
#include "resp/resp_parser.h"
#include "resp/resp_value.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

namespace {

// Not a command's name: only a group's own entries hold it.
constexpr std::string_view kSweepName = "group sweep";

// Rows expired at the stamp go; which of them a limit leaves for the next
// sweep may differ between nodes, which nobody can see: an expired row
// answers as a missing one, and a lock granted over it gets the same token.
void Sweep(ShardedStore* store, int limit) {
  for (int i = 0; i < store->count(); ++i) {
    StoreLease lease(store->shard(i));
    if (KvStore* shard = lease.store()) (void)shard->DeleteExpired(limit);
  }
}

constexpr std::string_view kNoScript =
    "-NOSCRIPT No matching script. Please use EVAL.\r\n";

bool IsEvalSha(const RespArray& request) {
  return handler::IsWord(request.BulkItem(0), "EVALSHA");
}

bool IsSweep(const RespArray& request, int* limit) {
  const RespBulkString* name = request.BulkItem(0);
  const RespBulkString* count = request.BulkItem(1);
  int64_t n = 0;
  if (request.Count() != 2 || !handler::Present(name) ||
      name->view() != kSweepName || !handler::Present(count) ||
      ReadCheckedDigits(count->data(), 0, static_cast<size_t>(count->length()),
                        false, &n) != 1 ||
      n > 1000000) {
    return false;
  }
  *limit = static_cast<int>(n);
  return true;
}

}  // namespace

std::string EntryApplier::SweepRecord(int limit) {
  std::string record;
  RespWriter out(2, &record);
  out.Array(2);
  out.Bulk(kSweepName);
  out.Bulk(std::to_string(limit));
  return record;
}

EntryApplier::EntryApplier(const ServerServices& services)
    : services_(&services),
      executor_(services),
      batch_(services, &executor_, &connection_) {
  connection_.authenticated = true;
}

int EntryApplier::Apply(std::string_view entry,
                        std::vector<std::string>* replies, uint64_t* stamp) {
  EntryView view;
  if (DecodeEntry(entry, &view) != 1 || view.stamp == 0) return 0;
  if (stamp != nullptr) *stamp = view.stamp;
  const ScopedNow judgedAt(static_cast<int64_t>(view.stamp));
  std::string_view records = view.records;
  // Requests run as a client's batch does: those next to each other on one
  // shard under one hold and one transaction.
  std::deque<FramedRequest> queue;
  while (!records.empty()) {
    auto request = std::make_unique<RespArray>();
    size_t consumed = 0;
    if (request->Parse(records.data(), records.size(), &consumed) != 1 ||
        consumed == 0 || !request->IsRequest()) {
      RunQueued(&queue, replies);
      return 0;
    }
    records.remove_prefix(consumed);
    int limit = 0;
    if (IsEvalSha(*request)) {
      RunQueued(&queue, replies);
      // Sessions send a script by its text; one by its SHA could find it on
      // some nodes and not on others.
      replies->emplace_back(kNoScript);
    } else if (IsSweep(*request, &limit)) {
      RunQueued(&queue, replies);
      Sweep(services_->store, limit);
      replies->emplace_back("+OK\r\n");
    } else {
      const CommandRow* row = FindCommand(*request);
      queue.push_back(
          {std::move(request), row, static_cast<uint32_t>(consumed)});
    }
  }
  return RunQueued(&queue, replies);
}

int EntryApplier::RunQueued(std::deque<FramedRequest>* queue,
                            std::vector<std::string>* replies) {
  int done = 1;
  while (!queue->empty()) {
    const size_t count = queue->size();
    size_t ran = 0;
    if (batch_.Run(queue, SIZE_MAX, &ran) == 0) {
      // A commit failed: what the group held is undone here.
      done = 0;
    }
    std::string_view text = batch_.Text();
    if (text.empty()) text = batch_.LastReply();
    // One reply a request: the batch's text cut into its values.
    size_t taken = 0;
    while (!text.empty()) {
      size_t used = 0;
      bool overLimit = false;
      if (ScanRespValue(text.data(), text.size(), RespLimits::Unlimited(),
                        &used, &overLimit) != 1) {
        break;
      }
      replies->emplace_back(text.substr(0, used));
      text.remove_prefix(used);
      ++taken;
    }
    batch_.Clear();
    const size_t ranRequests = count - queue->size();
    for (; taken < ranRequests; ++taken) {
      replies->emplace_back("-ERR the store failed\r\n");
    }
    if (ranRequests == 0) break;
  }
  return done;
}

void EntryApplier::Clear() {
  RespArray request;
  request.AddBulk("FLUSHALL");
  executor_.Execute(request, connection_);
}

}  // namespace brindled
