// EVAL, EVALSHA, EVAL_RO, EVALSHA_RO and SCRIPT through the executor. The
// replies are those redis-server 7.0 gave to the same requests, but where a
// script here reaches a key it did not declare, a command that reaches the
// whole store, or a global the sandbox leaves out.
#include <string>
#include <vector>

#include "cmdlog/log_format.h"
#include "commands/script_engine.h"
#include "tests/commands/executor_fixture.h"

using brindled::kFrameBeginRecord;
using brindled::kFrameEndRecord;

namespace commands_test {
namespace {

// One request and the whole reply it must get, byte for byte. The cases of a list run in order on
// one store, so a later one may rest on an earlier one: the get of k in ConvertsValuesBothWays
// reads the v that the set just above it wrote.
struct Case {
  Words request;
  std::string reply;
};

// Adds two things to the sharded fixture: a runner for request and reply pairs, and an empty
// script store after each test. A script outlives the request that brought it, so without the
// flush one test could leave a script that another then finds by its sha.
class ScriptCommandsTest : public ShardedExecutorTest {
 protected:
  void TearDown() override {
    // Comes before the base TearDown, while the fixture's services are still in place.
    Services().scripts.Flush();
    ShardedExecutorTest::TearDown();
  }
  // Uses EXPECT, not ASSERT, so that one wrong reply does not hide those after it. A failed case
  // can upset later ones that read its keys, so look at the first failure first.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(Run(c.request), c.reply) << Encoded(c.request);
    }
  }
};

// A TEST_P body runs only for the parameters its suite is instantiated with; without this line
// none of the tests below would run.
INSTANTIATE_SHARDED_SUITE(ScriptCommandsTest);

// A script's value as the client reads it, and a command's reply as the
// script reads it.
TEST_P(ScriptCommandsTest, ConvertsValuesBothWays) {
  // Numbers lose their fraction toward zero (-3.99 gives -3, -0.5 gives 0); 1e20 and 0/0 fit no
  // 64-bit integer and give the smallest one. An array ends at its first nil, so
  // {1,2,{3,'x'},nil,4} has three elements, but a false inside keeps its place as a nil. In a
  // table err wins over ok, and an ok that is not a string counts for nothing, which leaves an
  // empty array. CR and LF in an error become spaces, since the reply is a single line. A reply
  // holding a zero byte needs its length given: 4 + 3 + 2 is 9.
  RunCases({
      {{"EVAL", "return 1", "0"}, ":1\r\n"},
      {{"EVAL", "return 3.99", "0"}, ":3\r\n"},
      {{"EVAL", "return -3.99", "0"}, ":-3\r\n"},
      {{"EVAL", "return -0.5", "0"}, ":0\r\n"},
      {{"EVAL", "return 1e20", "0"}, ":-9223372036854775808\r\n"},
      {{"EVAL", "return 0/0", "0"}, ":-9223372036854775808\r\n"},
      {{"EVAL", "return 'x'", "0"}, "$1\r\nx\r\n"},
      {{"EVAL", "return 'a\\0b'", "0"}, std::string("$3\r\na\0b\r\n", 9)},
      {{"EVAL", "return true", "0"}, ":1\r\n"},
      {{"EVAL", "return false", "0"}, "$-1\r\n"},
      {{"EVAL", "return nil", "0"}, "$-1\r\n"},
      {{"EVAL", "return {1,2,{3,'x'},nil,4}", "0"},
       "*3\r\n:1\r\n:2\r\n*2\r\n:3\r\n$1\r\nx\r\n"},
      {{"EVAL", "return {1,true,false,'a'}", "0"},
       "*4\r\n:1\r\n:1\r\n$-1\r\n$1\r\na\r\n"},
      {{"EVAL", "return {'a',nil,'b'}", "0"}, "*1\r\n$1\r\na\r\n"},
      {{"EVAL", "return {[1]='a',[3]='c'}", "0"}, "*1\r\n$1\r\na\r\n"},
      {{"EVAL", "return {a=1}", "0"}, "*0\r\n"},
      {{"EVAL", "return {ok='fine'}", "0"}, "+fine\r\n"},
      {{"EVAL", "return {err='bad thing'}", "0"}, "-bad thing\r\n"},
      {{"EVAL", "return {err='x\\r\\ny'}", "0"}, "-x  y\r\n"},
      {{"EVAL", "return {ok='a', err='b'}", "0"}, "-b\r\n"},
      {{"EVAL", "return {ok=5}", "0"}, "*0\r\n"},
      {{"EVAL", "return {1,{ok='x'},{err='y'}}", "0"},
       "*3\r\n:1\r\n+x\r\n-y\r\n"},
      {{"EVAL", "return redis.error_reply('my error')", "0"}, "-my error\r\n"},
      {{"EVAL", "return redis.error_reply('-MY error')", "0"}, "-MY error\r\n"},
      {{"EVAL", "return redis.error_reply('')", "0"}, "-ERR \r\n"},
      {{"EVAL", "return redis.error_reply()", "0"},
       "-ERR wrong number or type of arguments\r\n"},
      {{"EVAL", "return redis.status_reply('STATUS')", "0"}, "+STATUS\r\n"},
      {{"EVAL", "return {double=1.5}", "0"}, "$3\r\n1.5\r\n"},
      {{"EVAL", "return {map={a=1}}", "0"}, "*2\r\n$1\r\na\r\n:1\r\n"},
      {{"EVAL", "return {set={a=true}}", "0"}, "*1\r\n$1\r\na\r\n"},
      {{"EVAL", "return {big_number='123'}", "0"}, "$3\r\n123\r\n"},
      {{"EVAL", "return redis.sha1hex('')", "0"},
       "$40\r\nda39a3ee5e6b4b0d3255bfef95601890afd80709\r\n"},
      {{"EVAL", "return redis.sha1hex('abc')", "0"},
       "$40\r\na9993e364706816aba3e25717850c26c9cd0d89d\r\n"},
      {{"EVAL", "return #KEYS..'/'..#ARGV", "2", "a", "b", "c"},
       "$3\r\n2/1\r\n"},
      {{"EVAL", "return {KEYS[1],ARGV[1]}", "1", "a", "b"},
       "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
      // Commands' replies inside the script.
      {{"EVAL", "return redis.call('set',KEYS[1],ARGV[1])", "1", "k", "v"},
       "+OK\r\n"},
      {{"EVAL", "return redis.call('get',KEYS[1])", "1", "k"}, "$1\r\nv\r\n"},
      {{"EVAL", "return redis.call('get',KEYS[1])", "1", "none"}, "$-1\r\n"},
      {{"EVAL", "return type(redis.call('get',KEYS[1]))", "1", "none"},
       "$7\r\nboolean\r\n"},
      {{"EVAL", "return redis.call('type',KEYS[1])", "1", "k"}, "+string\r\n"},
      {{"EVAL", "return redis.call('mget',KEYS[1],KEYS[2])", "2", "k", "none"},
       "*2\r\n$1\r\nv\r\n$-1\r\n"},
      {{"EVAL", "return redis.call('ttl',KEYS[1])", "1", "k"}, ":-1\r\n"},
      {{"EVAL", "return redis.call('ping')", "0"}, "+PONG\r\n"},
      {{"EVAL", "return redis.call('echo','hi')", "0"}, "$2\r\nhi\r\n"},
      // Numbers are passed as %.17g writes them.
      {{"EVAL",
        "redis.call('set',KEYS[1],0.1) return redis.call('get',KEYS[1])", "1",
        "n"},
       "$19\r\n0.10000000000000001\r\n"},
      {{"EVAL",
        "redis.call('set',KEYS[1],1e20) return redis.call('get',KEYS[1])", "1",
        "n"},
       "$5\r\n1e+20\r\n"},
      {{"EVAL",
        "redis.call('set',KEYS[1],100000000000000) "
        "return redis.call('get',KEYS[1])",
        "1", "n"},
       "$15\r\n100000000000000\r\n"},
      {{"EVAL", "return cjson.encode({1,2})", "0"}, "$5\r\n[1,2]\r\n"},
      {{"EVAL", "return cjson.decode('[1,2]')[2]", "0"}, ":2\r\n"},
      {{"EVAL", "return string.format('%d-%s',5,'z')", "0"}, "$3\r\n5-z\r\n"},
      {{"EVAL", "return table.concat({1,2,3},',')", "0"}, "$5\r\n1,2,3\r\n"},
      {{"EVAL", "return getmetatable('').__index == string", "0"}, ":1\r\n"},
      {{"EVAL", "local t = {} for i=1,3 do t[i]=i end return t", "0"},
       "*3\r\n:1\r\n:2\r\n:3\r\n"},
  });
}

// The client's protocol 3 and redis.setresp(3).
TEST_P(ScriptCommandsTest, SpeaksProtocolThree) {
  // ASSERT, because the cases below mean nothing if the connection is still on protocol 2. Only
  // the start is compared: a map of seven pairs.
  ASSERT_EQ(Run({"HELLO", "3"}).substr(0, 2), "%7");
  // Two protocols are at work. The client's decides how a value is written: nil and false become
  // "_", and the double, map, set and big_number tables keep their own types instead of turning
  // into strings and flat arrays. The script's own decides how it reads a reply: a missing key is
  // false (type boolean) even for this client, and becomes nil only after redis.setresp(3). The
  // length of the verbatim string counts its format: "txt:" and "hi" make 6.
  RunCases({
      {{"EVAL", "return false", "0"}, "_\r\n"},
      {{"EVAL", "return nil", "0"}, "_\r\n"},
      {{"EVAL", "return true", "0"}, ":1\r\n"},
      {{"EVAL", "return {1,false,'x'}", "0"}, "*3\r\n:1\r\n_\r\n$1\r\nx\r\n"},
      {{"EVAL", "return {double=1.5}", "0"}, ",1.5\r\n"},
      {{"EVAL", "return {map={a=1}}", "0"}, "%1\r\n$1\r\na\r\n:1\r\n"},
      {{"EVAL", "return {set={a=true}}", "0"}, "~1\r\n$1\r\na\r\n"},
      {{"EVAL", "return {big_number='123'}", "0"}, "(123\r\n"},
      {{"EVAL", "return {verbatim_string={format='txt',string='hi'}}", "0"},
       "=6\r\ntxt:hi\r\n"},
      {{"EVAL", "return redis.call('get',KEYS[1])", "1", "none"}, "_\r\n"},
      {{"EVAL", "local r = redis.call('get',KEYS[1]) return type(r)", "1",
        "none"},
       "$7\r\nboolean\r\n"},
      {{"EVAL",
        "redis.setresp(3) local r = redis.call('get',KEYS[1]) "
        "return type(r)",
        "1", "none"},
       "$3\r\nnil\r\n"},
      {{"EVAL", "redis.setresp(3) return redis.call('get',KEYS[1])", "1",
        "none"},
       "_\r\n"},
  });
  // Back to protocol 2, where the same seven pairs come as a flat array of fourteen elements.
  ASSERT_EQ(Run({"HELLO", "2"}).substr(0, 3), "*14");
  // The other half of the split: the script reads protocol 3, yet the client gets its nil as
  // protocol 2 writes it.
  RunCases({
      {{"EVAL", "redis.setresp(3) return redis.call('get',KEYS[1])", "1",
        "none"},
       "$-1\r\n"},
  });
}

// An error that ends a script gets a tail with the script's SHA-1 and the line it was raised on;
// one that redis.pcall returns has no tail. The sha is taken over the script's text, so changing a
// script here by even one space calls for a new sha in its reply.
TEST_P(ScriptCommandsTest, AnswersErrorsAsTheCommonServersDo) {
  // A value that is no integer, so that incr on k fails inside the scripts below.
  ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
  RunCases({
      {{"EVAL", "return redis.call('incr',KEYS[1])", "1", "k"},
       "-ERR value is not an integer or out of range script: "
       "6f5ade10a69975e903c6d07b10ea44c6382381a5, on @user_script:1.\r\n"},
      {{"EVAL", "return redis.pcall('incr',KEYS[1])", "1", "k"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"EVAL",
        "local r = redis.pcall('incr',KEYS[1]); return "
        "type(r)..':'..tostring(r.err)",
        "1", "k"},
       "$49\r\ntable:ERR value is not an integer or out of range\r\n"},
      {{"EVAL", "return redis.call('nosuch')", "0"},
       "-ERR Unknown Redis command called from script script: "
       "206396248e12c6e742fd7296250433c8d7343b74, on @user_script:1.\r\n"},
      {{"EVAL", "return redis.pcall('nosuch')", "0"},
       "-ERR Unknown Redis command called from script\r\n"},
      {{"EVAL", "local a = 1\n\nreturn redis.call('nosuch')", "0"},
       "-ERR Unknown Redis command called from script script: "
       "04e25a7420381d2432213939cdc5e2cc837a9f79, on @user_script:3.\r\n"},
      {{"EVAL", "return redis.call('get')", "0"},
       "-ERR Wrong number of args calling Redis command from script script: "
       "f187dee77f607f7cff00bbabc9df38507582c78d, on @user_script:1.\r\n"},
      {{"EVAL", "return redis.call()", "0"},
       "-ERR Please specify at least one argument for this redis lib call "
       "script: 0a907e1429221a4d85516cab7fd219a82a9439d8, on "
       "@user_script:1.\r\n"},
      {{"EVAL", "return redis.call('set','a',{})", "0"},
       "-ERR Lua redis lib command arguments must be strings or integers "
       "script: f852c2a3a94e72447f50c0bcf1c270021162ffaf, on "
       "@user_script:1.\r\n"},
      {{"EVAL",
        "local ok, e = pcall(function() redis.call('nosuch') end); return e",
        "0"},
       "$44\r\nERR Unknown Redis command called from script\r\n"},
      {{"EVAL", "error('boom')", "0"},
       "-ERR user_script:1: boom script: "
       "82903a0434f1503e152f89c03c9acd881a0e8150, on @user_script:1.\r\n"},
      {{"EVAL", "error('boom',0)", "0"},
       "-ERR boom script: 8ed6bdaa91a78433c7127e0a0f1b142e932907c7, on "
       "@user_script:1.\r\n"},
      {{"EVAL", "error({err='boom'})", "0"},
       "-boom script: b4008f1a5b8fc868d0c8eace17f627e4976c6595, on "
       "@user_script:1.\r\n"},
      {{"EVAL", "local a = 1\nlocal b = 2\nerror('at three')", "0"},
       "-ERR user_script:3: at three script: "
       "d0604f05e0e417222776c7c02380bb71bc358450, on @user_script:3.\r\n"},
      {{"EVAL", "return redis.log(99,'hello')", "0"},
       "-ERR Invalid debug level. script: "
       "825309a3f804f4a3c6a0b5d622ddd6a3bc09a21f, on @user_script:1.\r\n"},
      {{"EVAL", "return redis.log(1)", "0"},
       "-ERR redis.log() requires two arguments or more. script: "
       "f5438245431406aa19fc387d93c6d03a0d5bcb0f, on @user_script:1.\r\n"},
      {{"EVAL", "return redis.log(redis.LOG_WARNING,'hello')", "0"}, "$-1\r\n"},
      {{"EVAL", "return redis.setresp(4)", "0"},
       "-ERR RESP version must be 2 or 3. script: "
       "921c0a48021d97dfd5884aeea41875972c7804d9, on @user_script:1.\r\n"},
      {{"EVAL", "return +", "0"},
       "-ERR Error compiling script (new function): user_script:1: "
       "unexpected symbol near '+'\r\n"},
      {{"EVAL", "return 1", "-1"}, "-ERR Number of keys can't be negative\r\n"},
      {{"EVAL", "return 1", "2", "a"},
       "-ERR Number of keys can't be greater than number of args\r\n"},
      {{"EVAL", "return 1", "x"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"EVAL", "return 1"},
       "-ERR wrong number of arguments for 'eval' command\r\n"},
      {{"EVALSHA", "0000000000000000000000000000000000000000", "0"},
       "-NOSCRIPT No matching script. Please use EVAL.\r\n"},
      {{"EVALSHA", "abc", "0"},
       "-NOSCRIPT No matching script. Please use EVAL.\r\n"},
      {{"EVALSHA_RO", "0000000000000000000000000000000000000000", "0"},
       "-NOSCRIPT No matching script. Please use EVAL.\r\n"},
      {{"EVAL_RO", "return redis.call('set',KEYS[1],'b')", "1", "k"},
       "-ERR Write commands are not allowed from read-only scripts. script: "
       "91dc92c70e55c0375a7afb9a7e8963b89bb7a930, on @user_script:1.\r\n"},
      {{"EVAL_RO", "return redis.call('get',KEYS[1])", "1", "k"},
       "$1\r\nv\r\n"},
      {{"EVAL", "return redis.call('eval','return 1','0')", "0"},
       "-ERR This Redis command is not allowed from script script: "
       "1e5046f3a9119d3dc9cf5824428b6d9fedd305d2, on @user_script:1.\r\n"},
  });
}

// redis.log keeps notice and warning lines, each one line (control bytes
// become spaces) of at most 1 KiB.
TEST_P(ScriptCommandsTest, LogsNoticesAndWarningsAsOneLineEach) {
  // The log may already hold lines, so the ones this script adds are found by their distance from
  // this count.
  const size_t before = Services().log.lines().size();
  // Four calls, of which three are kept: the debug line is dropped. The doubled backslashes leave
  // the escapes to Lua, so the message itself holds a CR and an LF. With no return statement the
  // script answers nil.
  EXPECT_EQ(Run({"EVAL",
                 "redis.log(redis.LOG_DEBUG, 'quiet') "
                 "redis.log(redis.LOG_NOTICE, 'a', 2) "
                 "redis.log(redis.LOG_WARNING, 'x\\r\\nforged') "
                 "redis.log(redis.LOG_WARNING, string.rep('y', 5000))",
                 "0"}),
            "$-1\r\n");
  const std::vector<std::string> lines = Services().log.lines();
  // ASSERT, since the lines below index the three new entries and would read past the end if one
  // were missing.
  ASSERT_EQ(lines.size(), before + 3);
  // Several arguments are joined by a space, and the number 2 is written as text.
  EXPECT_EQ(lines[before], "script: a 2");
  // CR and LF each become a space, so text from a script cannot start a log line of its own.
  EXPECT_EQ(lines[before + 1], "script: x  forged");
  EXPECT_EQ(lines[before + 2].rfind("script: yyyy", 0), 0u);
  // The 8 is the length of "script: ", which is not counted in the 1024 bytes left of the message;
  // the 5000 bytes asked for must have been cut.
  EXPECT_LE(lines[before + 2].size(), 8u + 1024u);
}

// What the sandbox leaves out, and what a script may not change.
TEST_P(ScriptCommandsTest, KeepsScriptsInTheSandbox) {
  // Reading a global that is absent raises an error instead of giving nil, so each of these names
  // must fail by name. A library added to the sandbox on purpose has to leave this list.
  for (const char* name :
       {"os", "io", "loadfile", "dofile", "require", "print", "getfenv",
        "debug", "newproxy", "module", "package", "load", "loadstring"}) {
    // The name is part of the script, so each pass has a sha of its own. That is why the check
    // below compares only the reply's start, up to the sha.
    const std::string script = std::string("return ") + name;
    const std::string reply = Run({"EVAL", script, "0"});
    EXPECT_EQ(reply.find(std::string("-ERR user_script:1: Script attempted "
                                     "to access nonexistent global "
                                     "variable '") +
                         name + "' script: "),
              0u)
        << reply;
  }
  // Globals and the library tables are read-only. Plain assignment is refused with the position in
  // the message; rawset and setmetatable, which would otherwise get round a metatable's guard, are
  // refused too, with no position. The last two cases show that unpack and coroutine remain
  // available.
  RunCases({
      {{"EVAL", "x = 1", "0"},
       "-ERR user_script:1: Attempt to modify a readonly table script: "
       "34bce5f775de97f557a34088509c8bfe1ea17e52, on @user_script:1.\r\n"},
      {{"EVAL", "return y", "0"},
       "-ERR user_script:1: Script attempted to access nonexistent global "
       "variable 'y' script: e278681ed961e2fb52881313e5c90fdd93749940, on "
       "@user_script:1.\r\n"},
      {{"EVAL", "rawset(_G,'x',1) return 1", "0"},
       "-ERR Attempt to modify a readonly table script: "
       "370407d93b0e11a2c9fdd10662499a6b5ac61d6f, on @user_script:1.\r\n"},
      {{"EVAL", "setmetatable(_G,nil) return 1", "0"},
       "-ERR Attempt to modify a readonly table script: "
       "feb40ac2f0559f09a58e5a660d8d844c96d5a3c9, on @user_script:1.\r\n"},
      {{"EVAL", "string.foo = 1 return 1", "0"},
       "-ERR user_script:1: Attempt to modify a readonly table script: "
       "61574b4b91ec75f725f3a3a2d314d3dcd1c1b577, on @user_script:1.\r\n"},
      {{"EVAL", "return type(unpack)", "0"}, "$8\r\nfunction\r\n"},
      {{"EVAL", "return type(coroutine)", "0"}, "$5\r\ntable\r\n"},
  });
  // Nothing a script did stays for the next: the libraries are as they
  // were, and math.random starts again from one seed.
  EXPECT_EQ(Run({"EVAL", "return string.rep('ab', 2)", "0"}), "$4\r\nabab\r\n");
  // The number itself is not fixed here, only that a second run draws the same one. If the
  // generator kept its state between scripts, the second draw would go on from where the first
  // stopped.
  const std::string first = Run({"EVAL", "return math.random(1000000)", "0"});
  EXPECT_EQ(Run({"EVAL", "return math.random(1000000)", "0"}), first);
  // Seeding by hand must repeat as well: both runs set seed 7 and take the first number, so they
  // have to agree whichever runs first.
  EXPECT_EQ(Run({"EVAL", "math.randomseed(7) return math.random(10)", "0"}),
            Run({"EVAL", "math.randomseed(7) return math.random(10)", "0"}));
}

// Every key a script's commands touch must be one it declared; commands
// that reach the whole store or the connection are refused.
TEST_P(ScriptCommandsTest, RefusesKeysItDidNotDeclare) {
  // Written without the line end, because an error from redis.call goes on with the script's sha.
  // The pcall at the end of the test has no such tail, so there the line end is added and the
  // whole reply compared.
  const std::string undeclared =
      "-ERR Script attempted to access a key it did not declare: pass every "
      "key the script touches as one of its numkeys keys";
  // For commands that are refused whatever KEYS holds, because no list of keys could cover what
  // they reach.
  const std::string storeWide =
      "-ERR This command reaches keys a script cannot declare: a script "
      "reaches only the keys it declares";
  // For commands that act on the connection, a transaction or the script store; the refusal does
  // not depend on keys either.
  const std::string notAllowed =
      "-ERR This Redis command is not allowed from script";
  // Like Case, but start is only how the reply must begin, which spares the sha of each script.
  struct Refused {
    Words request;
    std::string start;
  };
  // Declaring some keys is not enough: mget and rename each name one declared key and one
  // undeclared, and are refused for the second. COPY declares both of its keys, yet with DB 1 its
  // target lies in another database, so it counts as store-wide.
  const Refused cases[] = {
      {{"EVAL", "return redis.call('get','other')", "1", "k"}, undeclared},
      {{"EVAL", "return redis.call('set','other','1')", "0"}, undeclared},
      {{"EVAL", "return redis.call('mget',KEYS[1],'other')", "1", "k"},
       undeclared},
      {{"EVAL", "return redis.call('rename',KEYS[1],'other')", "1", "k"},
       undeclared},
      {{"EVAL", "return redis.call('keys','*')", "0"}, storeWide},
      {{"EVAL", "return redis.call('dbsize')", "0"}, storeWide},
      {{"EVAL", "return redis.call('flushall')", "0"}, storeWide},
      {{"EVAL", "return redis.call('scan','0')", "0"}, storeWide},
      {{"EVAL", "return redis.call('copy',KEYS[1],KEYS[2],'DB','1')", "2", "k",
        "j"},
       storeWide},
      {{"EVAL", "return redis.call('multi')", "0"}, notAllowed},
      {{"EVAL", "return redis.call('select','1')", "0"}, notAllowed},
      {{"EVAL", "return redis.call('script','flush')", "0"}, notAllowed},
      {{"EVAL", "return redis.call('hello','3')", "0"}, notAllowed},
  };
  // The set, rename and flushall cases would each change or remove this value if they got through,
  // so it serves as the witness read back after the loop.
  ASSERT_EQ(Run({"SET", "other", "untouched"}), "+OK\r\n");
  // Takes the record of the SET out of the log, so that the check for an empty log covers the
  // refused scripts alone.
  TakeLog();
  for (const Refused& c : cases) {
    const std::string reply = Run(c.request);
    // find must give 0, that is, the reply begins with the expected text; finding it further in
    // would not do.
    EXPECT_EQ(reply.find(c.start), 0u) << Encoded(c.request) << ": " << reply;
  }
  // Neither the value nor the log may show a trace: each refusal has to come before the command
  // acts.
  EXPECT_EQ(Run({"GET", "other"}), "$9\r\nuntouched\r\n");
  EXPECT_TRUE(TakeLog().empty());
  // pcall hands the refusal to the script.
  EXPECT_EQ(Run({"EVAL", "return redis.pcall('get','other')", "0"}),
            undeclared + "\r\n");
}

// Follows a script through its life in the store: loaded, run by its sha, flushed, then unknown.
// The order of the cases matters, as each builds on what those before it left.
TEST_P(ScriptCommandsTest, KeepsScriptsByTheirSha) {
  // The SHA-1 of the text "return 'loaded'", in lower case as SCRIPT LOAD answers it. Changing
  // that script means changing this and the upper-case copy below.
  const std::string id = "b534286061d4b9e4026607613b95c06c06015ae8";
  // EVALSHA takes the sha in either case. EXISTS answers 1 or 0 for each sha in the order asked,
  // and one of the wrong length, such as ffff, is simply 0. The a9993e sha is that of the text
  // abc, not of the script run just before it, so it is unknown. After FLUSH the same id gives
  // NOSCRIPT, and flushing an empty store is still OK. KILL finds nothing to stop, as no script is
  // running when it is asked.
  RunCases({
      {{"SCRIPT", "LOAD", "return 'loaded'"}, "$40\r\n" + id + "\r\n"},
      {{"EVALSHA", id, "0"}, "$6\r\nloaded\r\n"},
      {{"EVALSHA", "B534286061D4B9E4026607613B95C06C06015AE8", "0"},
       "$6\r\nloaded\r\n"},
      {{"SCRIPT", "EXISTS", id, "ffff",
        "34b7e0b2c64daf8f9b62d8bc3a4958f55a8cca18"},
       "*3\r\n:1\r\n:0\r\n:0\r\n"},
      {{"EVAL", "return 'x'", "0"}, "$1\r\nx\r\n"},
      {{"SCRIPT", "EXISTS", "a9993e364706816aba3e25717850c26c9cd0d89d"},
       "*1\r\n:0\r\n"},
      {{"SCRIPT", "FLUSH"}, "+OK\r\n"},
      {{"EVALSHA", id, "0"},
       "-NOSCRIPT No matching script. Please use EVAL.\r\n"},
      {{"SCRIPT", "EXISTS", id}, "*1\r\n:0\r\n"},
      {{"SCRIPT", "FLUSH", "ASYNC"}, "+OK\r\n"},
      {{"SCRIPT", "FLUSH", "SYNC"}, "+OK\r\n"},
      {{"SCRIPT", "FLUSH", "X"},
       "-ERR SCRIPT FLUSH only support SYNC|ASYNC option\r\n"},
      {{"SCRIPT", "KILL"}, "-NOTBUSY No scripts in execution right now.\r\n"},
      {{"SCRIPT"}, "-ERR wrong number of arguments for 'script' command\r\n"},
      {{"SCRIPT", "LOAD"},
       "-ERR wrong number of arguments for 'script|load' command\r\n"},
      {{"SCRIPT", "EXISTS"},
       "-ERR wrong number of arguments for 'script|exists' command\r\n"},
      {{"SCRIPT", "LOAD", "return +"},
       "-ERR Error compiling script (new function): user_script:1: "
       "unexpected symbol near '+'\r\n"},
  });
  // A script that failed to compile is not kept.
  EXPECT_EQ(
      Run({"SCRIPT", "EXISTS", "4b8d4a3a2e3ab6ea5ba2b5fc6a9d1a6e4b3ce5b5"}),
      "*1\r\n:0\r\n");
}

// A script's writes reach the log as the writes they were, framed when two
// or more, so the replay needs no script; a failure keeps what it wrote.
TEST_P(ScriptCommandsTest, LogsTheWritesItMade) {
  const std::string begin(kFrameBeginRecord);
  const std::string end(kFrameEndRecord);
  // The third part of a step is what it must add to the log. One write stands alone; three writes
  // come as a begin record, one record holding all three commands, and an end record. Reads add
  // nothing. The commands set and del appear as the script spelled them, but incr is logged by its
  // result, SET n 1. KEYS[3] is a again, so the second step ends with a deleted, and the later
  // failing script is what makes it anew.
  RunSteps({
      {{"EVAL",
        "redis.call('set',KEYS[1],'1') return redis.call('get',KEYS[2])", "2",
        "a", "b"},
       "$-1\r\n",
       {Encoded({"set", "a", "1"})}},
      {{"EVAL",
        "redis.call('set',KEYS[1],'2') redis.call('incr',KEYS[2]) "
        "redis.call('del',KEYS[3]) return 1",
        "3", "a", "n", "a"},
       ":1\r\n",
       {begin,
        Encoded({"set", "a", "2"}) + Encoded({"SET", "n", "1"}) +
            Encoded({"del", "a"}),
        end}},
      // Failed before its first write: nothing.
      {{"EVAL", "error('before')", "1", "a"},
       "-ERR user_script:1: before script: "
       "b1cc5437c19d10ff90372d83a76d8a5210f2fe4a, on @user_script:1.\r\n"},
      {{"EVAL", "redis.call('get',KEYS[1]) return redis.call('ping')", "1",
        "a"},
       "+PONG\r\n"},
      // Failed after one: the write stays, as the common servers keep it.
      {{"EVAL", "redis.call('set',KEYS[1],'kept') error({err='ERR after'})",
        "1", "a"},
       "-ERR after script: 1ecb8558bbde5aa1c17bee6218ab616f00d4cae0, on "
       "@user_script:1.\r\n",
       {Encoded({"set", "a", "kept"})}},
  });
  // The store has to agree with the log: the write made before the error is not rolled back.
  EXPECT_EQ(Run({"GET", "a"}), "$4\r\nkept\r\n");
}

// Scripts are queued like other commands and run at EXEC, where their writes share the
// transaction's frame.
TEST_P(ScriptCommandsTest, RunsInsideATransaction) {
  const std::string begin(kFrameBeginRecord);
  const std::string end(kFrameEndRecord);
  EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
  EXPECT_EQ(
      Run({"EVAL", "return redis.call('set',KEYS[1],ARGV[1])", "1", "a", "1"}),
      "+QUEUED\r\n");
  EXPECT_EQ(
      Run({"EVAL",
           "redis.call('set',KEYS[1],'2') return redis.call('get',KEYS[1])",
           "1", "b"}),
      "+QUEUED\r\n");
  // One element for each queued script, in order: the status of the set, then the value the second
  // script read back from its own write.
  EXPECT_EQ(Run({"EXEC"}), "*2\r\n+OK\r\n$1\r\n2\r\n");
  // A single frame holds the writes of both scripts. Each script made just one, so on its own
  // neither would have been framed; here they are two writes that belong together.
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{
                begin, Encoded({"set", "a", "1"}) + Encoded({"set", "b", "2"}),
                end}));
}

// A script that asks for too much fails; the server and the next script
// go on.
TEST_P(ScriptCommandsTest, BoundsMemoryAndDepth) {
  // Compared as the start of the reply, since the sha that follows differs between the two
  // scripts.
  const std::string memory = "-ERR not enough memory script: ";
  // Asks for 1 GiB in one piece, so the limit must refuse a single large request.
  EXPECT_EQ(
      Run({"EVAL", "return string.rep('x', 1024*1024*1024)", "0"}).find(memory),
      0u);
  // Reaches the limit by many small steps instead. The loop has no end of its own, so only the
  // memory error stops it. Adding i makes each string different; Lua may share equal strings, and
  // then the loop would fill memory far more slowly.
  EXPECT_EQ(Run({"EVAL",
                 "local t = {} local i = 0 while true do i = i + 1 "
                 "t[i] = string.rep('x', 100000) .. i end",
                 "0"})
                .find(memory),
            0u);
  // The +1 after the call matters: without it this would be a tail call, which Lua runs without a
  // new stack level, and the script would never end.
  EXPECT_EQ(
      Run({"EVAL", "local function f(n) return f(n+1)+1 end return f(1)", "0"}),
      "-ERR user_script:1: stack overflow script: "
      "d2f9f93b96f501830d28382031d5a8cf56e23d5a, on @user_script:1.\r\n");
  // A table that holds itself has no bottom, so the conversion has to stop at some depth. Only the
  // start is checked, which leaves that depth open.
  EXPECT_EQ(Run({"EVAL", "local t = {} t[1] = t return t", "0"}).substr(0, 4),
            "*1\r\n");
  EXPECT_EQ(Run({"EVAL", "return 'still here'", "0"}), "$10\r\nstill here\r\n");
  // What the failed scripts had filled must have been given back; if it were still held, the
  // engine would be near its limit and the next script could fail for no fault of its own. The
  // engine asked is the one of this thread, on which the tests run their scripts.
  EXPECT_LT(brindled::ScriptEngine::ForThisThread().memoryUsed(),
            brindled::ScriptEngine::kMaxMemory / 4);
}

}  // namespace
}  // namespace commands_test
