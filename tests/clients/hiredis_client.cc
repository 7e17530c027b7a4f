// Drives brindled with libhiredis, the way a C program would use it, and
// prints what it checked: one "ok:" line per check, or "FAIL:" and exit 1.
//   brindled_hiredis_client --port P [--password PW] [--db N] [--name NAME]
// Halfway it prints READY-FOR-RESTART and waits for a line on standard input
// while the test restarts the server. hiredis does not reconnect by itself:
// the first command after the restart fails, and the program then calls
// redisReconnect and authenticates, selects and names the connection again,
// as its users must.
#include <hiredis/hiredis.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hiredis_reply.h"

namespace {

using brindled::testing::ReplyPtr;

struct Args {
  int port = 0;
  std::string password;
  int db = 0;
  std::string name;
};

[[noreturn]] void Fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// One hiredis connection that authenticates and selects as the arguments
// say. Threading: one thread. Ownership: owns the context; *args must
// outlive the client.
class Client {
 public:
  explicit Client(const Args& args) : args_(args) {
    timeval timeout{10, 0};
    context_ = redisConnectWithTimeout("127.0.0.1", args.port, timeout);
    if (context_ == nullptr || context_->err != 0) {
      Fail("cannot connect: " + Error());
    }
    redisSetTimeout(context_, timeout);
    Handshake();
  }
  ~Client() { redisFree(context_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reply described, or "<no reply>" with the context's error.
  std::string Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
        context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    return brindled::testing::DescribeReply(reply.get());
  }

  void Check(const std::vector<std::string>& args, const std::string& want) {
    std::string what;
    for (const std::string& arg : args) what += (what.empty() ? "" : " ") + arg;
    std::string got = Run(args);
    if (got != want) Fail(what + ": got " + got + ", want " + want);
    Say("ok: " + what + " -> " + got);
  }

  void CheckInteger(const std::vector<std::string>& args, long long lo,
                    long long hi) {
    std::string got = Run(args);
    long long n = got.rfind("integer:", 0) == 0
                      ? std::strtoll(got.c_str() + 8, nullptr, 10)
                      : lo - 1;
    if (n < lo || n > hi) {
      Fail(args[0] + ": got " + got + ", want an integer in [" +
           std::to_string(lo) + ", " + std::to_string(hi) + "]");
    }
    Say("ok: " + args[0] + " " + args[1] + " -> " + got);
  }

  void Pipeline(int count) {
    for (int i = 0; i < count; ++i) {
      std::string key = "pipe:" + std::to_string(i % (count / 2));
      int appended =
          i < count / 2
              ? redisAppendCommand(context_, "SET %s v%d", key.c_str(), i)
              : redisAppendCommand(context_, "GET %s", key.c_str());
      if (appended != REDIS_OK) Fail("cannot append command " + key);
    }
    for (int i = 0; i < count; ++i) {
      void* raw = nullptr;
      if (redisGetReply(context_, &raw) != REDIS_OK) {
        Fail("pipeline reply " + std::to_string(i) + ": " + Error());
      }
      ReplyPtr reply(static_cast<redisReply*>(raw));
      std::string want = i < count / 2
                             ? "status:OK"
                             : "string:v" + std::to_string(i - count / 2);
      if (brindled::testing::DescribeReply(reply.get()) != want) {
        Fail("pipeline reply " + std::to_string(i) + ": got " +
             brindled::testing::DescribeReply(reply.get()) + ", want " + want);
      }
    }
    Say("ok: pipeline of " + std::to_string(count) + ": replies in order");
  }

  // redisReconnect until the server takes the connection (bounded), then
  // AUTH, SELECT and CLIENT SETNAME again: hiredis keeps none of them.
  void Reconnect() {
    for (int attempt = 0; redisReconnect(context_) != REDIS_OK; ++attempt) {
      if (attempt == 100) Fail("redisReconnect: " + Error());
      usleep(100 * 1000);
    }
    timeval timeout{10, 0};
    redisSetTimeout(context_, timeout);
    Handshake();
  }

  std::string Error() const {
    return context_ == nullptr
               ? "no context"
               : std::to_string(context_->err) + " " + context_->errstr;
  }

 private:
  void Handshake() {
    if (!args_.password.empty()) Check({"AUTH", args_.password}, "status:OK");
    if (args_.db != 0) Check({"SELECT", std::to_string(args_.db)}, "status:OK");
    if (!args_.name.empty()) {
      Check({"CLIENT", "SETNAME", args_.name}, "status:OK");
      Check({"CLIENT", "GETNAME"}, "string:" + args_.name);
    }
  }

  const Args& args_;
  redisContext* context_ = nullptr;
};

void WaitForRestart() {
  Say("READY-FOR-RESTART");
  pollfd in{STDIN_FILENO, POLLIN, 0};
  char line[64];
  if (poll(&in, 1, 60 * 1000) != 1 ||
      read(STDIN_FILENO, line, sizeof line) <= 0) {
    Fail("no word of the restart");
  }
}

Args Parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--port") {
      args.port = std::atoi(argv[i + 1]);
    } else if (key == "--password") {
      args.password = argv[i + 1];
    } else if (key == "--db") {
      args.db = std::atoi(argv[i + 1]);
    } else if (key == "--name") {
      args.name = argv[i + 1];
    } else {
      Fail("unknown argument " + key);
    }
  }
  if (args.port == 0) Fail("--port is needed");
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  Say("hiredis " + std::to_string(HIREDIS_MAJOR) + "." +
      std::to_string(HIREDIS_MINOR) + "." + std::to_string(HIREDIS_PATCH));
  Client client(args);
  client.Check({"PING"}, "status:PONG");
  client.Check({"SET", "greeting", "hello", "EX", "100"}, "status:OK");
  client.Check({"GET", "greeting"}, "string:hello");
  client.CheckInteger({"TTL", "greeting"}, 1, 100);
  client.Check({"EXISTS", "greeting"}, "integer:1");
  client.Check({"DEL", "greeting"}, "integer:1");
  client.Check({"EXISTS", "greeting"}, "integer:0");
  client.Check({"GET", "greeting"}, "nil");
  client.Check({"LOCK", "job", "me", "PX", "10000"}, "status:OK");
  client.Check({"LOCK", "job", "you"}, "nil");
  client.Check({"RENEWPX", "job", "60000", "me"}, "integer:1");
  client.CheckInteger({"PTTL", "job"}, 10001, 60000);
  client.Check({"UNLOCK", "job", "you"}, "integer:0");
  client.Check({"UNLOCK", "job", "me"}, "integer:1");
  client.Check({"EXISTS", "job"}, "integer:0");
  client.Pipeline(1000);

  WaitForRestart();
  std::string first = client.Run({"PING"});
  if (first == "status:PONG")
    Fail("PING after restart: the old connection lived on");
  Say("ok: PING after restart -> " + first + " (" + client.Error() + ")");
  client.Reconnect();
  client.Check({"SET", "restarted", "hiredis"}, "status:OK");
  client.Check({"GET", "restarted"}, "string:hiredis");
  Say("done");
  return 0;
}
