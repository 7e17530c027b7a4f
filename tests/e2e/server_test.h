// Fixture for end-to-end cases: one real server per test on a port of its
// own, stopped by SIGTERM at the end with a check that it went down cleanly.
#ifndef BRINDLED_TESTS_E2E_SERVER_TEST_H_
#define BRINDLED_TESTS_E2E_SERVER_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/raw_client.h"
#include "tests/support/resp_request.h"
#include "tests/support/server_process.h"

namespace brindled::testing {

// Threading: the test's thread only. Ownership: owns the server and the
// clients it hands out; clients are closed before the server stops.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the server (fatal failure when it does not come up).
  void StartServer(ServerOptions options = {});

  // A new connected client (fatal failure when it cannot connect).
  RawClient& Connect();

  // Sends the request and checks that exactly `reply` comes back.
  ::testing::AssertionResult Replies(RawClient& client,
                                     std::string_view request,
                                     std::string_view reply);

  // Checks that the server closes the connection without sending anything.
  ::testing::AssertionResult ClosesSilently(RawClient& client,
                                            Duration timeout = kWait);

  ServerProcess& server() { return *server_; }

 private:
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::unique_ptr<RawClient>> clients_;
};

// Names the cases of a table after their `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(
      const ::testing::TestParamInfo<Case>& case_info) const {
    return case_info.param.name;
  }
};

// Requests used all over the suite.
inline const std::string kPing = EncodeRequest({"PING"});
inline constexpr std::string_view kPong = "+PONG\r\n";
inline constexpr std::string_view kOk = "+OK\r\n";
inline constexpr std::string_view kWrongFormat =
    "-ERR wrong commnad format.\r\n";
inline constexpr std::string_view kUnknownError = "-ERR unkown error.\r\n";

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_E2E_SERVER_TEST_H_
