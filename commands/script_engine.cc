/*
 * Runs Lua scripts in one sandboxed interpreter per thread. Building the engine opens the
 * libraries, removes or replaces functions, and stores a readonly view of the globals as the
 * scripts' environment. Run compiles an entry or finds it compiled, sets KEYS and ARGV, calls the
 * function and turns its value or error into a reply. Commands pass through CallCommand to the
 * run's host and return as Lua values. C callbacks find their engine through the state's allocator
 * data, and run_ is set only during Run. Errors whose text is already a full reply are also kept
 * in callError_ for ErrorReply.
 */
#include "commands/script_engine.h"

#include <lua5.1/lua.hpp>
extern "C" {
#include <lua5.1/lua-cjson.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/script_values.h"

namespace brindled {

namespace {

// The leading @ tells Lua to treat the rest as a file name, so messages read "user_script:3: ...".
// ErrorHandler compares against the whole string, @ included.
constexpr const char* kChunkName = "@user_script";
constexpr const char* kSandboxKey = "brindled.sandbox";
constexpr const char* kReadonlyKey = "brindled.readonly";
constexpr std::string_view kReadonlyError =
    "Attempt to modify a readonly table";
constexpr std::string_view kKilled =
    "ERR Script killed by user with SCRIPT KILL...";
// What math.random starts from on every run.
constexpr uint64_t kRandomSeed = 0x330E;

thread_local std::unique_ptr<ScriptEngine> tEngine;

// The sandbox's guards.

bool IsReadonly(lua_State* L, int index) {
  // index must be absolute: the pushes below would shift a negative one. The raw lookup finds only
  // views that MakeReadonly recorded, and both pushed values are popped again.
  if (!lua_istable(L, index)) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, kReadonlyKey);
  lua_pushvalue(L, index);
  lua_rawget(L, -2);
  const bool readonly = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return readonly;
}

// Raises the bare text with no script position, unlike RefuseNewIndex. ErrorReply puts "ERR "
// before it, since callError_ does not hold it.
int RefuseWrite(lua_State* L) {
  lua_pushlstring(L, kReadonlyError.data(), kReadonlyError.size());
  return lua_error(L);
}

// __newindex of a readonly table: raised at the script's line, as a
// runtime error is.
int RefuseNewIndex(lua_State* L) {
  return luaL_error(L, "%s", kReadonlyError.data());
}

// A raw write skips __newindex, so the view's own guard would not see it; hence the lookup first.
// lua_rawset pops the key and the value, which leaves the table on top as the result.
int GuardedRawSet(lua_State* L) {
  if (IsReadonly(L, 1)) return RefuseWrite(L);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

// Upvalue 1 is Lua's own setmetatable. It is slipped in below the arguments and called with all of
// them, so its own checks still apply to tables that are not readonly.
int GuardedSetMetatable(lua_State* L) {
  if (IsReadonly(L, 1)) return RefuseWrite(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// __index of the globals a script sees: a name nobody defined is an error.
int MissingGlobal(lua_State* L) {
  // Upvalue 1 is the real globals table and argument 2 the name. A global that holds nil counts as
  // missing, and a key that is neither string nor number is reported as '?'.
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (!lua_isnil(L, -1)) return 1;
  const char* name = lua_tostring(L, 2);
  return luaL_error(L,
                    "Script attempted to access nonexistent global variable "
                    "'%s'",
                    name != nullptr ? name : "?");
}

// Replaces the table at the top with a readonly view of it, whose reads
// go to the table and whose writes fail; the view is left on top.
void MakeReadonly(lua_State* L, lua_CFunction index) {
  // The view itself stays empty, because __newindex fires only for keys a table does not have.
  // Storing a key in the view directly would make that key writable.
  const int table = lua_gettop(L);
  lua_newtable(L);  // the view
  lua_createtable(L, 0, 3);
  if (index != nullptr) {
    lua_pushvalue(L, table);
    lua_pushcclosure(L, index, 1);
  } else {
    lua_pushvalue(L, table);
  }
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, RefuseNewIndex);
  lua_setfield(L, -2, "__newindex");
  // With this field set, getmetatable returns the string instead of the metatable, so a script
  // cannot reach __index and through it the real table.
  lua_pushliteral(L, "readonly");
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  // Records the view in the weak table, which IsReadonly consults for raw writes and metatable
  // changes.
  lua_getfield(L, LUA_REGISTRYINDEX, kReadonlyKey);
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  // Puts the view in the table's stack slot. The table stays alive through __index, as the value
  // itself or as the closure's upvalue.
  lua_replace(L, table);
}

// redis.error_reply and redis.status_reply.
int TaggedReply(lua_State* L, const char* tag) {
  // Wrong arguments do not raise: the caller gets an error table, as if it had asked for that
  // error.
  if (lua_gettop(L) != 1 || lua_type(L, 1) != LUA_TSTRING) {
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "ERR wrong number or type of arguments");
    lua_setfield(L, -2, "err");
    return 1;
  }
  size_t length = 0;
  const char* text = lua_tolstring(L, 1, &length);
  lua_createtable(L, 0, 1);
  // An error text may come with the reply's own dash: "-ERR x" is stored as "ERR x". An empty one
  // becomes "ERR ", and a status text is stored as given.
  if (tag[0] == 'e' && length > 0 && text[0] == '-') {
    lua_pushlstring(L, text + 1, length - 1);
  } else if (tag[0] == 'e' && length == 0) {
    lua_pushliteral(L, "ERR ");
  } else {
    lua_pushvalue(L, 1);
  }
  lua_setfield(L, -2, tag);
  return 1;
}
int ErrorReplyOf(lua_State* L) { return TaggedReply(L, "err"); }
int StatusReplyOf(lua_State* L) { return TaggedReply(L, "ok"); }

// The reply to a script that does not compile: Lua's message, at the top of
// L's stack, on one line.
void SetCompileError(lua_State* L, std::string* reply) {
  size_t length = 0;
  const char* message = lua_tolstring(L, -1, &length);
  std::string text("ERR Error compiling script (new function): ");
  if (message != nullptr) text.append(message, length);
  reply->clear();
  AppendScriptErrorLine(reply, '-', text.data(), text.size());
}

}  // namespace

// The engine is made at a thread's first call and kept until the thread ends. Its Lua state has no
// lock, so the reference must stay on this thread.
ScriptEngine& ScriptEngine::ForThisThread() {
  if (!tEngine) tEngine = std::make_unique<ScriptEngine>();
  return *tEngine;
}

// Works from a coroutine's state too, since all coroutines of a state share one allocator and its
// data pointer.
ScriptEngine* ScriptEngine::Of(lua_State* L) {
  void* self = nullptr;
  (void)lua_getallocf(L, &self);
  return static_cast<ScriptEngine*>(self);
}

void* ScriptEngine::Allocate(void* self, void* block, size_t old, size_t size) {
  ScriptEngine* engine = static_cast<ScriptEngine*>(self);
  if (size == 0) {
    engine->used_ -= old;
    std::free(block);
    return nullptr;
  }
  // Only growth is held to the limit, because Lua relies on a shrink not failing. Growing a block
  // from 64 to 128 bytes counts as 64 more; a null return makes Lua raise its memory error.
  if (size > old && engine->used_ + (size - old) > engine->limit_) {
    return nullptr;
  }
  void* grown = std::realloc(block, size);
  // Counted only on success: after a failed realloc the old block is still there at its old size.
  if (grown != nullptr) engine->used_ = engine->used_ - old + size;
  return grown;
}

ScriptEngine::ScriptEngine() {
  // Lua allocates through this during the call itself, and Of later reads the same pointer back,
  // so the engine must keep its address for the state's whole life.
  L_ = lua_newstate(Allocate, this);
  OpenLibraries();
}

ScriptEngine::~ScriptEngine() {
  // lua_close frees every block through Allocate, which updates used_, so it has to run before the
  // members are destroyed. The compiled functions' references go with the state.
  if (L_ != nullptr) lua_close(L_);
}

namespace {

// Called through lua_cpcall, so an error while opening becomes a status and not a panic. In Lua
// 5.1 the base library also brings the coroutine table.
int OpenAll(lua_State* L) {
  const lua_CFunction libraries[] = {luaopen_base, luaopen_table,
                                     luaopen_string, luaopen_math};
  for (lua_CFunction open : libraries) {
    lua_pushcfunction(L, open);
    lua_call(L, 0, 0);
  }
  lua_pushcfunction(L, luaopen_cjson);
  lua_call(L, 0, 1);
  lua_setglobal(L, "cjson");
  return 0;
}

}  // namespace

void ScriptEngine::OpenLibraries() {
  lua_State* L = L_;
  // Made before any script runs, far below the memory bound.
  if (lua_cpcall(L, OpenAll, nullptr) != 0) std::abort();

  // The set of readonly views, with weak keys, so being listed here does not keep a view alive.
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, kReadonlyKey);

  // What a script must not reach: files, processes, modules, the
  // environment of other functions, and code from text, which would run
  // outside the sandbox.
  for (const char* name : {"dofile", "loadfile", "load", "loadstring", "print",
                           "getfenv", "setfenv", "newproxy", "module",
                           "require", "gcinfo", "collectgarbage"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_pushcfunction(L, GuardedRawSet);
  lua_setglobal(L, "rawset");
  // The original function becomes the guard's upvalue, after which the global name leads only to
  // the guard.
  lua_getglobal(L, "setmetatable");
  lua_pushcclosure(L, GuardedSetMetatable, 1);
  lua_setglobal(L, "setmetatable");

  // Must come before the readonly views are made below: afterwards the global math is a view, and
  // setting a field on it fails.
  lua_getglobal(L, "math");
  lua_pushcfunction(L, Random);
  lua_setfield(L, -2, "random");
  lua_pushcfunction(L, RandomSeed);
  lua_setfield(L, -2, "randomseed");
  lua_pop(L, 1);

  // The redis table.
  lua_newtable(L);
  const struct {
    const char* name;
    lua_CFunction function;
  } functions[] = {
      {"call", Call},
      {"pcall", ProtectedCall},
      {"error_reply", ErrorReplyOf},
      {"status_reply", StatusReplyOf},
      {"setresp", SetResp},
      {"sha1hex",
       [](lua_State* L) -> int {
         ScriptEngine* self = Of(L);
         if (lua_gettop(L) != 1) {
           self->callError_ = "ERR wrong number of arguments";
           lua_pushlstring(L, self->callError_.data(), self->callError_.size());
           return lua_error(L);
         }
         size_t length = 0;
         const char* text = lua_tolstring(L, 1, &length);
         const ScriptId id =
             ScriptIdOf(std::string_view(text != nullptr ? text : "", length));
         lua_pushlstring(L, id.data(), id.size());
         return 1;
       }},
      {"log",
       [](lua_State* L) -> int {
         ScriptEngine* self = Of(L);
         const int count = lua_gettop(L);
         // Both refusals fall through to the shared raise at the end, while a logged line returns
         // earlier with no result.
         if (count < 2) {
           self->callError_ = "ERR redis.log() requires two arguments or more.";
         } else if (!lua_isnumber(L, 1) || lua_tonumber(L, 1) < 0 ||
                    lua_tonumber(L, 1) > 3) {
           self->callError_ = "ERR Invalid debug level.";
         } else {
           std::string text;
           for (int i = 2; i <= count; ++i) {
             size_t length = 0;
             // Numbers are turned into text, and values with no text form are skipped: log(2, "a",
             // nil, 5) logs "a 5".
             const char* part = lua_tolstring(L, i, &length);
             if (part == nullptr) continue;
             if (!text.empty()) text.push_back(' ');
             text.append(part, length);
           }
           if (self->run_ != nullptr && self->run_->host != nullptr) {
             self->run_->host->Log(static_cast<int>(lua_tonumber(L, 1)), text);
           }
           return 0;
         }
         lua_pushlstring(L, self->callError_.data(), self->callError_.size());
         return lua_error(L);
       }},
  };
  for (const auto& f : functions) {
    lua_pushcfunction(L, f.function);
    lua_setfield(L, -2, f.name);
  }
  const struct {
    const char* name;
    int value;
  } numbers[] = {{"LOG_DEBUG", 0},
                 {"LOG_VERBOSE", 1},
                 {"LOG_NOTICE", 2},
                 {"LOG_WARNING", 3},
                 {"REDIS_VERSION_NUM", 0x070000}};
  for (const auto& n : numbers) {
    lua_pushinteger(L, n.value);
    lua_setfield(L, -2, n.name);
  }
  lua_pushliteral(L, "7.0.0");
  lua_setfield(L, -2, "REDIS_VERSION");
  lua_setglobal(L, "redis");

  // The libraries as readonly views; the string methods too.
  for (const char* name :
       {"string", "table", "math", "coroutine", "cjson", "redis"}) {
    lua_getglobal(L, name);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    // Replaces the global, so the real library table is reachable only through the view's __index.
    MakeReadonly(L, nullptr);
    lua_setglobal(L, name);
  }
  // All strings share one metatable. Its __index is pointed at the string view, so s:upper() still
  // works without exposing the real table, and its __metatable at a readonly view of itself, which
  // is what getmetatable("") then returns.
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  lua_getglobal(L, "string");
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, -1);
  MakeReadonly(L, nullptr);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 2);

  // The globals a script sees: a readonly view whose unknown names fail.
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  MakeReadonly(L, MissingGlobal);
  // _G inside the real globals names the view as well, so a script going through _G meets the same
  // guards. The second copy goes to the registry, where PushFunction takes it as the environment.
  lua_pushvalue(L, -1);
  lua_setglobal(L, "_G");
  lua_setfield(L, LUA_REGISTRYINDEX, kSandboxKey);

  // Calls Hook after every kHookInstructions VM instructions, which is how a script that calls no
  // command can still be interrupted.
  lua_sethook(L, Hook, LUA_MASKCOUNT, kHookInstructions);
}

int ScriptEngine::Random(lua_State* L) {
  ScriptEngine* self = Of(L);
  // The 48-bit generator of drand48, so a seed gives one sequence
  // everywhere.
  self->random_ = (self->random_ * 0x5DEECE66DULL + 0xB) & ((1ULL << 48) - 1);
  // The divisor is 2^48, so r is at least 0 and below 1. With r at 0.5, random(10) gives floor(5)
  // + 1 = 6 and random(5, 10) gives floor(3) + 5 = 8.
  const double r = static_cast<double>(self->random_) / 281474976710656.0;
  switch (lua_gettop(L)) {
    case 0:
      lua_pushnumber(L, r);
      return 1;
    case 1: {
      const int upper = luaL_checkint(L, 1);
      luaL_argcheck(L, 1 <= upper, 1, "interval is empty");
      lua_pushnumber(L, std::floor(r * upper) + 1);
      return 1;
    }
    case 2: {
      const int lower = luaL_checkint(L, 1);
      const int upper = luaL_checkint(L, 2);
      luaL_argcheck(L, lower <= upper, 2, "interval is empty");
      lua_pushnumber(L, std::floor(r * (upper - lower + 1)) + lower);
      return 1;
    }
    default:
      return luaL_error(L, "wrong number of arguments");
  }
}

int ScriptEngine::RandomSeed(lua_State* L) {
  ScriptEngine* self = Of(L);
  const auto seed =
      static_cast<uint64_t>(static_cast<int64_t>(luaL_checknumber(L, 1)));
  // The seed fills the bits above the low 16: seed 1 gives 0x1330E. Bits past 48 are cut, so only
  // the seed's low 32 bits matter, and seed 0 gives the state each run starts from.
  self->random_ = ((seed << 16) | kRandomSeed) & ((1ULL << 48) - 1);
  return 0;
}

int ScriptEngine::SetResp(lua_State* L) {
  ScriptEngine* self = Of(L);
  // Anything but exactly one number becomes 0 and is refused below. A fraction is cut, so 2.9
  // selects 2. The choice lasts until the run ends, as Run sets resp_ back to 2.
  const int version = lua_gettop(L) == 1 && lua_isnumber(L, 1)
                          ? static_cast<int>(lua_tonumber(L, 1))
                          : 0;
  if (version != 2 && version != 3) {
    self->callError_ = "ERR RESP version must be 2 or 3.";
    lua_pushlstring(L, self->callError_.data(), self->callError_.size());
    return lua_error(L);
  }
  self->resp_ = version;
  return 0;
}

int ScriptEngine::Call(lua_State* L) { return Of(L)->CallCommand(L, true); }
int ScriptEngine::ProtectedCall(lua_State* L) {
  return Of(L)->CallCommand(L, false);
}

// Builds the command from the Lua arguments, lets the host answer it, and converts the answer. A
// refusal made here is written as an error line too, so both kinds take the same path below. With
// raise an error line becomes a Lua error; without it the line is converted like any other reply.
int ScriptEngine::CallCommand(lua_State* L, bool raise) {
  const int count = lua_gettop(L);
  const char* refusal = nullptr;
  if (count == 0) {
    refusal =
        "ERR Please specify at least one argument for this redis lib call";
  }
  command_.Clear();
  for (int i = 1; i <= count && refusal == nullptr; ++i) {
    // The exact type is tested, since lua_isstring also accepts numbers. A numeric string thus
    // keeps its bytes, and only real numbers are formatted.
    const int type = lua_type(L, i);
    if (type == LUA_TNUMBER) {
      char number[32];
      const size_t n =
          FormatScriptNumber(lua_tonumber(L, i), number, sizeof number);
      command_.AddBulk(number, static_cast<int32_t>(n));
    } else if (type == LUA_TSTRING) {
      size_t length = 0;
      const char* text = lua_tolstring(L, i, &length);
      command_.AddBulk(text, static_cast<int32_t>(length));
    } else {
      refusal =
          "ERR Lua redis lib command arguments must be strings or integers";
    }
  }
  if (refusal == nullptr && run_->host == nullptr) {
    refusal = "ERR Unknown Redis command called from script";
  }
  if (refusal != nullptr) {
    commandReply_.clear();
    commandReply_.push_back('-');
    commandReply_.append(refusal);
    commandReply_.append("\r\n");
  } else {
    run_->host->Call(command_, resp_, &commandReply_);
  }
  lua_settop(L, 0);
  if (raise && !commandReply_.empty() && commandReply_[0] == '-') {
    // Drops the dash and the closing CRLF: "-ERR x\r\n" has 8 bytes, and the 5 from the second on
    // are "ERR x".
    const std::string_view text(commandReply_.data() + 1,
                                commandReply_.size() - 3);
    // lua_error does not return and may skip destructors, so the text lives in a member.
    // ErrorReply later compares against it.
    callError_.assign(text);
    lua_pushlstring(L, callError_.data(), callError_.size());
    return lua_error(L);
  }
  const char* p = commandReply_.data();
  PushScriptReply(L, &p, p + commandReply_.size());
  return 1;
}

void ScriptEngine::Hook(lua_State* L, lua_Debug*) {
  ScriptEngine* self = Of(L);
  // Outside a run, or without a host, there is nobody to ask, so the script code goes on.
  if (self->run_ == nullptr || self->run_->host == nullptr ||
      !self->run_->host->Interrupted()) {
    return;
  }
  self->callError_.assign(kKilled);
  lua_pushlstring(L, self->callError_.data(), self->callError_.size());
  (void)lua_error(L);
}

// Runs at the point of the error, while the failed frames are still on the stack. It records the
// innermost line that belongs to the script, passing over C functions, and hands the error value
// back unchanged. Errors that a script catches with its own pcall do not come here.
int ScriptEngine::ErrorHandler(lua_State* L) {
  ScriptEngine* self = Of(L);
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar) != 0; ++level) {
    if (lua_getinfo(L, "Sl", &ar) != 0 && ar.currentline > 0 &&
        std::strcmp(ar.source, kChunkName) == 0) {
      self->errorLine_ = ar.currentline;
      break;
    }
  }
  return 1;
}

// Compiles only to learn whether the text is valid: the function is discarded, and reply is
// written only on failure.
int ScriptEngine::Check(std::string_view text, std::string* reply) {
  const int status = luaL_loadbuffer(L_, text.data(), text.size(), kChunkName);
  if (status != 0) SetCompileError(L_, reply);
  lua_settop(L_, 0);
  return status == 0 ? 1 : 0;
}

std::shared_ptr<ScriptEntry> ScriptEngine::Known(const ScriptId& id,
                                                 uint64_t generation) {
  // After a flush nothing compiled here counts, even though DropCompiled waits for the next Run.
  // Null sends the caller on to the cache and its lock.
  if (generation != generation_) return nullptr;
  auto found = compiled_.find(id);
  if (found == compiled_.end() ||
      found->second.entry->evicted.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return found->second.entry;
}

void ScriptEngine::DropCompiled() {
  for (auto& [id, compiled] : compiled_) {
    // Frees the registry slots, after which Lua may collect the functions. A function still on the
    // stack survives.
    luaL_unref(L_, LUA_REGISTRYINDEX, compiled.ref);
  }
  compiled_.clear();
}

int ScriptEngine::PushFunction(const ScriptRun& run, std::string* reply) {
  lua_State* L = L_;
  auto found = compiled_.find(run.entry->id);
  // The id alone is not enough: a script evicted and added again has the same id but a new entry,
  // and keeping the old one would leave Known failing on its evicted mark.
  if (found != compiled_.end() && found->second.entry == run.entry) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, found->second.ref);
    return 1;
  }
  const std::string& text = run.entry->text;
  if (luaL_loadbuffer(L, text.data(), text.size(), kChunkName) != 0) {
    SetCompileError(L, reply);
    lua_pop(L, 1);
    return 0;
  }
  // Gives the function the sandbox view as its environment. Without this it would see and change
  // the real globals.
  lua_getfield(L, LUA_REGISTRYINDEX, kSandboxKey);
  lua_setfenv(L, -2);
  // The stale entry goes before DropCompiled may clear the map, which would leave found dangling.
  if (found != compiled_.end()) {
    luaL_unref(L, LUA_REGISTRYINDEX, found->second.ref);
    compiled_.erase(found);
  }
  // A thread that compiled its bound, or whose compiled scripts take half
  // its memory, starts afresh: the rest is for running them.
  if (compiled_.size() >= ScriptCache::kMaxScripts || used_ > limit_ / 2) {
    DropCompiled();
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  // luaL_ref pops what it stores, so a copy is stored and the function stays on top for the
  // caller.
  lua_pushvalue(L, -1);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  compiled_[run.entry->id] = Compiled{run.entry, ref};
  return 1;
}

void ScriptEngine::ErrorReply(const ScriptRun& run, int status,
                              std::string* reply) {
  lua_State* L = L_;
  std::string text;
  size_t length = 0;
  const int type = lua_type(L, -1);
  // Tested first, so a memory failure gets a fixed answer whatever value was raised.
  if (status == LUA_ERRMEM) {
    text = "ERR not enough memory";
  } else if (type == LUA_TSTRING) {
    const char* message = lua_tolstring(L, -1, &length);
    const std::string_view view(message, length);
    if (!callError_.empty() && view == callError_) {
      text.assign(view);
    } else {
      text.assign("ERR ").append(view);
    }
  } else if (type == LUA_TTABLE) {
    // An error table, such as error_reply returns, supplies its err text with no prefix added. The
    // raw read avoids running a metamethod outside the script's protected call.
    lua_pushliteral(L, "err");
    lua_rawget(L, -2);
    const char* message = lua_tolstring(L, -1, &length);
    text.assign(message != nullptr ? std::string_view(message, length)
                                   : std::string_view("ERR unknown error"));
    lua_pop(L, 1);
  } else if (type == LUA_TNUMBER) {
    text.assign("ERR ").append(lua_tostring(L, -1));
  } else {
    text.assign("ERR nil");
  }
  text.append(" script: ").append(run.entry->id.data(), run.entry->id.size());
  if (errorLine_ > 0) {
    text.append(", on @user_script:").append(std::to_string(errorLine_));
  }
  text.push_back('.');
  reply->clear();
  AppendScriptErrorLine(reply, '-', text.data(), text.size());
}

void ScriptEngine::Run(const ScriptRun& run, uint64_t generation,
                       std::string* reply) {
  // Must precede the new generation's first use: everything compiled before the flush is dropped
  // here, on the thread that owns the state.
  if (generation != generation_) {
    DropCompiled();
    generation_ = generation;
  }
  // Per-run state is reset so that one script's protocol, error or random sequence does not reach
  // the next.
  run_ = &run;
  resp_ = 2;
  errorLine_ = 0;
  callError_.clear();
  random_ = kRandomSeed;
  reply_ = reply;
  lua_settop(L_, 0);
  // The outer protected call covers the work around the script, such as compiling it and building
  // KEYS and ARGV, where a memory error would otherwise reach Lua's panic function.
  const int status = lua_cpcall(
      L_,
      [](lua_State* L) -> int {
        ScriptEngine* self = static_cast<ScriptEngine*>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        const ScriptRun& run = *self->run_;
        // The handler takes stack slot 1 and the function slot 2; the last argument of lua_pcall
        // below refers to that slot 1. When PushFunction fails it has already written the reply.
        lua_pushcfunction(L, ErrorHandler);
        if (self->PushFunction(run, self->reply_) != 1) return 0;
        // KEYS and ARGV, fresh for every run.
        const int total = run.request->Count();
        for (int part = 0; part < 2; ++part) {
          // For EVAL text 2 k1 k2 a1 the count is 6 and firstKey 3, so KEYS takes elements 3 and 4
          // and ARGV takes element 5. Lua's indexes start at 1.
          const int from =
              part == 0 ? run.firstKey : run.firstKey + run.keyCount;
          const int to = part == 0 ? run.firstKey + run.keyCount : total;
          lua_createtable(L, to - from, 0);
          for (int i = from; i < to; ++i) {
            const RespBulkString* arg = run.request->BulkItem(i);
            const std::string_view bytes =
                arg != nullptr ? arg->view() : std::string_view();
            lua_pushlstring(L, bytes.data(), bytes.size());
            lua_rawseti(L, -2, i - from + 1);
          }
          // Written to the real globals, which the sandbox view reads through MissingGlobal, so
          // the script finds them although it cannot assign the names itself.
          lua_setfield(L, LUA_GLOBALSINDEX, part == 0 ? "KEYS" : "ARGV");
        }
        const int status = lua_pcall(L, 0, 1, 1);
        if (status != 0) {
          // Collecting first makes room for building the error reply. The error value is still on
          // the stack, so it survives.
          lua_gc(L, LUA_GCCOLLECT, 0);
          self->ErrorReply(run, status, self->reply_);
          return 0;
        }
        self->reply_->clear();
        // The one result is on top of the stack. It is written for the client's protocol, with the
        // version the script chose through setresp passed alongside.
        WriteScriptValue(L, lua_gettop(L), run.protocol, self->resp_,
                         self->reply_);
        return 0;
      },
      this);
  if (status != 0) {
    // Out of memory outside the script itself.
    lua_settop(L_, 0);
    lua_gc(L_, LUA_GCCOLLECT, 0);
    reply->assign("-ERR not enough memory script: ");
    reply->append(run.entry->id.data(), run.entry->id.size());
    reply->append(".\r\n");
  }
  lua_settop(L_, 0);
  // Both pointers refer to the caller's objects, which may be gone after the return; a null run_
  // also makes Hook do nothing.
  run_ = nullptr;
  reply_ = nullptr;
}

}  // namespace brindled
