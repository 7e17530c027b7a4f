/*
 * Drives a real server process through its port, console and files, and compares what clients read
 * before and after a restart. Replies travel as strings with a type prefix: ReplyText builds them,
 * Pipeline collects them in command order, and ReadState strips the prefix to fill the State that
 * ExpectSameState checks. Each start makes a new ServerProcess that takes over the last backlog
 * directory, so ExitServer or KillServer has to come between two calls of StartServer.
 */
#include "tests/durability/restart_fixture.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <filesystem>
#include <system_error>

namespace durability_test {

using brindled::testing::ReadFile;
using brindled::testing::ServerProcess;

namespace {

// The prefix keeps types apart: integer 1 becomes ":1" and string 1 becomes "$1", so a stored
// "nil" reads "$nil" and differs from a missing key. Text is copied by length, which keeps
// embedded zero bytes.
std::string ReplyText(const redisReply* reply) {
  if (reply == nullptr) return "<no reply>";
  switch (reply->type) {
    case REDIS_REPLY_STATUS:
      return Cat("+", std::string(reply->str, reply->len));
    case REDIS_REPLY_ERROR:
      return Cat("-", std::string(reply->str, reply->len));
    case REDIS_REPLY_INTEGER:
      return Cat(":", std::to_string(reply->integer));
    case REDIS_REPLY_STRING:
      return Cat("$", std::string(reply->str, reply->len));
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_ARRAY:
      return Cat("*", std::to_string(reply->elements));
    default:
      return "<other reply>";
  }
}

}  // namespace

Client::~Client() {
  if (context_ != nullptr) redisFree(context_);
}

bool Client::Connect(uint16_t port) {
  const struct timeval wait = {10, 0};
  context_ = redisConnectWithTimeout("127.0.0.1", port, wait);
  // After a failed connect hiredis may still return a context with err set; it stays in context_
  // for the destructor to free.
  if (context_ == nullptr || context_->err != 0) return false;
  // The timeout above covers connecting alone; this one bounds each later read and write.
  return redisSetTimeout(context_, wait) == REDIS_OK;
}

std::vector<std::string> Client::Pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::string> replies;
  for (const auto& words : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    // This only fills the output buffer; the first redisGetReply sends it. hiredis copies the
    // words here, so argv and lengths may go after the call.
    redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                           lengths.data());
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(context_, &reply) != REDIS_OK) {
      // Keeps one entry per command, which lets Run call front() and ReadState pair replies by
      // index. If the third of five commands fails, the first two replies stay and three "<no
      // reply>" follow.
      replies.resize(commands.size(), "<no reply>");
      break;
    }
    replies.push_back(ReplyText(static_cast<redisReply*>(reply)));
    freeReplyObject(reply);
  }
  return replies;
}

std::string Client::Run(const std::vector<std::string>& words) {
  return Pipeline({words}).front();
}

State Client::ReadState() {
  State state;
  for (int db = 0; db < 16; ++db) {
    EXPECT_EQ(Run({"SELECT", std::to_string(db)}), "+OK");
    // KEYS takes a database number, not a pattern.
    auto* keys =
        static_cast<redisReply*>(redisCommand(context_, "KEYS %d", db));
    EXPECT_NE(keys, nullptr);
    if (keys == nullptr) return state;
    std::vector<std::string> names;
    for (size_t i = 0; i < keys->elements; ++i) {
      names.emplace_back(keys->element[i]->str, keys->element[i]->len);
    }
    freeReplyObject(keys);
    constexpr size_t kBatch = 2000;
    for (size_t at = 0; at < names.size(); at += kBatch) {
      std::vector<std::vector<std::string>> reads;
      for (size_t i = at; i < names.size() && i < at + kBatch; ++i) {
        reads.push_back({"GET", names[i]});
        reads.push_back({"PTTL", names[i]});
      }
      const std::vector<std::string> replies = Pipeline(reads);
      // GET answers at i and PTTL at i + 1, so i / 2 is the key's place in the batch: with at =
      // 2000, i = 6 belongs to names[2003].
      for (size_t i = 0; i + 1 < replies.size(); i += 2) {
        const std::string& name = names[at + i / 2];
        // Expired between KEYS and the read: not part of the state.
        if (replies[i] == "nil") continue;
        KeyState key;
        key.value = replies[i].substr(1);
        key.pttl = std::stoll(replies[i + 1].substr(1));
        // In its last millisecond (0 left), or expired between the GET and
        // the PTTL (-2): gone a moment later, so not part of the state.
        if (key.pttl == 0 || key.pttl == -2) continue;
        state[{db, name}] = key;
      }
    }
  }
  EXPECT_EQ(Run({"SELECT", "0"}), "+OK");
  return state;
}

void ExpectSameState(const State& before, const State& after) {
  // The loop below walks before alone, so this is what catches extra keys in after.
  EXPECT_EQ(after.size(), before.size());
  size_t reported = 0;
  for (const auto& [name, key] : before) {
    auto found = after.find(name);
    bool same = found != after.end() && found->second.value == key.value;
    if (same && key.pttl < 0) same = found->second.pttl == key.pttl;
    if (same && key.pttl >= 0) {
      // Time runs on during a restart: 5000 before accepts 4200 after, but not 5001 or -1. A key
      // that expires between the two reads counts as missing.
      same = found->second.pttl >= 0 && found->second.pttl <= key.pttl;
    }
    // The counter moves on mismatches alone, and only the first ten are printed.
    if (!same && ++reported <= 10) {
      ADD_FAILURE() << "db " << name.first << " key " << name.second
                    << ": before " << key.value.substr(0, 40) << " pttl "
                    << key.pttl << ", after "
                    << (found == after.end()
                            ? std::string("missing")
                            : found->second.value.substr(0, 40) + " pttl " +
                                  std::to_string(found->second.pttl));
    }
  }
}

RestartTest::RestartTest() { options_.Set("AutoLoadDB", "1"); }

void RestartTest::StartServer() {
  auto next = std::make_unique<ServerProcess>(options_);
  if (server_) {
    ASSERT_FALSE(server_->process().running());
    std::error_code error;
    // Needs both directories, so next is built while the old server_ still exists, and the old
    // process must have ended. The error_code overload turns a failure into a test failure instead
    // of an exception.
    std::filesystem::rename(server_->dir() / "backlog", next->dir() / "backlog",
                            error);
    ASSERT_FALSE(error) << error.message();
  }
  // From here FileLog, Backlog and WaitForConsole refer to the new process; read the last run's
  // output before restarting.
  server_ = std::move(next);
  ASSERT_TRUE(server_->Start()) << server_->error();
}

void RestartTest::ExitServer(int code) {
  ASSERT_TRUE(server_->Console("exit"));
  const std::optional<int> exited =
      server_->WaitExitCode(brindled::testing::Duration(60000));
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(*exited, code);
  EXPECT_FALSE(server_->SanitizerReported()) << server_->Stderr();
}

void RestartTest::KillServer() {
  server_->process().Kill();
  EXPECT_FALSE(server_->SanitizerReported()) << server_->Stderr();
}

std::unique_ptr<Client> RestartTest::Connect() {
  auto client = std::make_unique<Client>();
  // ASSERT macros need a void function, so a failed connect marks the test but still returns the
  // client.
  EXPECT_TRUE(client->Connect(server_->port()));
  return client;
}

std::string RestartTest::FileLog() const {
  return ReadFile(server_->dir() / "brindled.log");
}

std::filesystem::path RestartTest::Backlog(const std::string& name) const {
  return server_->dir() / "backlog" / name;
}

bool RestartTest::WaitForConsole(const std::string& text, int count) {
  return server_->WaitForStdoutWhere(
      [&](const std::string& out) {
        int seen = 0;
        // The search resumes behind each match, so "aa" is seen twice in "aaaa". text must not be
        // empty, or the position would never advance.
        for (size_t at = out.find(text); at != std::string::npos;
             at = out.find(text, at + text.size())) {
          ++seen;
        }
        return seen >= count;
      },
      brindled::testing::Duration(60000));
}

}  // namespace durability_test
