/*
 * Gives a test its own server process and raw connections to it, and takes both down afterwards.
 * StartServer has to succeed before Connect, which asks the server for its port. The two reply
 * checks return an AssertionResult, so the caller picks EXPECT or ASSERT and a failure shows the
 * bytes that came.
 */
#include "tests/e2e/server_test.h"

namespace brindled::testing {

void ServerTest::TearDown() {
  for (auto& client : clients_) client->Close();
  clients_.clear();
  if (!server_ || !server_->process().running()) return;
  // Every case ends with the orderly stop, so a crash, a sanitizer report
  // or a hang on the way down shows up in the case that caused it.
  EXPECT_TRUE(server_->Stop()) << "no clean exit on SIGTERM";
  // Asked after Stop, since some sanitizer reports, such as leaks, are written only at exit.
  EXPECT_FALSE(server_->SanitizerReported());
}

void ServerTest::StartServer(ServerOptions options) {
  server_ = std::make_unique<ServerProcess>(std::move(options));
  ASSERT_TRUE(server_->Start()) << server_->error();
}

RawClient& ServerTest::Connect() {
  // Held by pointer, so references handed out earlier stay valid when the vector grows.
  clients_.push_back(std::make_unique<RawClient>());
  RawClient& client = *clients_.back();
  // ASSERT needs a void function, so a failed connect is recorded here and the client is returned
  // all the same.
  EXPECT_TRUE(client.Connect(server_->port())) << "cannot connect";
  return client;
}

::testing::AssertionResult ServerTest::Replies(RawClient& client,
                                               std::string_view request,
                                               std::string_view reply) {
  std::string got = client.Exchange(request, reply);
  if (got == reply) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "request \"" << Printable(request, 300) << "\": expected \""
         << Printable(reply) << "\", got \"" << Printable(got) << "\""
         << (client.peer_closed() ? " and the connection closed" : "");
}

::testing::AssertionResult ServerTest::ClosesSilently(RawClient& client,
                                                      Duration timeout) {
  std::string got;
  bool closed = client.WaitClosed(&got, timeout);
  // A close that follows even one byte fails, as does silence on an open connection.
  if (closed && got.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << (closed ? "closed" : "still open") << " after receiving \""
         << Printable(got) << "\"";
}

}  // namespace brindled::testing
