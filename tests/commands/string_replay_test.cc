// The records of the strings and counters commands, and of SET's and the
// expire family's later options, replay to what the clients saw: the same
// values and the same expiries, also where a command met a row whose time
// had passed (the replay may still hold such a row, and takes it as live).
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/commands/executor_fixture.h"

using brindled::NowMs;

namespace commands_test {
namespace {

// Milliseconds, the unit NowMs() counts in: 60 * 60 * 1000.
constexpr int64_t kHour = 3600000;

// One scenario of the replay test. The clients' run and the replay start from the same rows, so a
// case has to name whatever must exist before its first request.
struct ReplayCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
  // but letters, digits and underscores, or GoogleTest rejects the suite.
  const char* name;
  // Keys present before the clients' requests, with an expiry that had
  // passed: the replay starts from the same rows.
  std::vector<std::string> expiredKeys;
  // Run in order on one store. No reply may be an error, and together they must leave at least one
  // record, or the test fails before it replays anything.
  std::vector<Words> requests;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ReplayCase's namespace.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

// What a client reads of key: GET's reply and the row's expiry.
struct Seen {
  // The whole encoded reply, header included, so a missing key ("$-1\r\n") stays distinct from an
  // empty value ("$0\r\n\r\n").
  std::string value;
  // Stays nullopt when GET found no value.
  std::optional<int64_t> expiry;
  bool operator==(const Seen& other) const {
    return value == other.value && expiry == other.expiry;
  }
};

class StringReplayTest : public ExecutorTest,
                         public ::testing::WithParamInterface<ReplayCase> {
 protected:
  // The keys that get compared. A case that writes to a key outside this list would pass without
  // that key being checked, so extend the list along with the cases.
  static constexpr const char* kKeys[] = {"k", "a", "b", "c", "old"};

  // The caller passes now so that both calls in the test give the rows the same expiry. The value
  // is a number on purpose: an INCR that took the row as live would make 42, while a client for
  // whom the row is gone gets 1.
  void PutExpiredRows(int64_t now) {
    for (const std::string& key : GetParam().expiredKeys) {
      PutRow(0, key, "41", now - 1000);
    }
  }

  // Results come in the order of kKeys, which lets the test use one index for the key and for both
  // snapshots.
  std::vector<Seen> Read() {
    std::vector<Seen> seen;
    for (const char* key : kKeys) {
      Seen entry{Run({"GET", key}), std::nullopt};
      // The replayed store may still hold a row that the clients' store has dropped. Reading the
      // expiry just for keys that GET can see keeps such a leftover from counting as a difference.
      if (entry.value != "$-1\r\n") entry.expiry = RowExpiry(0, key);
      seen.push_back(entry);
    }
    return seen;
  }
};

// Runs the requests, snapshots what GET shows, then rebuilds the store from the records alone and
// compares the two snapshots key by key.
TEST_P(StringReplayTest, LandsOnWhatClientsSaw) {
  const int64_t now = NowMs();
  PutExpiredRows(now);
  for (const Words& request : GetParam().requests) {
    const std::string reply = Run(request);
    // A RESP error starts with "-". A null reply such as "$-1\r\n" starts with "$" and a negative
    // integer with ":", so both pass.
    EXPECT_NE(reply.substr(0, 1), "-") << Encoded(request) << ": " << reply;
  }
  // Must come before ClearStore(), which takes away the rows being read.
  const std::vector<Seen> client = Read();
  const std::vector<Record> records = TakeRecords();
  // With no records there would be nothing to replay, and a case that leaves no keys behind could
  // then match trivially.
  ASSERT_FALSE(records.empty());

  ClearStore();
  // Uses the same now as the first call, so the replay meets rows with identical expiries.
  PutExpiredRows(now);
  Replay(records);
  const std::vector<Seen> replayed = Read();
  for (size_t i = 0; i < client.size(); ++i) {
    EXPECT_EQ(replayed[i].value, client[i].value) << kKeys[i];
    EXPECT_EQ(replayed[i].expiry, client[i].expiry) << kKeys[i];
  }
}

// Computed once during static initialisation, so the cases that use it share one absolute time.
// The hour keeps that time ahead of the clock while the tests run.
const std::string kLater = std::to_string(NowMs() + kHour);

// Where rows had expired, the clients count from nothing: INCR gives 1, DECRBY 3 gives -3 and
// INCRBYFLOAT 2.5 gives 2.5. Applying the same steps to the leftover "41" would give 42, 38 and
// 43.5, which is how a record that depends on the old row shows up. In the plain counter case k
// goes 1, 42, 41, 51, and b ends on the lowest 64-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Commands, StringReplayTest,
    ::testing::Values(ReplayCase{"Counters",
                                 {},
                                 {{"INCR", "k"},
                                  {"INCRBY", "k", "41"},
                                  {"DECR", "k"},
                                  {"DECRBY", "k", "-10"},
                                  {"DECR", "a"},
                                  {"INCRBY", "b", "-9223372036854775808"}}},
                      ReplayCase{"CounterKeepsItsExpiry",
                                 {},
                                 {{"SET", "k", "10", "EX", "3600"},
                                  {"INCR", "k"},
                                  {"INCRBY", "k", "5"},
                                  {"DECRBY", "k", "2"},
                                  {"INCRBYFLOAT", "k", "0.25"},
                                  {"SET", "a", "1.5", "PXAT", kLater},
                                  {"INCRBYFLOAT", "a", "0.1"}}},
                      ReplayCase{"FloatTextReplaysExactly",
                                 {},
                                 {{"INCRBYFLOAT", "k", "0.1"},
                                  {"INCRBYFLOAT", "k", "0.2"},
                                  {"INCRBYFLOAT", "a", "3.0000000000000001"},
                                  {"INCRBYFLOAT", "a", "1e-20"},
                                  {"INCRBYFLOAT", "b", "1e400"}}},
                      ReplayCase{"CountersOnRowsExpiredThen",
                                 {"k", "a", "b"},
                                 {{"INCR", "k"},
                                  {"DECRBY", "a", "3"},
                                  {"INCRBYFLOAT", "b", "2.5"}}},
                      ReplayCase{"AppendAndSetRange",
                                 {},
                                 {{"APPEND", "k", "ab"},
                                  {"APPEND", "k", std::string("\0\r\n", 3)},
                                  {"SETRANGE", "k", "1", "XY"},
                                  {"SETRANGE", "a", "3", "z"},
                                  {"SET", "b", "v", "EX", "3600"},
                                  {"APPEND", "b", "w"},
                                  {"SETRANGE", "b", "5", "q"}}},
                      ReplayCase{"AppendAndSetRangeOnRowsExpiredThen",
                                 {"k", "a", "b"},
                                 {{"APPEND", "k", "ab"},
                                  {"SETRANGE", "a", "2", "z"},
                                  {"APPEND", "b", ""}}},
                      ReplayCase{"SetExGetSetGetDel",
                                 {"old"},
                                 {{"SETEX", "k", "3600", "v"},
                                  {"PSETEX", "a", "3600000", "w"},
                                  {"GETSET", "a", "x"},
                                  {"SET", "b", "v"},
                                  {"GETDEL", "b"},
                                  {"GETSET", "old", "new"}}},
                      ReplayCase{"GetExOptions",
                                 {"old"},
                                 {{"SET", "k", "v"},
                                  {"GETEX", "k", "EX", "3600"},
                                  {"SET", "a", "v", "EX", "100"},
                                  {"GETEX", "a", "PERSIST"},
                                  {"SET", "b", "v"},
                                  {"GETEX", "b", "PXAT", "1"},
                                  {"SET", "c", "v"},
                                  {"GETEX", "c", "PXAT", kLater},
                                  {"GETEX", "old", "EX", "10"}}},
                      ReplayCase{"SetGetAndKeepTtl",
                                 {"old", "b"},
                                 {{"SET", "k", "v", "EX", "3600"},
                                  {"SET", "k", "w", "KEEPTTL", "GET"},
                                  {"SET", "a", "v", "GET"},
                                  {"SET", "a", "x", "NX", "GET"},
                                  {"SET", "old", "fresh", "KEEPTTL"},
                                  {"SET", "b", "y", "XX", "GET"},
                                  {"SET", "c", "v"},
                                  {"SET", "c", "z", "GET", "EXAT", "1"}}},
                      ReplayCase{"ExpireConditions",
                                 {"old"},
                                 {{"SET", "k", "v"},
                                  {"EXPIRE", "k", "3600", "NX"},
                                  {"EXPIRE", "k", "7200", "GT"},
                                  {"PEXPIRE", "k", "60000", "LT"},
                                  {"SET", "a", "v"},
                                  {"EXPIREAT", "a", "0", "NX"},
                                  {"SET", "b", "v", "EX", "100"},
                                  {"PEXPIRE", "b", "-1", "XX"},
                                  {"SET", "c", "v"},
                                  {"PEXPIREAT", "c", kLater, "LT"},
                                  {"EXPIRE", "old", "100", "XX"}}}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) {
      // Names the instances after their case, for example
      // Commands/StringReplayTest.LandsOnWhatClientsSaw/Counters, instead of by index.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace commands_test
