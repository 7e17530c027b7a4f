// ScriptEngine: one thread's Lua 5.1 interpreter, which runs the scripts of
// EVAL and EVALSHA. A script sees KEYS and ARGV, the string, table, math,
// coroutine and cjson libraries, and the redis table: call, pcall,
// error_reply, status_reply, sha1hex, log, setresp. It cannot reach files,
// processes or modules, nor create globals or change the libraries: every
// script of the thread shares the interpreter, and none may leave anything
// behind for the next. math.random starts from the same seed for every run.
//
// Bounds: the interpreter's memory is capped at kMaxMemory (a script past
// it fails, "not enough memory"), and past half of it the compiled scripts
// are dropped before the next is compiled; a hook every kHookInstructions checks the
// time for the host (ScriptRun::overdue) and whether the run was killed.
//
// A script's value becomes its reply, and a command's reply the value
// redis.call gives it, as commands/script_values.h converts them; an error
// raised in a script becomes "-<code> <text> script: <id>, on
// @user_script:<line>.", as the common RESP servers write it.
//
// Threading: an engine belongs to the thread that made it (ForThisThread).
// Ownership: owns its interpreter and the scripts it compiled; the run's
// request and host are the caller's.
#ifndef BRINDLED_COMMANDS_SCRIPT_ENGINE_H_
#define BRINDLED_COMMANDS_SCRIPT_ENGINE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/script_cache.h"
#include "resp/resp_value.h"

struct lua_State;
struct lua_Debug;

namespace brindled {

// What redis.call reaches: runs command (its elements as a request) and
// leaves its reply, RESP text in protocol resp, in *reply.
class ScriptHost {
 public:
  virtual void Call(const RespArray& command, int resp, std::string* reply) = 0;
  // Called from the hook while the script runs: true when it must stop
  // (SCRIPT KILL). The host also notes here that the run is overdue.
  virtual bool Interrupted() = 0;
  // redis.log: level 0 (debug) to 3 (warning).
  virtual void Log(int level, std::string_view text) = 0;

 protected:
  ~ScriptHost() = default;
};

struct ScriptRun {
  std::shared_ptr<ScriptEntry> entry;
  // KEYS are elements firstKey .. firstKey + keyCount - 1 of request, ARGV
  // the rest.
  const RespArray* request = nullptr;
  int firstKey = 0;
  int keyCount = 0;
  // The client's protocol, which the script's value is written in.
  int protocol = 2;
  ScriptHost* host = nullptr;
};

class ScriptEngine {
 public:
  static constexpr size_t kMaxMemory = size_t{64} << 20;
  static constexpr int kHookInstructions = 10000;

  // This thread's engine, made on first use.
  static ScriptEngine& ForThisThread();

  ScriptEngine();
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Compiles text, as SCRIPT LOAD does before it keeps a script: 1, or 0
  // with the error reply in *reply.
  int Check(std::string_view text, std::string* reply);
  // The entry of id when this engine compiled it under the cache's
  // generation and the cache still keeps it; else null.
  std::shared_ptr<ScriptEntry> Known(const ScriptId& id, uint64_t generation);
  // Runs run's script and leaves its reply (RESP text) in *reply.
  void Run(const ScriptRun& run, uint64_t generation, std::string* reply);

  // What the interpreter holds now, in bytes.
  size_t memoryUsed() const { return used_; }

 private:
  static void* Allocate(void* self, void* block, size_t old, size_t size);
  static void Hook(lua_State* L, lua_Debug* ar);
  static int ErrorHandler(lua_State* L);
  static int Call(lua_State* L);
  static int ProtectedCall(lua_State* L);
  static int SetResp(lua_State* L);
  static int Random(lua_State* L);
  static int RandomSeed(lua_State* L);
  static ScriptEngine* Of(lua_State* L);

  void OpenLibraries();
  int CallCommand(lua_State* L, bool raise);
  // Pushes the compiled function of run's script, compiling it when new: 1,
  // or 0 with the error reply in *reply.
  int PushFunction(const ScriptRun& run, std::string* reply);
  void ErrorReply(const ScriptRun& run, int status, std::string* reply);

  lua_State* L_ = nullptr;
  size_t used_ = 0;
  size_t limit_ = kMaxMemory;
  // The compiled scripts, by id, with the cache's entry each came from
  // (kept for its evicted flag); all dropped when the cache's generation
  // moves.
  struct Compiled {
    std::shared_ptr<ScriptEntry> entry;
    int ref;  // the function, in the registry
  };
  std::unordered_map<ScriptId, Compiled, ScriptIdHash> compiled_;
  void DropCompiled();
  uint64_t generation_ = 0;
  // The running script's state, valid during Run.
  const ScriptRun* run_ = nullptr;
  std::string* reply_ = nullptr;
  int resp_ = 2;
  int errorLine_ = 0;
  // The text of the last error redis.call raised: an error carrying its
  // own code, written as it is.
  std::string callError_;
  uint64_t random_ = 0;
  RespArray command_;
  std::string commandReply_;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_SCRIPT_ENGINE_H_
