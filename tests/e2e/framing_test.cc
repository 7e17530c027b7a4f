// How the server cuts requests out of the byte stream: pipelining, requests
// split anywhere, malformed input that sticks, QUIT, and the size limit that
// holds for every connection.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

// Lets a piece leave as its own segment before the next one is sent, so the
// server meets the cut (the tests hold either way; this makes the cut real).
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

const std::string kSelect15 = EncodeRequest({"SELECT", "15"});
const std::string kSelect16 = EncodeRequest({"SELECT", "16"});

TEST_F(ServerTest, PipelinedRequestsReplyInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  std::string batch =
      kPing + kSelect16 + EncodeRequest({"FROB", "k"}) + kSelect15 + kPing;
  EXPECT_TRUE(Replies(client, batch,
                      "+PONG\r\n"
                      "-ERR DB index is out of range.\r\n"
                      "-ERR command not support.\r\n"
                      "+OK\r\n"
                      "+PONG\r\n"));
}

TEST_F(ServerTest, ManyPipelinedPingsInOneSend) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  std::string batch, expected;
  for (int i = 0; i < 1000; ++i) {
    batch += kPing;
    expected += kPong;
  }
  EXPECT_TRUE(Replies(client, batch, expected));
}

TEST_F(ServerTest, CompleteRequestWaitsForTheSplitOneBehindIt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  std::string tail_request = kSelect15;
  size_t half = tail_request.size() / 2;
  ASSERT_TRUE(client.Send(kPing + tail_request.substr(0, half)));
  // Held back while the buffered data ends inside a request.
  EXPECT_EQ(Printable(client.ReadFor(std::chrono::milliseconds(300))), "");
  EXPECT_TRUE(Replies(client, tail_request.substr(half), "+PONG\r\n+OK\r\n"));
}

TEST_F(ServerTest, RequestSplitAtEveryCutPointRunsOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  // Cuts fall inside the count line, between CR and LF, inside length lines,
  // inside payloads and before the closing bytes.
  const std::string request = EncodeRequest({"SELECT", "15"});
  for (size_t cut = 1; cut < request.size(); ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    ASSERT_TRUE(client.Send(request.substr(0, cut)));
    Pause();
    ASSERT_TRUE(
        Replies(client, request.substr(cut) + kPing, "+OK\r\n+PONG\r\n"));
  }
}

TEST_F(ServerTest, RequestSentByteByByte) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  const std::string request = EncodeRequest({"FROB", "key", "value"});
  for (size_t i = 0; i + 1 < request.size(); ++i) {
    ASSERT_TRUE(client.Send(request.substr(i, 1)));
    Pause();
  }
  EXPECT_TRUE(Replies(client, request.substr(request.size() - 1),
                      "-ERR command not support.\r\n"));
}

TEST_F(ServerTest, LargeRequestInManyPieces) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  const std::string request =
      EncodeRequest({"FROB", std::string(4 << 20, 'v')});
  for (size_t at = 0; at < request.size(); at += 65536) {
    ASSERT_TRUE(client.Send(request.substr(at, 65536)));
  }
  EXPECT_TRUE(Replies(client, kPing, "-ERR command not support.\r\n+PONG\r\n"));
}

// Malformed input stays at the front of the buffer: the first packet and
// every later one get the same reply, and nothing behind it runs.
struct MalformedCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

const MalformedCase kMalformedCases[] = {
    {"InlineCommand", "PING\r\n"},
    {"EmptyArray", "*0\r\n"},
    {"NegativeArrayCount", "*-1\r\n"},
    {"EmptyCountLine", "*\r\n"},
    {"IntegerElement", "*1\r\n:1\r\n"},
    {"SimpleStringElement", "*1\r\n+PING\r\n"},
    {"ErrorElement", "*1\r\n-PING\r\n"},
    {"NestedArrayElement", "*1\r\n*1\r\n$4\r\nPING\r\n"},
    {"BulkThenIntegerElement", "*2\r\n$4\r\nPING\r\n:5\r\n"},
    {"UnknownElementMarker", "*1\r\n#4\r\nPING\r\n"},
    {"BulkLengthOfNineDigits", "*1\r\n$000000004\r\nPING\r\n"},
    {"CountOfNineDigits", "*000000001\r\n$4\r\nPING\r\n"},
    {"LetterInBulkLength", "*1\r\n$4x\r\nPING\r\n"},
    {"LetterInCount", "*1a\r\n$4\r\nPING\r\n"},
    {"BulkLengthMinusTwo", "*1\r\n$-2\r\n"},
    {"CrWithoutLfInCount", "*1\rX$4\r\nPING\r\n"},
    {"CrWithoutLfInBulkLength", "*1\r\n$4\rXPING\r\n"},
    {"SimpleStringAtTopLevel", "+PING\r\n"},
    {"BulkAtTopLevel", "$4\r\nPING\r\n"},
    {"LeadingBlank", " *1\r\n$4\r\nPING\r\n"},
    // Only a whole empty line is skipped.
    {"CrWithoutLfBetweenRequests", "\rPING\r\n"},
    {"TwoCrsThenLf", "\r\r\n"},
};

class MalformedTest : public ServerTest,
                      public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, SticksUntilTheConnectionCloses) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, GetParam().bytes, kWrongFormat));
  EXPECT_TRUE(Replies(client, kPing, kWrongFormat));
  EXPECT_TRUE(Replies(client, kSelect15, kWrongFormat));
  // A fresh connection is not affected.
  RawClient& other = Connect();
  EXPECT_TRUE(Replies(other, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(Framing, MalformedTest,
                         ::testing::ValuesIn(kMalformedCases), CaseName());

// Empty lines between requests get no reply and keep nothing: bulk loaders
// (redis-cli --pipe) send one before their closing request.
struct EmptyLineCase {
  const char* name;
  std::vector<std::string> sends;  // sent one after another
  std::string_view replies;        // all of them, in order
};

void PrintTo(const EmptyLineCase& c, std::ostream* os) { *os << c.name; }

const EmptyLineCase kEmptyLineCases[] = {
    {"BeforeTheFirstRequest", {"\r\n" + kPing}, kPong},
    {"BetweenRequests", {kPing + "\r\n" + kSelect15}, "+PONG\r\n+OK\r\n"},
    {"SeveralInARow", {"\r\n\r\n\n" + kPing + "\r\n\r\n"}, kPong},
    {"BareLf", {"\n" + kPing}, kPong},
    {"AloneInItsSend", {"\r\n", kPing}, kPong},
    {"CrAndLfInTwoSends", {kPing + "\r", "\n" + kPing}, "+PONG\r\n+PONG\r\n"},
    {"CrAloneAtTheEnd", {kPing + "\r", "\n"}, kPong},
};

class EmptyLineTest : public ServerTest,
                      public ::testing::WithParamInterface<EmptyLineCase> {};

TEST_P(EmptyLineTest, IsSkipped) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  const EmptyLineCase& c = GetParam();
  for (size_t i = 0; i + 1 < c.sends.size(); ++i) {
    ASSERT_TRUE(client.Send(c.sends[i]));
    Pause();
  }
  EXPECT_TRUE(Replies(client, c.sends.back(), c.replies));
  // The connection goes on as before.
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(Framing, EmptyLineTest,
                         ::testing::ValuesIn(kEmptyLineCases), CaseName());

TEST_F(ServerTest, MalformedRequestBehindGoodOnesInOneSend) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  // The good requests are framed and queued, then framing meets the bad one
  // and the whole receive is answered as malformed.
  EXPECT_TRUE(Replies(client, kPing + kPing + "*0\r\n", kWrongFormat));
  EXPECT_TRUE(Replies(client, kPing, kWrongFormat));
}

TEST_F(ServerTest, QuitClosesWithoutReply) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(EncodeRequest({"quit"})));
  EXPECT_TRUE(ClosesSilently(client));
}

TEST_F(ServerTest, QuitDropsRequestsBehindIt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(EncodeRequest({"QUIT"}) + kPing + kPing));
  EXPECT_TRUE(ClosesSilently(client));
}

TEST_F(ServerTest, RepliesBeforeQuitStillArrive) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(kPing + kSelect15 + EncodeRequest({"QUIT"})));
  std::string got;
  EXPECT_TRUE(client.WaitClosed(&got));
  EXPECT_EQ(Printable(got), Printable("+PONG\r\n+OK\r\n"));
}

// Lengths have at most 8 characters, so one bulk is at most 99,999,999
// bytes; a request whose known size (bytes received for it plus the payload
// its latest bulk header announces) passes 512 MiB closes the connection,
// password or not. Five such bulks stay below the limit; the sixth header
// crosses it.
TEST_F(ServerTest, RequestPast512MiBClosesWithoutReply) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  const Duration kTransfer(120000);  // bounded, and generous for sanitizers
  const std::string chunk(8 << 20, 'x');
  const std::string header = "$99999999\r\n";
  ASSERT_TRUE(client.Send("*6\r\n"));
  for (int bulk = 1; bulk <= 5; ++bulk) {
    SCOPED_TRACE("bulk " + std::to_string(bulk));
    ASSERT_TRUE(client.Send(header, kTransfer));
    size_t left = 99999999;
    while (left > 0) {
      size_t n = left < chunk.size() ? left : chunk.size();
      ASSERT_TRUE(client.Send(std::string_view(chunk).substr(0, n), kTransfer))
          << "closed while the request was still below the limit";
      left -= n;
    }
    ASSERT_TRUE(client.Send("\r\n", kTransfer));
  }
  // 4 + 5 * 100,000,012 + 11 + 99,999,999 = 600,000,074 > 536,870,912.
  client.Send(header);
  EXPECT_TRUE(ClosesSilently(client, kTransfer));
}

TEST_F(ServerTest, LargeRequestBelowTheLimitIsServed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  const std::string request =
      "*2\r\n$4\r\nFROB\r\n$99999999\r\n" + std::string(99999999, 'x') + "\r\n";
  EXPECT_TRUE(Replies(client, request + kPing,
                      "-ERR command not support.\r\n+PONG\r\n"));
}

}  // namespace
}  // namespace brindled::testing
