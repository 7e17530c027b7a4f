// MULTI, EXEC, DISCARD, WATCH and UNWATCH, byte for byte as redis-server 7
// answers them (recorded against redis-server 7.0.15), with Brindled's own
// replies for its own commands inside a transaction. A second connection
// plays the other client whose writes a WATCH sees. EXEC's nil in protocol
// 3 is in protocol3_test.cc.
#include <string>
#include <vector>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

// Drives a server over real connections and compares its reply bytes with fixed strings. Most
// cases are rows of one table, each a name and an ordered list of steps, which DataScriptTest
// plays; WatchedBy and WatchOf build the rows and requests that would otherwise be long or
// repeated. Order within a row matters, because the open MULTI, the watches and the selected
// database carry over from step to step. Two hand-written tests at the end cover a full queue and
// a connection closed inside MULTI.
constexpr char kQueued[] = "+QUEUED\r\n";
// Answers EXEC once a request was refused while queueing; writes queued before or after the
// refusal do not run. An EXEC with extra arguments gets a different EXECABORT text, spelled out in
// the rows that need it.
constexpr char kExecAbort[] =
    "-EXECABORT Transaction discarded because of previous errors.\r\n";
// Also serves as the probe that a transaction is over: rows send one more EXEC after DISCARD,
// after an aborted EXEC and after an EXEC of wrong count, and expect this reply.
constexpr char kExecWithoutMulti[] = "-ERR EXEC without MULTI\r\n";
constexpr char kDiscardWithoutMulti[] = "-ERR DISCARD without MULTI\r\n";
// Unlike a wrong count or an unknown command, this refusal leaves the transaction healthy: the SET
// queued after it still runs at EXEC.
constexpr char kNested[] = "-ERR MULTI calls can not be nested\r\n";
constexpr char kWatchInsideMulti[] =
    "-ERR WATCH inside MULTI is not allowed\r\n";
// EXEC's reply when a watched key changed, so nothing ran. It must not be confused with "*0\r\n",
// the reply of a transaction that ran with nothing queued.
constexpr char kNilArray[] = "*-1\r\n";

// WATCH k (holding 1), then the other client's step, then MULTI GET k EXEC:
// exec is EXEC's reply.
Script WatchedBy(const char* name, std::vector<Step> others, Expect exec) {
  // The SET has to come before the WATCH, since a connection's own write after WATCH also makes
  // EXEC answer nil.
  std::vector<Step> steps = {{{"SET", "k", "1"}, kOk}, {{"WATCH", "k"}, kOk}};
  // These steps run between WATCH and MULTI. After MULTI, a step on the watching connection would
  // be answered +QUEUED instead of its own reply.
  for (Step& step : others) steps.push_back(std::move(step));
  steps.push_back({{"MULTI"}, kOk});
  // One GET is enough to tell the outcomes apart: an untouched k gives "*1\r\n$1\r\n1\r\n", an
  // array of one holding the value 1, while a changed k gives "*-1\r\n".
  steps.push_back({{"GET", "k"}, kQueued});
  steps.push_back({{"EXEC"}, std::move(exec)});
  return {name, std::move(steps)};
}

// Encodes one WATCH of w0 up to w(keys-1), so WatchOf(1024) ends at w1023. With 0 keys it would be
// a bare WATCH, which the server refuses for its argument count.
std::string WatchOf(int keys) {
  std::vector<std::string> request = {"WATCH"};
  // The numbered names keep the keys distinct, so the number of keys watched equals the number
  // asked for.
  for (int i = 0; i < keys; ++i)
    request.push_back(std::string("w").append(std::to_string(i)));
  return EncodeRequest(request);
}

// EXEC's array holds one reply per queued request, in order. In QueuedThenRun, "*3" is followed by
// +OK for SET, "$1\r\n1" for GET and ":1" for the one key DEL removed. Requests refused at once
// take no place in it. Errors found while queueing abort everything; those found while running,
// such as a bad expire time, fill their own place and the rest still runs. Rows assume an empty
// store at the start: KEYS and DBSIZE are expected to see just the key the row set.
const Script kTransactionScripts[] = {
    {"ExecWithoutMulti", {{{"EXEC"}, kExecWithoutMulti}}},
    {"DiscardWithoutMulti", {{{"DISCARD"}, kDiscardWithoutMulti}}},
    {"EmptyTransaction", {{{"MULTI"}, kOk}, {{"EXEC"}, "*0\r\n"}}},
    {"QueuedThenRun",
     {{{"MULTI"}, kOk},
      {{"SET", "k", "1"}, kQueued},
      {{"GET", "k"}, kQueued},
      {{"DEL", "k"}, kQueued},
      {{"EXEC"}, "*3\r\n+OK\r\n$1\r\n1\r\n:1\r\n"},
      {{"GET", "k"}, kNil}}},
    // Neither error fails the transaction.
    // The new key lies in another database's shard: EXEC holds them all.
    {"CopyToAnotherDatabase",
     {{{"SET", "k", "v"}, kOk},
      {{"MULTI"}, kOk},
      {{"COPY", "k", "k2", "DB", "1"}, kQueued},
      {{"SELECT", "1"}, kQueued},
      {{"GET", "k2"}, kQueued},
      {{"EXEC"}, "*3\r\n:1\r\n+OK\r\n$1\r\nv\r\n"}}},
    {"NestedMultiAndWatchInsideAreRefusedAlone",
     {{{"MULTI"}, kOk},
      {{"MULTI"}, kNested},
      {{"SET", "k", "1"}, kQueued},
      {{"WATCH", "k"}, kWatchInsideMulti},
      {{"EXEC"}, "*1\r\n+OK\r\n"},
      {{"GET", "k"}, Bulk("1")}}},
    {"RefusedWhileQueuedAbortsAll",
     {{{"MULTI"}, kOk},
      {{"SET", "k", "1"}, kQueued},
      {{"SET", "k"}, kWrongArity},
      {{"FROB"}, kNotSupported},
      {{"GET", kKey129}, kKeyTooLong},
      {{"SET", "j", "2"}, kQueued},
      {{"EXEC"}, kExecAbort},
      {{"GET", "k"}, kNil},
      {{"GET", "j"}, kNil},
      {{"EXEC"}, kExecWithoutMulti}}},
    {"RunTimeErrorsInsideTheArrayTheRestRuns",
     {{{"MULTI"}, kOk},
      {{"SET", "k", "v", "EX", "abc"}, kQueued},
      {{"SET", "k", "3"}, kQueued},
      {{"UNLOCK", "k", "me"}, kQueued},
      {{"GET", "k"}, kQueued},
      {{"EXEC"},
       "*4\r\n-ERR invalid expire time in set.\r\n+OK\r\n:0\r\n$1\r\n3\r\n"}}},
    {"Discard",
     {{{"MULTI"}, kOk},
      {{"SET", "k", "4"}, kQueued},
      {{"DISCARD"}, kOk},
      {{"GET", "k"}, kNil},
      {{"DISCARD"}, kDiscardWithoutMulti},
      {{"EXEC"}, kExecWithoutMulti}}},
    {"WrongCounts",
     {{{"MULTI", "x"},
       "-ERR wrong number of arguments for 'multi' command\r\n"},
      {{"EXEC", "x"},
       "-EXECABORT Transaction discarded because of: wrong number of "
       "arguments for 'exec' command\r\n"},
      {{"DISCARD", "x"},
       "-ERR wrong number of arguments for 'discard' command\r\n"},
      {{"WATCH"}, "-ERR wrong number of arguments for 'watch' command\r\n"},
      {{"UNWATCH", "x"},
       "-ERR wrong number of arguments for 'unwatch' command\r\n"}}},
    {"WrongCountsInsideFailTheTransaction",
     {{{"MULTI"}, kOk},
      {{"UNWATCH", "x"},
       "-ERR wrong number of arguments for 'unwatch' command\r\n"},
      {{"DISCARD", "x"},
       "-ERR wrong number of arguments for 'discard' command\r\n"},
      {{"MULTI", "x"},
       "-ERR wrong number of arguments for 'multi' command\r\n"},
      {{"WATCH"}, "-ERR wrong number of arguments for 'watch' command\r\n"},
      {{"EXEC"}, kExecAbort}}},
    {"ExecOfWrongCountDiscards",
     {{{"MULTI"}, kOk},
      {{"SET", "k", "1"}, kQueued},
      {{"EXEC", "x"},
       "-EXECABORT Transaction discarded because of: wrong number of "
       "arguments for 'exec' command\r\n"},
      {{"EXEC"}, kExecWithoutMulti},
      {{"GET", "k"}, kNil}}},
    {"SelectInside",
     {{{"MULTI"}, kOk},
      {{"SELECT", "1"}, kQueued},
      {{"SET", "k", "one"}, kQueued},
      {{"SELECT", "99"}, kQueued},
      {{"GET", "k"}, kQueued},
      {{"EXEC"},
       "*4\r\n+OK\r\n+OK\r\n-ERR DB index is out of range.\r\n$3\r\none\r\n"},
      // The database EXEC's SELECT chose stays.
      {{"GET", "k"}, Bulk("one")},
      {{"SELECT", "0"}, kOk},
      {{"GET", "k"}, kNil}}},
    {"WholeStoreCommandsInside",
     {{{"SET", "a", "1"}, kOk},
      {{"MULTI"}, kOk},
      {{"PING"}, kQueued},
      {{"ECHO", "hi"}, kQueued},
      {{"KEYS", "*"}, kQueued},
      {{"DBSIZE"}, kQueued},
      {{"FLUSHDB"}, kQueued},
      {{"DBSIZE"}, kQueued},
      {{"EXEC"},
       "*6\r\n+PONG\r\n$2\r\nhi\r\n*1\r\n$1\r\na\r\n:1\r\n+OK\r\n:0\r\n"}}},
    // QUIT is not queued: it closes the connection, as it does outside.
    {"QuitInsideCloses", {{{"MULTI"}, kOk}, {{"QUIT"}, ""}}},
    WatchedBy("WatchedKeySetByAnother", {Step::Other({"SET", "k", "2"}, kOk)},
              kNilArray),
    WatchedBy("WatchedKeyDeletedByAnother", {Step::Other({"DEL", "k"}, kOne)},
              kNilArray),
    WatchedBy("WatchedKeyGivenAnExpiry",
              {Step::Other({"EXPIRE", "k", "100"}, kOne)}, kNilArray),
    WatchedBy("WatchedKeyFlushed", {Step::Other({"FLUSHDB"}, kOk)}, kNilArray),
    WatchedBy("WatchedKeyFlushedAll", {Step::Other({"FLUSHALL"}, kOk)},
              kNilArray),
    WatchedBy("WatchedKeyWrittenByItsOwnConnection",
              {{{"SET", "k", "own"}, kOk}}, kNilArray),
    WatchedBy("OtherKeyWritten", {Step::Other({"SET", "j", "2"}, kOk)},
              "*1\r\n$1\r\n1\r\n"),
    WatchedBy(
        "SameKeyOfAnotherDatabaseWritten",
        {Step::Other({"SELECT", "1"}, kOk), Step::Other({"SET", "k", "2"}, kOk),
         Step::Other({"FLUSHDB"}, kOk)},
        "*1\r\n$1\r\n1\r\n"),
    WatchedBy("DeleteOfNothingIsNoChange",
              {Step::Other({"DEL", "absent"}, kZero)}, "*1\r\n$1\r\n1\r\n"),
    WatchedBy("ReadByAnother", {Step::Other({"GET", "k"}, Bulk("1"))},
              "*1\r\n$1\r\n1\r\n"),
    {"AbsentWatchedKeyCreated",
     {{{"WATCH", "k"}, kOk},
      Step::Other({"SET", "k", "1"}, kOk),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, kNilArray}}},
    // A flush changes only the keys that were there.
    {"AbsentWatchedKeyFlushed",
     {{{"WATCH", "k"}, kOk},
      Step::Other({"SET", "j", "1"}, kOk),
      Step::Other({"FLUSHALL"}, kOk),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, "*1\r\n$-1\r\n"}}},
    // redis-server 7 runs the EXEC of a key that expired after WATCH.
    {"WatchedKeyExpiredMeanwhile",
     {{{"SET", "k", "v", "PX", "100"}, kOk},
      {{"WATCH", "k"}, kOk},
      Step::Pause(200),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, "*1\r\n$-1\r\n"}}},
    {"Unwatch",
     {{{"SET", "k", "1"}, kOk},
      {{"WATCH", "k", "j"}, kOk},
      {{"UNWATCH"}, kOk},
      Step::Other({"SET", "k", "2"}, kOk),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, "*1\r\n$1\r\n2\r\n"}}},
    {"UnwatchQueuedInside",
     {{{"MULTI"}, kOk}, {{"UNWATCH"}, kQueued}, {{"EXEC"}, "*1\r\n+OK\r\n"}}},
    {"DiscardDropsTheWatch",
     {{{"WATCH", "k"}, kOk},
      {{"MULTI"}, kOk},
      {{"DISCARD"}, kOk},
      Step::Other({"SET", "k", "9"}, kOk),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, "*1\r\n$1\r\n9\r\n"}}},
    {"ExecDropsTheWatch",
     {{{"WATCH", "k"}, kOk},
      Step::Other({"SET", "k", "10"}, kOk),
      {{"MULTI"}, kOk},
      {{"EXEC"}, kNilArray},
      Step::Other({"SET", "k", "11"}, kOk),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, "*1\r\n$2\r\n11\r\n"}}},
    {"ExecAbortDropsTheWatch",
     {{{"WATCH", "k"}, kOk},
      {{"MULTI"}, kOk},
      {{"FROB"}, kNotSupported},
      {{"EXEC"}, kExecAbort},
      Step::Other({"SET", "k", "12"}, kOk),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, "*1\r\n$2\r\n12\r\n"}}},
    // The watch stays with the database it was made in.
    {"WatchThenSelect",
     {{{"WATCH", "k"}, kOk},
      {{"SELECT", "1"}, kOk},
      Step::Other({"SET", "k", "13"}, kOk),
      {{"MULTI"}, kOk},
      {{"GET", "k"}, kQueued},
      {{"EXEC"}, kNilArray}}},
    {"WatchOfTheMostKeys",
     {Step::Raw(WatchOf(1024), kOk),
      Step::Raw(WatchOf(1),
                "-ERR too many watched keys: a connection watches "
                "at most 1024.\r\n"),
      {{"UNWATCH"}, kOk},
      {{"WATCH", "k"}, kOk}}},
    // No write can touch a key the store cannot hold: watched for nothing.
    {"WatchOfKeysNoRowCanHave",
     {{{"WATCH", kKey129, ""}, kOk}, {{"MULTI"}, kOk}, {{"EXEC"}, "*0\r\n"}}},
};

// Makes one test of each row, so a failing row is reported alone. GoogleTest needs the suffixes
// from CaseName() to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transaction, DataScriptTest,
                         ::testing::ValuesIn(kTransactionScripts), CaseName());

// Adds nothing to ServerTest but a suite name; each test has to call StartServer() itself before
// it connects.
class TransactionTest : public ServerTest {};

// One past the queue's bound is refused and fails the transaction.
TEST_F(TransactionTest, QueueBeyondItsBoundFails) {
  // A fatal assertion inside StartServer() would leave just that function; this wrapper ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  ASSERT_TRUE(Replies(client, EncodeRequest({"MULTI"}), kOk));
  std::string pings;
  std::string queued;
  // Exactly the bound, 10000 requests, with the 9-byte +QUEUED expected for each: 90,000 bytes of
  // replies.
  for (int i = 0; i < 10000; ++i) {
    pings += kPing;
    queued += kQueued;
  }
  // Sent as one pipelined burst. All must be accepted, which shows that the 10000th request still
  // fits.
  ASSERT_TRUE(Replies(client, pings, queued));
  // Request 10001 gets an error, not a closed connection, so the EXEC below can still be answered.
  EXPECT_TRUE(Replies(client, kPing,
                      "-ERR transaction too long: at most 10000 requests and "
                      "64 MiB of them are queued.\r\n"));
  // A single error line replaces the 10000 replies: the refused request spoils those already
  // queued too.
  EXPECT_TRUE(Replies(client, EncodeRequest({"EXEC"}), kExecAbort));
  // +PONG instead of +QUEUED proves that the failed EXEC ended the transaction.
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

// A connection that goes away inside MULTI, watching, leaves nothing: its
// queued writes never run, and a write of its key afterwards is fine.
TEST_F(TransactionTest, ConnectionClosedInsideMultiLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  {
    // A reference, so leaving this block does not close the connection; the block just keeps the
    // name from being used after Close().
    RawClient& client = Connect();
    // Comes before MULTI, as WATCH is refused inside one.
    ASSERT_TRUE(Replies(client, EncodeRequest({"WATCH", "k"}), kOk));
    ASSERT_TRUE(Replies(client, EncodeRequest({"MULTI"}), kOk));
    // Waiting for +QUEUED makes sure the server holds the write before the connection goes.
    // Otherwise a nil below could mean that the SET never arrived.
    ASSERT_TRUE(Replies(client, EncodeRequest({"SET", "k", "1"}), kQueued));
    // Neither EXEC nor DISCARD was sent, so the server has to drop the queue and the watch on its
    // own.
    client.Close();
  }
  RawClient& other = Connect();
  EXPECT_TRUE(Replies(other, EncodeRequest({"GET", "k"}), kNil));
  // Writes the very key that the closed connection was watching.
  EXPECT_TRUE(Replies(other, EncodeRequest({"SET", "k", "2"}), kOk));
  // The MULTI belonged to the closed connection; a new one starts outside any transaction.
  EXPECT_TRUE(Replies(other, EncodeRequest({"EXEC"}), kExecWithoutMulti));
}

}  // namespace
}  // namespace brindled::testing
