#include "net/client_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/channel_callbacks.h"
#include "tests/net/fake_channel.h"
#include "tests/support/test_services.h"

using brindled::ClientSession;
using brindled::CommandExecutor;
using brindled::ReceiveBuffer;
using brindled::RespArray;

namespace {

const char kPing[] = "*1\r\n$4\r\nPING\r\n";
const char kPong[] = "+PONG\r\n";
const char kWrongFormat[] = "-ERR wrong commnad format.\r\n";

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { services_.settings.tryAuthCount = 6; }

  int Receive(const std::string& bytes) {
    return Deliver(session(), channel_, bytes);
  }

  // The test's session, made on first use: a session takes the password
  // rule from the settings when it is made.
  ClientSession& session() {
    if (!session_) {
      session_ =
          std::make_unique<ClientSession>(&channel_, services_.services());
    }
    return *session_;
  }

  brindled::testing::TestServices services_;
  FakeChannel channel_;
  std::unique_ptr<ClientSession> session_;
};

TEST_F(ClientSessionTest, PipelinedRequestsReplyInOrder) {
  EXPECT_EQ(Receive(std::string(kPing) + "*2\r\n$6\r\nSELECT\r\n$2\r\n99\r\n" +
                    kPing),
            1);
  EXPECT_EQ(channel_.output,
            std::string(kPong) + "-ERR DB index is out of range.\r\n" + kPong);
  // The replies of one run reach the channel in a single write.
  EXPECT_EQ(channel_.writes, 1);
  EXPECT_EQ(session().receiveBuffer->length(), 0u);
}

// A batch cut at every byte: nothing runs until the buffer ends on a request
// boundary, then every request runs once, in order.
TEST_F(ClientSessionTest, SplitBatchRunsOnceWhenComplete) {
  const std::string batch =
      std::string(kPing) + "*2\r\n$6\r\nselect\r\n$1\r\n3\r\n";
  for (size_t cut = 1; cut < batch.size(); ++cut) {
    FakeChannel channel;
    ClientSession session(&channel, services_.services());
    ASSERT_EQ(session.HandleReceive(batch.data(), cut), 1) << cut;
    EXPECT_EQ(channel.output, cut == 14 ? kPong : "") << cut;
    EXPECT_EQ(session.partialRequest, cut == 14 ? 0 : 1) << cut;
    ASSERT_EQ(session.HandleReceive(batch.data() + cut,
                                    static_cast<uint32_t>(batch.size() - cut)),
              1);
    EXPECT_EQ(channel.output, std::string(kPong) + "+OK\r\n") << cut;
    EXPECT_EQ(session.partialRequest, 0);
    EXPECT_EQ(session.executor.selectedDb, 3);
  }
}

TEST_F(ClientSessionTest, MalformedInputSticks) {
  const char* inputs[] = {"PING\r\n", "*0\r\n", "*1\r\n:1\r\n", "*1\r\n$-2\r\n",
                          "*1\r\n+OK\r\n"};
  for (const char* input : inputs) {
    FakeChannel channel;
    ClientSession session(&channel, services_.services());
    EXPECT_EQ(session.HandleReceive(input, strlen(input)), 1) << input;
    EXPECT_EQ(session.HandleReceive(kPing, strlen(kPing)), 1) << input;
    EXPECT_EQ(channel.output, std::string(kWrongFormat) + kWrongFormat)
        << input;
    EXPECT_EQ(session.replyWritten, 1);
  }
}

TEST_F(ClientSessionTest, RequestsBeforeMalformedInputNeverRun) {
  EXPECT_EQ(Receive(std::string(kPing) + "PING\r\n"), 1);
  EXPECT_EQ(channel_.output, kWrongFormat);
}

TEST_F(ClientSessionTest, QuitClosesWithoutReplyAndSkipsTheRest) {
  EXPECT_EQ(Receive(std::string("*1\r\n$4\r\nQUIT\r\n") + kPing), 0);
  EXPECT_EQ(channel_.output, "");
}

TEST_F(ClientSessionTest, ClosingChannelEndsTheBatch) {
  channel_.state = kNetloomStateClosing;
  channel_.writeResult = kNetloomWriteClosed;
  EXPECT_EQ(Receive(kPing), 0);
}

TEST_F(ClientSessionTest, UnauthenticatedClientGetsTryAuthCountReplies) {
  services_.settings.password = "pw";
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Receive(kPing), 1) << i;
  }
  EXPECT_EQ(Receive(kPing), 0);
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += "-ERR Authentication required.\r\n";
  EXPECT_EQ(channel_.output, expected);
}

TEST_F(ClientSessionTest, MalformedReceivesCountBeforeAuthentication) {
  services_.settings.password = "pw";
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Receive("x"), 1) << i;
  EXPECT_EQ(Receive("x"), 0);
  EXPECT_EQ(session().connection.failedAuthCount, 7);
}

TEST_F(ClientSessionTest, AuthThenPing) {
  services_.settings.password = "pw";
  EXPECT_EQ(Receive(std::string("*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n") + kPing),
            1);
  EXPECT_EQ(channel_.output, std::string("+OK\r\n") + kPong);
}

// Before authentication a request may announce at most 10 elements and
// bulks of at most 16 KiB; more closes the connection at once, silently,
// even while the announced bytes are still to come.
TEST_F(ClientSessionTest, UnauthenticatedLimitsCloseAtOnce) {
  services_.settings.password = "pw";
  const char* announcements[] = {"*11\r\n", "*2\r\n$4\r\nAUTH\r\n$16385\r\n"};
  for (const char* announcement : announcements) {
    FakeChannel channel;
    ClientSession session(&channel, services_.services());
    EXPECT_EQ(session.HandleReceive(announcement, strlen(announcement)), 0)
        << announcement;
    EXPECT_EQ(channel.output, "");
  }
  // The same announcements are fine once authenticated.
  session().connection.authenticated = true;
  EXPECT_EQ(Receive("*11\r\n"), 1);
  EXPECT_EQ(session().partialRequest, 1);
}

// AUTH pipelined in front of a large request lifts the bound for it.
TEST_F(ClientSessionTest, AuthAheadOfLargeRequestInOneReceive) {
  services_.settings.password = "pw";
  const std::string big(20000, 'v');
  const std::string batch =
      "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n*2\r\n$3\r\nGET\r\n$" +
      std::to_string(big.size()) + "\r\n" + big + "\r\n";
  EXPECT_EQ(Receive(batch), 1);
  EXPECT_EQ(channel_.output, "+OK\r\n-ERR key length too long > 128.\r\n");
}

// A reply the channel cannot take past its output cap ends the connection:
// dropping it would make every later reply answer the wrong request.
TEST_F(ClientSessionTest, OverflowIsLoggedAndCloses) {
  channel_.writeResult = kNetloomWriteOverflow;
  EXPECT_EQ(session().SendText("x"), 0);
  EXPECT_EQ(services_.log.lines(),
            std::vector<std::string>{"Write buffer overflow.\r\n"});
  EXPECT_EQ(Receive(kPing), 0);
  channel_.writeResult = kNetloomWriteClosed;
  EXPECT_EQ(session().SendText("x"), 1);
  channel_.state = kNetloomStateClosed;
  EXPECT_EQ(session().SendText("x"), 0);
}

// Output that has not left yet holds requests back: none runs while it is
// at the high-water mark, reading stops until it drains to the low one, and
// then the held requests run in order.
TEST_F(ClientSessionTest, HighOutputHoldsRequestsUntilDrained) {
  channel_.unsent = ClientSession::kOutputHighWater;
  EXPECT_EQ(Receive(std::string(kPing) + kPing), 1);
  EXPECT_EQ(channel_.output, "");
  EXPECT_EQ(channel_.pauses, 1);
  EXPECT_EQ(channel_.resumeMark, ClientSession::kOutputLowWater);
  channel_.unsent = 0;
  EXPECT_EQ(session().HandleDrained(), 1);
  EXPECT_EQ(channel_.output, std::string(kPong) + kPong);
  // Nothing left: a second drain runs nothing.
  EXPECT_EQ(session().HandleDrained(), 1);
  EXPECT_EQ(channel_.output, std::string(kPong) + kPong);
}

// A batch stops running once its replies and the unsent output reach the
// mark; the rest waits for the drain and is never dropped.
TEST_F(ClientSessionTest, BatchStopsAtHighWaterAndGoesOnAfterDrain) {
  const std::string echo = "*2\r\n$4\r\nECHO\r\n$1\r\n";
  std::string batch;
  for (char c : std::string("abcde")) batch += echo + c + "\r\n";
  channel_.unsent = ClientSession::kOutputHighWater - 10;
  EXPECT_EQ(Receive(batch), 1);
  // Each reply is 7 bytes: the second reaches the mark.
  EXPECT_EQ(channel_.output, "$1\r\na\r\n$1\r\nb\r\n");
  EXPECT_EQ(channel_.pauses, 1);
  channel_.unsent = ClientSession::kOutputHighWater - 7;
  EXPECT_EQ(session().HandleDrained(), 1);
  EXPECT_EQ(channel_.output, "$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n");
  channel_.unsent = 0;
  EXPECT_EQ(session().HandleDrained(), 1);
  EXPECT_EQ(channel_.output,
            "$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\nd\r\n$1\r\ne\r\n");
  EXPECT_EQ(channel_.pauses, 2);
}

// Requests streamed without a pause, every receive ending inside the next
// request, still run once enough of them wait, and the rest keep order.
TEST_F(ClientSessionTest, StreamEndingInsideRequestsStillRuns) {
  const size_t count = ClientSession::kMaxQueuedBytes / strlen(kPing) + 100;
  std::string stream;
  for (size_t i = 0; i < count; ++i) stream += kPing;
  std::string expected;
  for (size_t i = 0; i < count; ++i) expected += kPong;
  // Every piece ends in the middle of a request; the last byte comes last.
  const size_t length = strlen(kPing);
  size_t at = 0;
  while (at < stream.size() - 1) {
    const size_t end =
        std::min((at + 4096) / length * length + 7, stream.size() - 1);
    ASSERT_EQ(Receive(stream.substr(at, end - at)), 1);
    at = end;
  }
  EXPECT_GE(channel_.output.size(),
            ClientSession::kMaxQueuedBytes / strlen(kPing) * strlen(kPong));
  EXPECT_EQ(channel_.output, expected.substr(0, channel_.output.size()));
  ASSERT_EQ(Receive("\n"), 1);
  EXPECT_EQ(channel_.output, expected);
}

// Input that can never become a request is not kept: each receive is
// answered as before, until a bound of such bytes closes the connection.
TEST_F(ClientSessionTest, UnframedInputIsBoundedAndCloses) {
  const std::string junk(64 * 1024, 'x');
  size_t sent = 0;
  int receives = 0;
  int keep = 1;
  while (keep == 1 && sent <= 2 * ClientSession::kMaxUnframedBytes) {
    keep = Receive(junk);
    sent += junk.size();
    ++receives;
    EXPECT_LE(session().receiveBuffer->capacity(),
              ReceiveBuffer::kInitialCapacity);
  }
  EXPECT_EQ(keep, 0);
  EXPECT_EQ(sent, ClientSession::kMaxUnframedBytes + junk.size());
  std::string expected;
  for (int i = 1; i < receives; ++i) expected += kWrongFormat;
  EXPECT_EQ(channel_.output, expected);
}

// The receive rule's deadline goes to the channel while a request is under
// way, and is dropped once it is whole; without TimeOutRecv there is none.
TEST_F(ClientSessionTest, DeadlineOnlyWhileARequestIsUnderWay) {
  services_.settings.receiveTimeout = 3;
  ASSERT_EQ(Receive(kPing), 1);
  EXPECT_EQ(channel_.deadlineCalls, 0);  // idle between requests
  ASSERT_EQ(Receive("*1\r\n$4\r\nPI"), 1);
  EXPECT_EQ(session().partialRequest, 1);
  session().UpdateRequestDeadline();
  EXPECT_GT(channel_.recvDeadline, 2000);
  EXPECT_LE(channel_.recvDeadline, 3000);
  // The rest of it and the start of the next request: a fresh clock.
  ASSERT_EQ(Receive("NG\r\n*1\r\n"), 1);
  session().UpdateRequestDeadline();
  EXPECT_GT(channel_.recvDeadline, 2000);
  ASSERT_EQ(Receive("$4\r\nPING\r\n"), 1);
  session().UpdateRequestDeadline();
  EXPECT_EQ(channel_.recvDeadline, kNetloomNoDeadline);
  EXPECT_EQ(channel_.output, std::string(kPong) + kPong + kPong);

  FakeChannel untimed;
  services_.settings.receiveTimeout = 0;
  ClientSession session(&untimed, services_.services());
  ASSERT_EQ(session.HandleReceive("*1\r\n", 4), 1);
  session.UpdateRequestDeadline();
  EXPECT_EQ(untimed.deadlineCalls, 0);
}

// The callbacks around a session: connect attaches it with the configured
// time-outs, time-outs count only while something is pending.
// A LOCK waiting in line parks the channel and answers nothing, nor do
// the requests behind it; a turn that no wake asked for parks again; once
// the release wakes it, the LOCK runs again first and the replies follow
// in order.
TEST_F(ClientSessionTest, WaitingLockParksUntilWoken) {
  ASSERT_EQ(services_.store.Open(1), 1);
  FakeChannel holderChannel;
  ClientSession holder(&holderChannel, services_.services());
  ASSERT_EQ(Deliver(holder, holderChannel,
                    "*3\r\n$4\r\nLOCK\r\n$1\r\nk\r\n$1\r\nh\r\n"),
            1);
  ASSERT_EQ(holderChannel.output, "+OK\r\n");

  const std::string waitingLock =
      "*5\r\n$4\r\nLOCK\r\n$1\r\nk\r\n$1\r\nw\r\n$4\r\nWAIT\r\n$1\r\n0\r\n";
  EXPECT_EQ(Receive(std::string(kPing) + waitingLock + kPing), 1);
  // The PING before it answers; the LOCK and the PING behind it wait.
  EXPECT_EQ(channel_.output, kPong);
  EXPECT_EQ(channel_.parks, 1);
  EXPECT_EQ(channel_.lastParkMs, -1) << "no expiry and no limit";
  EXPECT_EQ(session().HandleDrained(), 1);
  EXPECT_EQ(channel_.parks, 2);
  EXPECT_EQ(channel_.output, kPong);

  ASSERT_EQ(Deliver(holder, holderChannel,
                    "*3\r\n$6\r\nUNLOCK\r\n$1\r\nk\r\n$1\r\nh\r\n"),
            1);
  EXPECT_EQ(channel_.waker->wakes.load(), 1);
  int given = channel_.turnsAsked;
  int keep = session().HandleDrained();
  while (keep == 1 && channel_.turnsAsked > given) {
    given = channel_.turnsAsked;
    keep = session().HandleDrained();
  }
  EXPECT_EQ(keep, 1);
  EXPECT_EQ(channel_.output, std::string(kPong) + "+OK\r\n" + kPong);
  EXPECT_EQ(channel_.parks, 2);
}

// A waiter that is due parks for the time left: its wait's end.
TEST_F(ClientSessionTest, WaitingLockParksForItsTimeLeft) {
  ASSERT_EQ(services_.store.Open(1), 1);
  ASSERT_EQ(Receive("*3\r\n$4\r\nLOCK\r\n$1\r\nk\r\n$1\r\nh\r\n"), 1);
  FakeChannel waiterChannel;
  ClientSession waiter(&waiterChannel, services_.services());
  ASSERT_EQ(Deliver(waiter, waiterChannel,
                    "*5\r\n$4\r\nLOCK\r\n$1\r\nk\r\n$1\r\nw\r\n$4\r\nWAIT\r\n"
                    "$4\r\n5000\r\n"),
            1);
  EXPECT_EQ(waiterChannel.parks, 1);
  EXPECT_GT(waiterChannel.lastParkMs, 4000);
  EXPECT_LE(waiterChannel.lastParkMs, 5000);
}

TEST(ChannelCallbacksTest, ConnectTimeoutAndDisconnect) {
  brindled::testing::TestServices services;
  services.settings.receiveTimeout = 63;
  services.settings.sendTimeout = 65;
  brindled::SetChannelServices(&services.services());
  FakeChannel channel;
  OnChannelConnect(&channel);
  auto* session = static_cast<ClientSession*>(channel.userData);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(channel.recvTimeout, 63);
  EXPECT_EQ(channel.sendTimeout, 65);
  EXPECT_EQ(session->peerAddress, "10.0.0.5");
  EXPECT_EQ(session->peerPort, 4711);

  EXPECT_EQ(OnChannelTimeout(&channel, 0, 1), 1);  // nothing partial
  EXPECT_EQ(OnChannelTimeout(&channel, 0, 0), 1);  // no SendText yet
  int partial = 0;
  EXPECT_EQ(OnChannelReceive(&channel, "*1\r\n", 4, &partial), 1);
  EXPECT_EQ(partial, 1);
  EXPECT_GT(channel.recvDeadline, 62000);  // the request's clock started
  EXPECT_EQ(OnChannelTimeout(&channel, 0, 1), 0);

  EXPECT_EQ(OnChannelReceive(&channel, "x", 1, &partial), 1);  // malformed
  EXPECT_EQ(OnChannelTimeout(&channel, 0, 0), 0);
  int more = 1;
  OnChannelWriteComplete(&channel, &more);
  EXPECT_EQ(more, 0);

  OnChannelDisconnect(&channel);
  EXPECT_EQ(channel.userData, nullptr);
  EXPECT_EQ(
      services.log.lines(),
      (std::vector<std::string>{"Client(10.0.0.5:4711) connected......\r\n",
                                "Read timeout(10.0.0.5:4711)\r\n",
                                "Write timeout(10.0.0.5:4711)\r\n",
                                "Client(10.0.0.5:4711) disconnected.\r\n"}));
  brindled::SetChannelServices(nullptr);
}

TEST(ChannelCallbacksTest, ReceiveClosesWhenSessionSaysSo) {
  brindled::testing::TestServices services;
  brindled::SetChannelServices(&services.services());
  FakeChannel channel;
  OnChannelConnect(&channel);
  int partial = 0;
  const char quit[] = "*1\r\n$4\r\nQUIT\r\n";
  EXPECT_EQ(OnChannelReceive(&channel, quit, strlen(quit), &partial), 0);
  EXPECT_EQ(channel.closes, 1);
  OnChannelDisconnect(&channel);
  brindled::SetChannelServices(nullptr);
}

}  // namespace

// KEYS runs in slices: between them the session asks for the loop's next
// turn and runs nothing else, so the PING behind it is answered after the
// whole reply, which is the one KEYS gives in one go.
namespace {

std::string Request(const std::vector<std::string>& words) {
  std::string out("*");
  out.append(std::to_string(words.size())).append("\r\n");
  for (const std::string& word : words) {
    out.append("$").append(std::to_string(word.size())).append("\r\n");
    out.append(word).append("\r\n");
  }
  return out;
}

// Requests of one key share their shard's hold with their neighbours; an
// EXISTS of keys on several shards runs between them on its own, and every
// reply comes in order in one write.
TEST_F(ClientSessionTest, RequestsOfSeveralKeysRunBetweenGroups) {
  ASSERT_EQ(services_.store.Open(4), 1);
  std::string batch;
  std::vector<std::string> exists = {"EXISTS"};
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    batch += Request({"SET", key, "v"});
    exists.push_back(key);
  }
  exists.push_back("missing");
  batch += Request(exists) + Request({"GET", "k0"}) +
           Request({"EXISTS", "k1"}) + Request({"EXISTS", "k1", "k1"});
  ASSERT_EQ(Receive(batch), 1);
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += "+OK\r\n";
  expected += ":12\r\n$1\r\nv\r\n:1\r\n:2\r\n";
  EXPECT_EQ(channel_.output, expected);
  EXPECT_EQ(channel_.writes, 1);
}

TEST_F(ClientSessionTest, LongKeysTakesTurnsAndRepliesStayInOrder) {
  ASSERT_EQ(services_.store.Open(4), 1);
  std::string load;
  constexpr int kKeys = 3 * brindled::KeysWalk::kSliceWork;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "key:" + std::to_string(i);
    load += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key +
            "\r\n$1\r\nv\r\n";
  }
  ASSERT_EQ(Receive(load), 1);
  CommandExecutor whole(services_.services());
  RespArray request;
  request.AddBulk("KEYS");
  request.AddBulk("0");
  const std::string keys =
      brindled::testing::ExecuteAuthenticated(whole, request);
  ASSERT_EQ(keys.rfind("*" + std::to_string(kKeys) + "\r\n", 0), 0u);

  channel_.output.clear();
  const std::string walk =
      std::string("*2\r\n$4\r\nKEYS\r\n$1\r\n0\r\n") + kPing;
  int turns = channel_.turnsAsked;
  ASSERT_EQ(
      session().HandleReceive(walk.data(), static_cast<uint32_t>(walk.size())),
      1);
  while (channel_.turnsAsked > turns && turns < 1000) {
    turns = channel_.turnsAsked;
    EXPECT_EQ(channel_.output.find(kPong), std::string::npos) << turns;
    ASSERT_EQ(session().HandleDrained(), 1);
  }
  EXPECT_GT(turns, 3);
  EXPECT_EQ(channel_.output, keys + kPong);
}

}  // namespace
