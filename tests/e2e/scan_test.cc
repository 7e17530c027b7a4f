// SCAN over the real server: whole iterations over many shards while other
// connections write, delete and let keys expire, every key that stayed
// returned; cursors handed between connections; the cursor and option
// replies redis-server 7 gives.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/data_script.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

// A finished iteration: cursor 0 and no keys. The same reply comes from an empty database, from a
// filter that matches nothing and from a cursor the server does not know.
constexpr char kEnded[] = "*2\r\n$1\r\n0\r\n*0\r\n";

// The edges pinned here: a repeated MATCH takes the last pattern, so "x*" then "s*" still finds
// "s"; TYPE ignores case; -1 and 18446744073709551615 (2^64 - 1) parse as cursors, while one more
// is refused; COUNT 0 is a syntax error but COUNT x a number error.
const Script kScanScripts[] = {
    {"ScanOfEmptyDatabase", {{{"SCAN", "0"}, kEnded}}},
    {"ScanOfOneKey",
     {{{"SET", "s", "v"}, kOk},
      {{"SCAN", "0"}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", "0", "TYPE", "STRING"}, "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", "0", "TYPE", "hash"}, kEnded},
      {{"SCAN", "0", "MATCH", "x*", "COUNT", "5", "MATCH", "s*"},
       "*2\r\n$1\r\n0\r\n*1\r\n$1\r\ns\r\n"},
      {{"SCAN", "0", "MATCH", "x*"}, kEnded},
      {{"SELECT", "1"}, kOk},
      {{"SCAN", "0"}, kEnded}}},
    {"ScanUnknownCursorsEnd",
     {{{"SET", "s", "v"}, kOk},
      {{"SCAN", "12345"}, kEnded},
      {{"SCAN", "-1"}, kEnded},
      {{"SCAN", "18446744073709551615"}, kEnded}}},
    {"ScanInvalidCursors",
     {{{"SCAN", "abc"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "18446744073709551616"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", " 0"}, "-ERR invalid cursor\r\n"},
      {{"SCAN"}, kWrongArity}}},
    {"ScanOptionRefusals",
     {{{"SCAN", "0", "MATCH"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "FOO", "bar"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "COUNT", "0"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "COUNT", "x"},
       "-ERR value is not an integer or out of range\r\n"}}},
};

INSTANTIATE_TEST_SUITE_P(Scan, DataScriptTest,
                         ::testing::ValuesIn(kScanScripts), CaseName());

// The cursor and keys of a SCAN reply; false for any other reply.
bool ParseScan(const std::string& reply, std::string* cursor,
               std::vector<std::string>* keys) {
  // Searching from offset 4 steps over the outer "*2\r\n"; the first "\r\n*" after it is where the
  // cursor ends and the key array begins.
  const size_t end = reply.find("\r\n*", 4);
  if (reply.compare(0, 5, "*2\r\n$") != 0 || end == std::string::npos) {
    return false;
  }
  // In "*2\r\n$1\r\n0\r\n*0\r\n" digits is 6 and end is 9, so the cursor is the one byte at offset
  // 8.
  const size_t digits = reply.find("\r\n", 5);
  *cursor = reply.substr(digits + 2, end - digits - 2);
  // Skipping the two line-end bytes leaves the text starting at the "*" of the key array.
  return SplitBulkArray(reply.substr(end + 2), keys);
}

constexpr int kStableKeys = 10000;
#ifdef BRINDLED_E2E_SANITIZED
constexpr int kIterations = 1;
#else
constexpr int kIterations = 3;
#endif

class ScanDuringWritesTest : public ServerTest,
                             public ::testing::WithParamInterface<int> {};

// Writers add and delete churn keys, with short expiries too; the scans
// go on from two connections in turn, with COUNTs small and large.
TEST_P(ScanDuringWritesTest, EveryKeyThatStayedIsReturned) {
  // The parameter is the shard count.
  ServerOptions options;
  options.Set("Shards", std::to_string(GetParam()));
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& loader = Connect();
  std::string load;
  for (int i = 0; i < kStableKeys; ++i) {
    load += EncodeRequest({"SET", "stable:" + std::to_string(i), "v"});
  }
  // All 10000 keys must be acknowledged before any scan starts, since the final count takes them
  // as present throughout.
  ASSERT_TRUE(loader.Send(load));
  std::string expected;
  for (int i = 0; i < kStableKeys; ++i) expected += kOk;
  ASSERT_EQ(loader.Read(expected.size()), expected);

  std::vector<RawClient*> writers;
  // Connections are opened here because the fixture belongs to the test's thread; each writer
  // thread then uses only its own.
  for (int w = 0; w < 4; ++w) writers.push_back(&Connect());
  RawClient& first = Connect();
  RawClient& second = Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> batches{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      RawClient& client = *writers[static_cast<size_t>(w)];
      for (int n = 0; !stop.load(); ++n) {
        const std::string prefix = "churn:" + std::to_string(w) + ":";
        std::string batch =
            EncodeRequest({"SET", prefix + std::to_string(n), "v"});
        // The "x" names are never deleted by DEL, so only their 5 ms expiry removes them.
        batch += EncodeRequest(
            {"SET", prefix + "x" + std::to_string(n), "v", "PX", "5"});
        // Lagging ten behind keeps about ten plain keys alive per writer. The reply varies: batch
        // 0 names keys that never existed (:0), batch 10 removes key 0 (:1). Hence only its ':' is
        // checked below.
        batch += EncodeRequest({"DEL", prefix + std::to_string(n - 10),
                                prefix + std::to_string(n - 11)});
        // Overwrites a stable key without ever removing it, so scans must still return it. Writer
        // 2 in batch 1 hits stable:33.
        batch += EncodeRequest(
            {"SET", "stable:" + std::to_string((n * 31 + w) % kStableKeys),
             "w"});
        // Replies are read in request order: two SETs, the DEL, the last SET.
        if (!client.Send(batch) || ReadReply(client) != kOk ||
            ReadReply(client) != kOk || ReadReply(client)[0] != ':' ||
            ReadReply(client) != kOk) {
          ++wrong;
          return;
        }
        ++batches;
      }
    });
  }
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    std::set<std::string> seen;
    std::string cursor = "0";
    int calls = 0;
    // The test comes after the call because cursor 0 both starts and ends an iteration; the cap on
    // calls bounds one that never gets back to 0.
    do {
      RawClient& client = calls % 2 == 0 ? first : second;
      // Alternating connections by two and counts by three gives both connections both counts
      // within six calls.
      const std::string count = calls % 3 == 0 ? "1000" : "37";
      ASSERT_TRUE(client.Send(EncodeRequest({"SCAN", cursor, "COUNT", count})));
      std::vector<std::string> keys;
      const std::string reply = ReadReply(client);
      ASSERT_TRUE(ParseScan(reply, &cursor, &keys)) << reply.substr(0, 80);
      for (const std::string& key : keys) {
        EXPECT_TRUE(key.rfind("stable:", 0) == 0 || key.rfind("churn:", 0) == 0)
            << key;
        // A set, so a key returned twice counts once.
        seen.insert(key);
      }
      ++calls;
    } while (cursor != "0" && calls < 100000);
    int stable = 0;
    for (const std::string& key : seen) stable += key.rfind("stable:", 0) == 0;
    EXPECT_EQ(stable, kStableKeys) << iteration;
  }
  // Writers stop only after the last iteration, and joining them makes the counters final.
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(batches, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, ScanDuringWritesTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Yields "1Shards" and "16Shards"; GoogleTest needs unique names of
                           // letters, digits and underscores.
                           return std::to_string(info.param) + "Shards";
                         });

}  // namespace
}  // namespace brindled::testing
