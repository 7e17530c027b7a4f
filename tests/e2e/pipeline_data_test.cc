// Data commands pipelined in one send, split at every byte, and seen across
// connections: replies stay in order and byte for byte, whatever the batch
// holds (errors included).
#include <string>
#include <vector>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

// Checks that many commands sent back to back get their replies in order, and that two connections
// work on the same data. MixedBatch pairs requests with their exact replies; the tests join the
// requests into one stream and the replies into another, then compare the bytes as a whole. The
// order of the batch matters, as later replies depend on what earlier commands stored, refused or
// removed.
struct Exchange {
  std::string request;
  std::string reply;
};

// A batch that writes, reads, fails, locks and counts.
std::vector<Exchange> MixedBatch() {
  // The length is given because the value holds a zero byte, at which a plain literal would end.
  // Its CR LF shows that the announced length, not a line end, closes a bulk string.
  const std::string value("v\0\r\nv", 5);
  // Both SETs of b fail, so EXISTS a l b counts 2, and DBSIZE agrees. The list ends in database 0
  // with everything flushed, so it can be run again on the same connection.
  return {
      {EncodeRequest({"SET", "a", value}), "+OK\r\n"},
      {EncodeRequest({"GET", "a"}), "$5\r\n" + value + "\r\n"},
      {EncodeRequest({"SET", "b"}), "-ERR wrong number of arguments.\r\n"},
      {EncodeRequest({"SET", "b", "1", "EXAT", "1"}),
       "-ERR invalid expire time in set.\r\n"},
      {EncodeRequest({"LOCK", "l", "o", "EX", "100"}), "+OK\r\n"},
      {EncodeRequest({"LOCK", "l", "p"}), "$-1\r\n"},
      {EncodeRequest({"SETNX", "a", "x"}), "$-1\r\n"},
      {EncodeRequest({"EXISTS", "a", "l", "b"}), ":2\r\n"},
      {EncodeRequest({"DBSIZE"}), ":2\r\n"},
      {EncodeRequest({"SELECT", "4"}), "+OK\r\n"},
      {EncodeRequest({"GET", "a"}), "$-1\r\n"},
      {EncodeRequest({"SET", "a", "four"}), "+OK\r\n"},
      {EncodeRequest({"SELECT", "0"}), "+OK\r\n"},
      {EncodeRequest({"PERSIST", "l"}), ":1\r\n"},
      {EncodeRequest({"TTL", "l"}), ":-1\r\n"},
      {EncodeRequest({"UNLOCK", "l", "p"}), ":0\r\n"},
      {EncodeRequest({"UNLOCK", "l", "o"}), ":1\r\n"},
      {EncodeRequest({"DEL", "a"}), ":1\r\n"},
      {EncodeRequest({"GET", "a"}), "$-1\r\n"},
      {EncodeRequest({"KEYS", "4"}), "*1\r\n$1\r\na\r\n"},
      {EncodeRequest({"FLUSHALL"}), "+OK\r\n"},
      {EncodeRequest({"KEYS", "4"}), "*0\r\n"},
  };
}

using PipelineDataTest = ServerTest;

TEST_F(PipelineDataTest, MixedBatchInOneSend) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  std::string batch, replies;
  for (const Exchange& exchange : MixedBatch()) {
    batch += exchange.request;
    replies += exchange.reply;
  }
  EXPECT_TRUE(Replies(client, batch, replies));
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

TEST_F(PipelineDataTest, MixedBatchRepeatedInOneSend) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  std::string batch, replies;
  // Sends 22 requests 100 times over, 2200 in one go; each round relies on the clean state the
  // round before left.
  for (int i = 0; i < 100; ++i) {
    for (const Exchange& exchange : MixedBatch()) {
      batch += exchange.request;
      replies += exchange.reply;
    }
  }
  EXPECT_TRUE(Replies(client, batch, replies));
}

// Every cut point of the batch, one byte at a time on the wire.
TEST_F(PipelineDataTest, MixedBatchByteByByte) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  std::string batch, replies;
  for (const Exchange& exchange : MixedBatch()) {
    batch += exchange.request;
    replies += exchange.reply;
  }
  // All bytes go out before the first reply is read, so the replies wait in the socket buffers
  // meanwhile.
  for (char byte : batch) ASSERT_TRUE(client.Send(std::string(1, byte)));
  EXPECT_EQ(Printable(client.Read(replies.size())), Printable(replies));
  // A surplus byte after the batch would show up here, ahead of the PONG.
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

TEST_F(PipelineDataTest, WritesAreSeenByOtherConnections) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& writer = Connect();
  RawClient& reader = Connect();
  for (int i = 0; i < 50; ++i) {
    // The value changes each round, so a stale answer from an earlier round would fail.
    std::string value = "value ";
    value += std::to_string(i);
    std::string bulk = EncodeBulk(value);
    ASSERT_TRUE(Replies(writer, EncodeRequest({"SET", "k", value}), kOk));
    ASSERT_TRUE(Replies(reader, EncodeRequest({"GET", "k"}), bulk));
    ASSERT_TRUE(Replies(reader, EncodeRequest({"LOCK", "l", "reader"}), kOk));
    ASSERT_TRUE(
        Replies(writer, EncodeRequest({"LOCK", "l", "writer"}), "$-1\r\n"));
    // This and the UNLOCK below remove both keys, so the next round starts from the same state.
    ASSERT_TRUE(Replies(writer, EncodeRequest({"DEL", "k"}), ":1\r\n"));
    ASSERT_TRUE(Replies(reader, EncodeRequest({"GET", "k"}), "$-1\r\n"));
    ASSERT_TRUE(
        Replies(reader, EncodeRequest({"UNLOCK", "l", "reader"}), ":1\r\n"));
  }
}

}  // namespace
}  // namespace brindled::testing
