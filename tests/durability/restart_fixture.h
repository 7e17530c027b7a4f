// Restarts of the real server: a client that reads back the whole state of
// all sixteen databases, and a fixture that stops, kills and starts the
// server again on the same backlog directory.
#ifndef BRINDLED_TESTS_DURABILITY_RESTART_FIXTURE_H_
#define BRINDLED_TESTS_DURABILITY_RESTART_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"

struct redisContext;

namespace durability_test {

// a followed by b. (Spares g++ 12 a false -Wrestrict on "text" + string.)
inline std::string Cat(std::string_view a, std::string_view b) {
  return std::string(a).append(b);
}

// What a client sees of one key: its value and its PTTL (-1: no expiry).
struct KeyState {
  std::string value;
  long long pttl = -1;
};
// Every key of every database, by database and key.
using State = std::map<std::pair<int, std::string>, KeyState>;

// A blocking hiredis connection on loopback with bounded waits.
// Threading: one thread at a time. Ownership: owns the connection.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(uint16_t port);
  // Sends every command at once, then reads every reply: "+OK", ":1",
  // "$value", "nil", "-ERR ..." or "*<count>"; "<no reply>" after a failure.
  std::vector<std::string> Pipeline(
      const std::vector<std::vector<std::string>>& commands);
  std::string Run(const std::vector<std::string>& words);
  // Reads every key of databases 0 to 15 with its value and PTTL; the
  // connection is in database 0 afterwards.
  State ReadState();

 private:
  redisContext* context_ = nullptr;
};

// Expects after to be before as a restart should bring it back: the same
// keys and values; a key without expiry still without one, one with an
// expiry with at most the time it had left.
void ExpectSameState(const State& before, const State& after);

class RestartTest : public ::testing::Test {
 protected:
  // Options every start uses unless a test changes them: restore on, no
  // sweeper.
  RestartTest();

  // Starts the server with options_ (again after a stop, in a new
  // directory that takes over the backlog directory of the last one).
  void StartServer();
  // "exit" on the console; the server must end with status code (1: it
  // could not save).
  void ExitServer(int code = 0);
  // SIGKILL, as a crash.
  void KillServer();
  // A client connected to the running server.
  std::unique_ptr<Client> Connect();
  // The file log, brindled.log.
  std::string FileLog() const;
  std::filesystem::path Backlog(const std::string& name) const;
  // Waits (bounded) until the console has printed text count times.
  bool WaitForConsole(const std::string& text, int count = 1);

  brindled::testing::ServerOptions options_;
  std::unique_ptr<brindled::testing::ServerProcess> server_;
};

}  // namespace durability_test

#endif  // BRINDLED_TESTS_DURABILITY_RESTART_FIXTURE_H_
