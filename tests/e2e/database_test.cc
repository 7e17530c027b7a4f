// DBSIZE, FLUSHDB, FLUSHALL and KEYS, byte for byte, with database selection;
// also a KEYS reply of thousands of keys and the sweeper's removal of
// expired rows.
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/data_script.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

// The order in which KEYS lists several keys is not fixed, so these replies are compared as a set.
// Replies of one key or none are compared byte for byte.
const Expect kKeysAB = Expect::KeysInAnyOrder({"a", "b"});

// Some replies rest on arithmetic. 4294967311 is 2^32 + 15, so it wraps to 15 and lists database
// 15; 2147483648 wraps to a negative number, which lists database 0, empty in that script. "05" is
// a number and finds f in database 5, whereas "+5" is a pattern and finds the key of that name in
// the selected database 0. In ExpiredRowIsCountedNotListed, GET is what removes the row: DBSIZE
// falls from 2 to 1 after it, and the KEYS before it left the count alone.
const Script kDatabaseScripts[] = {
    {"EmptyDatabase", {{{"DBSIZE"}, kZero}, {{"KEYS", "0"}, "*0\r\n"}}},
    {"TwoKeys",
     {{{"SET", "a", "1"}, kOk},
      {{"SET", "b", "2"}, kOk},
      {{"DBSIZE"}, ":2\r\n"},
      {{"KEYS", "0"}, kKeysAB}}},
    {"OneKeyExactly",
     {{{"SET", "key", "v"}, kOk}, {{"KEYS", "0"}, "*1\r\n$3\r\nkey\r\n"}}},
    {"LowerCaseNames",
     {{{"SET", "a", "1"}, kOk},
      {{"dbsize"}, kOne},
      {{"keys", "0"}, "*1\r\n$1\r\na\r\n"},
      {{"flushdb"}, kOk},
      {{"flushall"}, kOk},
      {{"dbsize"}, kZero}}},
    // A number names the database to list; anything else is a pattern
    // over the selected database (tests/e2e/keys_pattern_test.cc).
    {"KeysStarListsSelectedDatabase",
     {{{"SET", "a", "1"}, kOk},
      {{"SET", "b", "2"}, kOk},
      {{"KEYS", "*"}, kKeysAB},
      {{"SELECT", "3"}, kOk},
      {{"SET", "c", "3"}, kOk},
      {{"KEYS", "*"}, "*1\r\n$1\r\nc\r\n"},
      {{"KEYS", "0"}, kKeysAB}}},
    {"KeysNegativeListsDatabaseZero",
     {{{"SET", "a", "1"}, kOk},
      {{"SELECT", "3"}, kOk},
      {{"SET", "c", "1"}, kOk},
      {{"KEYS", "-3"}, "*1\r\n$1\r\na\r\n"}}},
    {"KeysAbove15ListsDatabase15",
     {{{"SELECT", "15"}, kOk},
      {{"SET", "z", "1"}, kOk},
      {{"SELECT", "0"}, kOk},
      {{"SET", "a", "1"}, kOk},
      {{"KEYS", "99"}, "*1\r\n$1\r\nz\r\n"},
      {{"KEYS", "15"}, "*1\r\n$1\r\nz\r\n"}}},
    // Only digits, after one '-' at most, make a number.
    {"KeysNumberWithBlanksOrSignIsAPattern",
     {{{"SELECT", "5"}, kOk},
      {{"SET", "f", "1"}, kOk},
      {{"SELECT", "0"}, kOk},
      {{"SET", "+5", "1"}, kOk},
      {{"KEYS", " 5x"}, "*0\r\n"},
      {{"KEYS", "5x"}, "*0\r\n"},
      {{"KEYS", "--5"}, "*0\r\n"},
      {{"KEYS", "-"}, "*0\r\n"},
      {{"KEYS", "+5"}, "*1\r\n$2\r\n+5\r\n"},
      {{"KEYS", "05"}, "*1\r\n$1\r\nf\r\n"},
      {{"KEYS", "-0"}, "*1\r\n$2\r\n+5\r\n"}}},
    {"KeysPast32BitsWraps",
     {{{"SELECT", "15"}, kOk},
      {{"SET", "z", "1"}, kOk},
      {{"KEYS", "4294967311"}, "*1\r\n$1\r\nz\r\n"},
      {{"KEYS", "2147483648"}, "*0\r\n"}}},
    // A nil argument is the empty pattern, which no key matches.
    {"KeysNilArgumentListsNothing",
     {{{"SET", "a", "1"}, kOk},
      Step::Raw("*2\r\n$4\r\nKEYS\r\n$-1\r\n", "*0\r\n")}},
    {"KeysNumberIgnoresSelectedDatabase",
     {{{"SET", "a", "1"}, kOk},
      {{"SET", "b", "2"}, kOk},
      {{"SELECT", "3"}, kOk},
      {{"SET", "c", "3"}, kOk},
      {{"KEYS", "0"}, kKeysAB},
      {{"KEYS", "3"}, "*1\r\n$1\r\nc\r\n"},
      {{"DBSIZE"}, kOne}}},
    {"KeysOfBinaryAndLongKeys",
     {{{"SET", "a\r\nb", "1"}, kOk},
      {{"SET", kKey128, "2"}, kOk},
      {{"KEYS", "0"}, Expect::KeysInAnyOrder({"a\r\nb", kKey128})}}},
    // Expired rows stay counted until something removes them; KEYS lists
    // live keys only.
    {"ExpiredRowIsCountedNotListed",
     {{{"SET", "a", "1", "PX", "50"}, kOk},
      {{"SET", "b", "2"}, kOk},
      Step::Pause(150),
      {{"DBSIZE"}, ":2\r\n"},
      {{"KEYS", "0"}, "*1\r\n$1\r\nb\r\n"},
      {{"GET", "a"}, kNil},
      {{"DBSIZE"}, kOne}}},

    // Flushes.
    {"FlushdbEmptiesSelectedDatabaseOnly",
     {{{"SET", "a", "1"}, kOk},
      {{"SELECT", "3"}, kOk},
      {{"SET", "c", "1"}, kOk},
      {{"SET", "d", "1"}, kOk},
      {{"DBSIZE"}, ":2\r\n"},
      {{"FLUSHDB"}, kOk},
      {{"DBSIZE"}, kZero},
      {{"KEYS", "3"}, "*0\r\n"},
      {{"SELECT", "0"}, kOk},
      {{"DBSIZE"}, kOne},
      {{"GET", "a"}, Bulk("1")}}},
    {"FlushallEmptiesEveryDatabase",
     {{{"SET", "a", "1"}, kOk},
      {{"SELECT", "3"}, kOk},
      {{"SET", "c", "1"}, kOk},
      {{"SELECT", "15"}, kOk},
      {{"SET", "z", "1"}, kOk},
      {{"FLUSHALL"}, kOk},
      {{"DBSIZE"}, kZero},
      {{"KEYS", "0"}, "*0\r\n"},
      {{"KEYS", "3"}, "*0\r\n"},
      {{"SELECT", "0"}, kOk},
      {{"GET", "a"}, kNil}}},
    {"FlushOfEmptyDatabase", {{{"FLUSHDB"}, kOk}, {{"FLUSHALL"}, kOk}}},
    {"SetAfterFlush",
     {{{"SET", "a", "1"}, kOk},
      {{"FLUSHALL"}, kOk},
      {{"SET", "a", "2"}, kOk},
      {{"GET", "a"}, Bulk("2")},
      {{"DBSIZE"}, kOne}}},

    // Shapes decided by the dispatcher.
    {"DbsizeWithArgument", {{{"DBSIZE", "x"}, kNotSupported}}},
    {"FlushdbWithArgument",
     {{{"SET", "a", "1"}, kOk},
      {{"FLUSHDB", "x"}, kNotSupported},
      {{"DBSIZE"}, kOne}}},
    {"FlushallWithArgument", {{{"FLUSHALL", "x"}, kNotSupported}}},
    {"KeysAlone", {{{"KEYS"}, kWrongArity}}},
    {"KeysWithTwoArguments", {{{"KEYS", "0", "1"}, kNotSupported}}},
};

// Adds these scripts to the shared DataScriptTest, which runs with the sweeper off; the cases that
// count expired rows depend on that. The tests below start their servers themselves, so they
// choose their own options.
INSTANTIATE_TEST_SUITE_P(Database, DataScriptTest,
                         ::testing::ValuesIn(kDatabaseScripts), CaseName());

using DatabaseTest = ServerTest;

// Checks a KEYS reply far larger than those in the table. With key:0 to key:2999 it comes to 40897
// bytes, so the client has to gather it over several reads if it arrives in pieces.
TEST_F(DatabaseTest, KeysListsThousandsOfKeys) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  // The DBSIZE reply below spells this number out as ":3000\r\n", so the two must change together.
  constexpr int kCount = 3000;
  std::string batch, replies;
  std::set<std::string> keys;
  for (int i = 0; i < kCount; ++i) {
    std::string key = "key:" + std::to_string(i);
    // The requests are joined and sent as one batch, and the replies are expected back to back in
    // the same order, which saves 3000 round trips.
    batch += EncodeRequest({"SET", key, std::to_string(i)});
    replies += kOk;
    // The names are collected in a set because the KEYS reply may list them in any order.
    keys.insert(key);
  }
  // Fatal on failure, since the count and the listing below mean nothing unless all the keys were
  // stored.
  ASSERT_TRUE(Replies(client, batch, replies));
  EXPECT_TRUE(Replies(client, EncodeRequest({"DBSIZE"}), ":3000\r\n"));
  // Sent and read by hand instead of through Replies, which takes exact bytes, while the order of
  // this reply is unknown.
  ASSERT_TRUE(client.Send(EncodeRequest({"KEYS", "0"})));
  std::string reply = ReadReply(client);
  EXPECT_TRUE(Expect::KeysInAnyOrder(keys).Matches(reply))
      << Printable(reply, 300);
  // Bytes left over from the long reply would be read here in place of the pong.
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

// With the sweeper on, expired rows that nobody reads disappear by
// themselves, and a lock whose row is gone can be taken again (polled for,
// bounded by the harness's wait).
TEST_F(DatabaseTest, SweeperRemovesExpiredRows) {
  ServerOptions options;
  // DataScriptTest sets this option to "0" to keep the sweeper off; here it has to run.
  options.Set("IntervalDelExpire", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& client = Connect();
  // Two rows get an expiry of 50 ms, one a lock and one a plain value, and a third gets none. The
  // count must therefore settle at exactly 1: a higher one means that an expired row is still
  // there, and 0 that a live row was lost.
  ASSERT_TRUE(
      Replies(client, EncodeRequest({"LOCK", "k", "a", "PX", "50"}), kOk));
  ASSERT_TRUE(
      Replies(client, EncodeRequest({"SET", "v", "1", "PX", "50"}), kOk));
  ASSERT_TRUE(Replies(client, EncodeRequest({"SET", "keep", "1"}), kOk));
  // The steady clock keeps a change of the system time from cutting the wait short or drawing it
  // out.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  std::string count;
  while (std::chrono::steady_clock::now() < deadline) {
    // DBSIZE is the command to poll with because it counts expired rows without removing them. A
    // GET on k or v could remove the row itself, and the test would then pass with no sweeper at
    // work.
    ASSERT_TRUE(client.Send(EncodeRequest({"DBSIZE"})));
    count = ReadReply(client);
    // If the deadline passes first, count keeps the last reply, and the check after the loop
    // reports it.
    if (count == ":1\r\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Printable turns the CR and LF into visible escapes, hence the doubled backslashes in the
  // expected text.
  EXPECT_EQ(Printable(count), ":1\\r\\n");
  // The count of 1 has already shown that the first owner's row is gone, so owner b meets no row
  // here, not merely an expired one.
  EXPECT_TRUE(Replies(client, EncodeRequest({"LOCK", "k", "b"}), kOk));
  // Shows that the one remaining row is the key without an expiry, with its value intact.
  EXPECT_TRUE(Replies(client, EncodeRequest({"GET", "keep"}), "$1\r\n1\r\n"));
}

}  // namespace
}  // namespace brindled::testing
