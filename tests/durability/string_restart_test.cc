// Restarts of the real server after the strings and counters commands, and
// SET's and the expire family's later options: after SIGKILL the command
// log alone brings back what the clients saw, values and expiries, also of
// keys those commands made over rows whose time had passed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/durability/restart_fixture.h"

namespace durability_test {
namespace {

// Reads the wall clock rather than a steady one, because PXAT takes an absolute Unix time in
// milliseconds.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StringRestartTest : public RestartTest,
                          public ::testing::WithParamInterface<int> {
 protected:
  // The shard count goes into options_ during construction, so it is in place before the test body
  // first calls StartServer.
  StringRestartTest() { options_.Set("Shards", std::to_string(GetParam())); }
};

// The writes run on one server, their result is read back as the reference state, and the same
// read after a kill and a restart must match it. The explicit checks in between pin the reference
// itself; comparing the two states alone would also pass if both were wrong in the same way.
TEST_P(StringRestartTest, KillKeepsEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Client> client = Connect();
  // One hour ahead, as an absolute time, so the expiry of "ranged" stays far off for the whole
  // test.
  const std::string later = std::to_string(NowMs() + 3600000);
  // Rows whose time passes before the commands below meet them; the
  // sweeper is off, so they stay in the store (and in the log's replay).
  const std::vector<std::string> expiring = client->Pipeline({
      {"SET", "gone-incr", "41", "PX", "20"},
      {"SET", "gone-float", "41", "PX", "20"},
      {"SET", "gone-append", "xyz", "PX", "20"},
      {"SET", "gone-range", "xyz", "PX", "20"},
      {"SET", "gone-keep", "xyz", "PX", "20"},
  });
  for (const std::string& reply : expiring) EXPECT_EQ(reply, "+OK");
  // Five times the 20 ms given above, so the gone- rows have expired before the first command
  // touches them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Order matters within each key: later commands build on the value or expiry left by earlier
  // ones. For "cond", NX sets 3600 s because there is no expiry yet, GT raises it to 7200 s, and
  // LT lowers it to 1800 s.
  const std::vector<std::vector<std::string>> writes = {
      {"INCR", "counter"},
      {"INCRBY", "counter", "41"},
      {"DECRBY", "counter", "-10"},
      {"DECR", "counter"},
      {"SET", "ttl-counter", "10", "EX", "3600"},
      {"INCR", "ttl-counter"},
      {"INCRBYFLOAT", "ttl-counter", "0.5"},
      {"INCRBYFLOAT", "float", "0.1"},
      {"INCRBYFLOAT", "float", "0.2"},
      {"INCRBYFLOAT", "long", "3.0000000000000001"},
      {"INCR", "gone-incr"},
      {"INCRBYFLOAT", "gone-float", "1.5"},
      {"APPEND", "gone-append", "a"},
      {"SETRANGE", "gone-range", "2", "b"},
      {"SET", "gone-keep", "new", "KEEPTTL"},
      {"SETEX", "setex", "3600", "a"},
      {"PSETEX", "psetex", "3600000", "b"},
      {"SET", "swapped", "old", "EX", "100"},
      {"GETSET", "swapped", "new"},
      {"SET", "removed", "x"},
      {"GETDEL", "removed"},
      {"SET", "getex", "v"},
      {"GETEX", "getex", "EX", "3600"},
      {"SET", "persisted", "v", "EX", "100"},
      {"GETEX", "persisted", "PERSIST"},
      {"SET", "getex-gone", "v"},
      {"GETEX", "getex-gone", "PXAT", "1"},
      {"APPEND", "appended", "ab"},
      {"APPEND", "appended", std::string("\0\r\n", 3)},
      {"SET", "ranged", "abcd", "PXAT", later},
      {"SETRANGE", "ranged", "6", "Z"},
      {"SET", "kept", "v", "EX", "3600"},
      {"SET", "kept", "w", "KEEPTTL", "GET"},
      {"SET", "got", "x", "NX", "GET"},
      {"SET", "got", "y", "NX", "GET"},
      {"SET", "cond", "v"},
      {"EXPIRE", "cond", "3600", "NX"},
      {"EXPIRE", "cond", "7200", "GT"},
      {"PEXPIRE", "cond", "1800000", "LT"},
      {"SET", "cond-gone", "v", "EX", "100"},
      {"EXPIRE", "cond-gone", "-1", "XX"},
  };
  // The replies differ by command, and a nil is a valid answer to some of them, so only an error,
  // which starts with '-', counts as a failure.
  for (const std::string& reply : client->Pipeline(writes)) {
    EXPECT_NE(reply[0], '-') << reply;
  }
  // Must be read before the kill, since it is what the replayed state is compared with.
  const State before = client->ReadState();
  client.reset();
  // 0 + 1 + 41 + 10 - 1 = 51; DECRBY with -10 adds.
  EXPECT_EQ(before.at({0, "counter"}).value, "51");
  EXPECT_EQ(before.at({0, "float"}).value, "0.3");
  EXPECT_EQ(before.at({0, "long"}).value, "3.0000000000000001");
  EXPECT_EQ(before.at({0, "ttl-counter"}).value, "11.5");
  // INCR and INCRBYFLOAT change the value and leave the expiry in place.
  EXPECT_GT(before.at({0, "ttl-counter"}).pttl, 0);
  // An expired row counts as absent, so INCR starts from 0 and gives 1, not 42, and the new row
  // has no expiry.
  EXPECT_EQ(before.at({0, "gone-incr"}).value, "1");
  EXPECT_EQ(before.at({0, "gone-incr"}).pttl, -1);
  EXPECT_EQ(before.at({0, "gone-append"}).value, "a");
  // KEEPTTL finds no live row here, so the passed expiry must not carry over to the new value.
  EXPECT_EQ(before.at({0, "gone-keep"}).pttl, -1);
  EXPECT_EQ(before.count({0, "removed"}), 0u);
  // PXAT 1 is one millisecond after the epoch, long past, so GETEX removes the key. EXPIRE with -1
  // does the same to "cond-gone", where XX is met by the expiry set just before.
  EXPECT_EQ(before.count({0, "getex-gone"}), 0u);
  EXPECT_EQ(before.count({0, "cond-gone"}), 0u);

  ASSERT_NO_FATAL_FAILURE(KillServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const State after = Connect()->ReadState();
  ExpectSameState(before, after);
  // A counter's expiry survives the restart.
  EXPECT_GT(after.at({0, "ttl-counter"}).pttl, 3500000);
  // SETRANGE at offset 2 of an absent key pads with two zero bytes. Had replay written over the
  // expired "xyz", the value would be "xyb".
  EXPECT_EQ(after.at({0, "gone-range"}).value, std::string("\0\0b", 3));
}

INSTANTIATE_TEST_SUITE_P(Shards, StringRestartTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // GoogleTest wants unique parameter names made of letters, digits and
                           // underscores; these give 1Shards and 16Shards.
                           return std::to_string(info.param) + "Shards";
                         });

}  // namespace
}  // namespace durability_test
