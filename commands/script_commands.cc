// EVAL, EVALSHA, their read-only forms and SCRIPT: scripts of Lua 5.1
// (commands/script_engine.h), kept by their SHA-1 (commands/script_cache.h).
//
// A script is one step for every other client: it holds the shards of the
// keys it declares (numkeys) for its whole run, and the commands it calls
// may touch those keys alone; commands that reach the whole store or the
// connection are refused. Its writes reach the command log as they were
// made, in one append, framed when there are two or more, so a replay
// applies all or none of them and needs neither the script nor its time or
// randomness. A script that fails keeps the writes it made before.
//
// Past the time limit the script goes on, holding only its shards: other
// clients asking for them are answered "-BUSY ..." (store/store_lease.h),
// and SCRIPT KILL stops it unless it wrote.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/server_log.h"
#include "cmdlog/command_log_sink.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "commands/running_scripts.h"
#include "commands/script_cache.h"
#include "commands/script_engine.h"
#include "commands/transaction.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"
#include "store/store_shard.h"

namespace brindled {

namespace {

using handler::Arg;

constexpr std::string_view kNoScript =
    "-NOSCRIPT No matching script. Please use EVAL.\r\n";
constexpr std::string_view kUnknownFromScript =
    "-ERR Unknown Redis command called from script\r\n";
constexpr std::string_view kWrongArgsFromScript =
    "-ERR Wrong number of args calling Redis command from script\r\n";
constexpr std::string_view kNotFromScript =
    "-ERR This Redis command is not allowed from script\r\n";
constexpr std::string_view kStoreWideFromScript =
    "-ERR This command reaches keys a script cannot declare: a script "
    "reaches only the keys it declares\r\n";
constexpr std::string_view kUndeclaredKey =
    "-ERR Script attempted to access a key it did not declare: pass every "
    "key the script touches as one of its numkeys keys\r\n";
constexpr std::string_view kWriteFromReadOnly =
    "-ERR Write commands are not allowed from read-only scripts.\r\n";
constexpr std::string_view kKilledBeforeWrite =
    "-ERR Script killed by user with SCRIPT KILL...\r\n";

// Runs the commands of one script for the engine, on the script's context.
class Host final : public ScriptHost {
 public:
  Host(CommandContext& context, const RespArray& request, int firstKey,
       int keyCount, uint64_t shards, bool readOnly)
      : context_(context),
        request_(request),
        firstKey_(firstKey),
        keyCount_(keyCount),
        shards_(shards),
        readOnly_(readOnly),
        started_(std::chrono::steady_clock::now()) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { EndOverdue(); }

  void Call(const RespArray& command, int resp, std::string* reply) override;
  bool Interrupted() override;
  void Log(int level, std::string_view text) override;

  int writers() const { return writers_; }

 private:
  // A refusal, or empty when command may run.
  std::string_view Refusal(const CommandRow& row, const RespArray& command);
  bool Declared(const RespBulkString* key) const;
  void EndOverdue();

  CommandContext& context_;
  const RespArray& request_;
  const int firstKey_;
  const int keyCount_;
  const uint64_t shards_;
  const bool readOnly_;
  const std::chrono::steady_clock::time_point started_;
  bool overdue_ = false;
  RunningScripts::Run run_;
  int writers_ = 0;
};

bool Host::Declared(const RespBulkString* key) const {
  if (key == nullptr || key->IsNil()) return false;
  const std::string_view bytes = key->view();
  for (int i = firstKey_; i < firstKey_ + keyCount_; ++i) {
    if (request_.BulkItem(i)->view() == bytes) return true;
  }
  return false;
}

std::string_view Host::Refusal(const CommandRow& row,
                               const RespArray& command) {
  const int count = command.Count();
  if (row.keys.first == 0) {
    if (row.handler == brindled::HandlePing ||
        row.handler == brindled::HandleEcho) {
      return brindled::TakesCount(row.counts, count) ? std::string_view()
                                                     : kWrongArgsFromScript;
    }
    const CommandHandler storeWide[] = {
        brindled::HandleKeys,    brindled::HandleDbSize,
        brindled::HandleScan,    brindled::HandleRandomKey,
        brindled::HandleFlushDb, brindled::HandleFlushAll};
    for (CommandHandler handler : storeWide) {
      if (row.handler == handler) return kStoreWideFromScript;
    }
    return kNotFromScript;
  }
  if (brindled::NeedsEveryShard(row, command)) return kStoreWideFromScript;
  if (!brindled::TakesCount(row.counts, count)) return kWrongArgsFromScript;
  if (readOnly_ && row.writesLog) return kWriteFromReadOnly;
  // Element 1 as the executor checks it for every client.
  const RespBulkString* first = Arg(command, 1);
  if (first->length() > kMaxKeyLength) return reply::kKeyTooLong;
  if (first->IsNil() || first->length() == 0 ||
      std::memchr(first->data(), 0, static_cast<size_t>(first->length())) !=
          nullptr) {
    return reply::kParameterNotExpected;
  }
  const int keys = brindled::KeyCount(row, count);
  for (int i = 0, at = row.keys.first; i < keys; ++i, at += row.keys.step) {
    if (!Declared(command.BulkItem(at))) return kUndeclaredKey;
  }
  return {};
}

void Host::Call(const RespArray& command, int resp, std::string* reply) {
  const CommandRow* row = brindled::FindCommand(command);
  if (row == nullptr) {
    reply->assign(kUnknownFromScript);
    return;
  }
  const std::string_view refusal = Refusal(*row, command);
  if (!refusal.empty()) {
    reply->assign(refusal);
    return;
  }
  if (row->writesLog) {
    CommandLogSink* sink = context_.services().commandLog;
    if (context_.logWrites == 1 && sink != nullptr && sink->Writable() != 1) {
      reply->assign(reply::kLogNotWritable);
      return;
    }
    // Once overdue, SCRIPT KILL may look: the write is ordered with it.
    if (!overdue_) {
      run_.wrote.store(true, std::memory_order_relaxed);
    } else if (!context_.services().runningScripts->StartWrite(&run_)) {
      reply->assign(kKilledBeforeWrite);
      return;
    }
  }
  const int protocol = context_.client.protocol;
  context_.client.protocol = resp;
  context_.StartRequest(reply::kUnknownError, nullptr);
  const char* key =
      row->route == CommandRoute::kKey ? Arg(command, 1)->data() : nullptr;
  row->handler(context_, command, key);
  context_.client.protocol = protocol;
  if (context_.touchedLog()) ++writers_;
  reply->assign(context_.reply.view());
}

bool Host::Interrupted() {
  if (context_.services().runningScripts == nullptr) return false;
  if (!overdue_) {
    const auto ran = std::chrono::steady_clock::now() - started_;
    if (ran < std::chrono::milliseconds(
                  context_.services().settings->scriptTimeLimitMs)) {
      return false;
    }
    overdue_ = true;
    context_.services().runningScripts->Join(&run_);
    ShardedStore* store = context_.services().store;
    for (uint64_t rest = shards_; rest != 0; rest &= rest - 1) {
      store->shard(__builtin_ctzll(rest))->SetScriptBusy(true);
    }
    if (ServerLog* log = context_.services().log) {
      log->LogFile(
          "A script ran past its time limit; its keys' shards "
          "answer BUSY until it ends.");
    }
  }
  return run_.killed.load(std::memory_order_acquire);
}

void Host::EndOverdue() {
  if (!overdue_) return;
  ShardedStore* store = context_.services().store;
  for (uint64_t rest = shards_; rest != 0; rest &= rest - 1) {
    store->shard(__builtin_ctzll(rest))->SetScriptBusy(false);
  }
  context_.services().runningScripts->Leave(&run_);
}

void Host::Log(int level, std::string_view text) {
  ServerLog* log = context_.services().log;
  // Debug and verbose lines are not kept; a script cannot flood the log
  // with them, nor write a line of its own (control bytes become spaces).
  if (log == nullptr || level < 2) return;
  std::string line(text.substr(0, 1024));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  log->LogFile("script: %s", line.c_str());
}

// Runs entry's script for request (name script-or-sha numkeys key...
// arg...), answering its reply.
void RunScript(CommandContext& context, const RespArray& request,
               const std::shared_ptr<ScriptEntry>& entry, int keyCount,
               bool readOnly) {
  ScriptCache* cache = context.services().scripts;
  cache->Touch(*entry);
  constexpr int kFirstKey = 3;
  const uint64_t shards =
      keyCount > 0 ? handler::ShardsOfKeys(context, request, kFirstKey,
                                           kFirstKey + keyCount - 1, 1)
                   : 0;
  const handler::LeasedShards hold(context, shards);
  if (hold.refused()) {
    context.reply.Set(reply::kScriptBusy);
    return;
  }
  // Inside EXEC the records join the transaction's one append.
  const bool ownRecords = !context.holdingRecords();
  if (ownRecords) context.HoldRecords();
  const int32_t inSlices = context.runInSlices;
  context.runInSlices = 0;
  std::string reply;
  int writers = 0;
  {
    Host host(context, request, kFirstKey, keyCount, shards, readOnly);
    ScriptRun run;
    run.entry = entry;
    run.request = &request;
    run.firstKey = kFirstKey;
    run.keyCount = keyCount;
    run.protocol = context.client.protocol;
    run.host = &host;
    ScriptEngine::ForThisThread().Run(run, cache->generation(), &reply);
    writers = host.writers();
  }
  context.runInSlices = inSlices;
  if (ownRecords) {
    // Still under the hold, so per key the records keep the store's order.
    context.ReleaseTransactionRecords();
  }
  context.reply.text().swap(reply);
  if (writers > 0) context.MarkLogTouched();
}

// What EVAL and EVALSHA check before they find their script: the scripts'
// cache, the count, numkeys. 1 read, with the count in *keyCount; 0
// answered.
int ReadScriptRequest(CommandContext& context, const RespArray& request,
                      const char* name, int* keyCount) {
  if (context.services().scripts == nullptr) {
    context.reply.Set(reply::kNotSupported);
    return 0;
  }
  if (request.Count() < 3) {
    handler::SetWrongArgs(context, name);
    return 0;
  }
  int64_t count = 0;
  if (handler::ReadStrictInteger(Arg(request, 2), &count) != 1) {
    context.reply.Set("-ERR value is not an integer or out of range\r\n");
    return 0;
  }
  if (count < 0) {
    context.reply.Set("-ERR Number of keys can't be negative\r\n");
    return 0;
  }
  if (count > request.Count() - 3) {
    context.reply.Set(
        "-ERR Number of keys can't be greater than number of args\r\n");
    return 0;
  }
  *keyCount = static_cast<int>(count);
  return 1;
}

void Eval(CommandContext& context, const RespArray& request, const char* name,
          bool readOnly) {
  int keyCount = 0;
  if (ReadScriptRequest(context, request, name, &keyCount) != 1) return;
  ScriptCache* cache = context.services().scripts;
  const std::string_view text = handler::Present(Arg(request, 1))
                                    ? Arg(request, 1)->view()
                                    : std::string_view();
  const ScriptId id = brindled::ScriptIdOf(text);
  ScriptEngine& engine = ScriptEngine::ForThisThread();
  std::shared_ptr<ScriptEntry> entry = engine.Known(id, cache->generation());
  // Only a script the cache does not keep yet is compiled before it is
  // kept; the run compiles it for this thread.
  if (!entry) entry = cache->Find(id);
  if (!entry) {
    std::string refusal;
    if (engine.Check(text, &refusal) != 1) {
      context.reply.text().swap(refusal);
      return;
    }
    entry = cache->Add(id, text);
  }
  RunScript(context, request, entry, keyCount, readOnly);
}

void EvalSha(CommandContext& context, const RespArray& request,
             const char* name, bool readOnly) {
  int keyCount = 0;
  if (ReadScriptRequest(context, request, name, &keyCount) != 1) return;
  ScriptCache* cache = context.services().scripts;
  ScriptId id;
  const RespBulkString* sent = Arg(request, 1);
  if (!handler::Present(sent) || !brindled::ReadScriptId(sent->view(), &id)) {
    context.reply.Set(kNoScript);
    return;
  }
  ScriptEngine& engine = ScriptEngine::ForThisThread();
  std::shared_ptr<ScriptEntry> entry = engine.Known(id, cache->generation());
  if (!entry) entry = cache->Find(id);
  if (!entry) {
    context.reply.Set(kNoScript);
    return;
  }
  RunScript(context, request, entry, keyCount, readOnly);
}

void ScriptLoad(CommandContext& context, const RespArray& request) {
  if (request.Count() != 3) {
    handler::SetWrongArgs(context, "script|load");
    return;
  }
  const std::string_view text = handler::Present(Arg(request, 2))
                                    ? Arg(request, 2)->view()
                                    : std::string_view();
  std::string refusal;
  if (ScriptEngine::ForThisThread().Check(text, &refusal) != 1) {
    context.reply.text().swap(refusal);
    return;
  }
  const ScriptId id = brindled::ScriptIdOf(text);
  (void)context.services().scripts->Add(id, text);
  context.reply.SetBulk(id.data(), static_cast<int64_t>(id.size()));
}

void ScriptExists(CommandContext& context, const RespArray& request) {
  if (request.Count() < 3) {
    handler::SetWrongArgs(context, "script|exists");
    return;
  }
  std::string& text = context.reply.EmptyText();
  text.append("*").append(std::to_string(request.Count() - 2)).append("\r\n");
  for (int i = 2; i < request.Count(); ++i) {
    ScriptId id;
    const RespBulkString* sent = Arg(request, i);
    const bool known = handler::Present(sent) &&
                       brindled::ReadScriptId(sent->view(), &id) &&
                       context.services().scripts->Contains(id);
    text.append(known ? ":1\r\n" : ":0\r\n");
  }
}

void ScriptFlush(CommandContext& context, const RespArray& request) {
  if (request.Count() > 3 ||
      (request.Count() == 3 && !handler::IsWord(Arg(request, 2), "SYNC") &&
       !handler::IsWord(Arg(request, 2), "ASYNC"))) {
    context.reply.Set("-ERR SCRIPT FLUSH only support SYNC|ASYNC option\r\n");
    return;
  }
  context.services().scripts->Flush();
  context.reply.Set(reply::kOk);
}

void ScriptKill(CommandContext& context, const RespArray& request) {
  if (request.Count() != 2) {
    handler::SetWrongArgs(context, "script|kill");
    return;
  }
  context.reply.Set(context.services().runningScripts->Kill());
}

}  // namespace

void HandleEval(CommandContext& context, const RespArray& request,
                const char*) {
  Eval(context, request, "eval", false);
}

void HandleEvalRo(CommandContext& context, const RespArray& request,
                  const char*) {
  Eval(context, request, "eval_ro", true);
}

void HandleEvalSha(CommandContext& context, const RespArray& request,
                   const char*) {
  EvalSha(context, request, "evalsha", false);
}

void HandleEvalShaRo(CommandContext& context, const RespArray& request,
                     const char*) {
  EvalSha(context, request, "evalsha_ro", true);
}

void HandleScript(CommandContext& context, const RespArray& request,
                  const char*) {
  if (context.services().scripts == nullptr) {
    context.reply.Set(reply::kNotSupported);
    return;
  }
  if (request.Count() < 2) {
    handler::SetWrongArgs(context, "script");
    return;
  }
  static constexpr handler::Subcommand kSubcommands[] = {
      {"LOAD", "script|load", ScriptLoad},
      {"EXISTS", "script|exists", ScriptExists},
      {"FLUSH", "script|flush", ScriptFlush},
      {"KILL", "script|kill", ScriptKill},
  };
  handler::RunSubcommand(context, request, kSubcommands);
}

}  // namespace brindled
