// The command table: every name is found in any letter case and nothing
// else is, and each row says how its command is routed, where its keys are
// and what it records.
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/commands/executor_fixture.h"

namespace {

using brindled::CommandRoute;
using brindled::CommandRow;
using brindled::CountsBetween;
using brindled::CountsFrom;
using brindled::CountsOf;
using brindled::FindCommand;
using brindled::KeyCount;
using brindled::KeyPositions;
using brindled::TakesCount;
using commands_test::Words;

// Passes the view's length along with its pointer, so a name is looked up by its full size,
// embedded NUL bytes included. The result is the matching row, or null for an unknown name. The
// letter-case test compares these pointers directly.
const CommandRow* Find(std::string_view name) {
  return FindCommand(name.data(), static_cast<int64_t>(name.size()));
}

// What one row is expected to say, written out by hand so that it can disagree with the table.
struct RowCase {
  // Capital letters A to Z only: NamesMatchInAnyLetterCase derives the other spellings by shifting
  // each character from 'A' to 'a'.
  const char* name;
  CommandRoute route;
  // Element indexes, where 0 is the command name. A negative last counts back from the end of the
  // request, so -1 is its final element.
  KeyPositions keys;
  bool writesLog;
  // Element counts from 1 to 8 the row takes, as a string of 0 and 1.
  const char* counts;
};

// One key, right after the name, however many elements follow it.
constexpr KeyPositions kOne = {1, 1, 1};
// A first of 0 means no keys. The step of 0 is then never used to advance.
constexpr KeyPositions kNone = {0, 0, 0};

// Three tests below walk this list. A row added here also needs a request in kKeyCases, or
// KeysOfRequests fails. In the counts strings the first character stands for the name alone:
// "00111111" for SET refuses 1 and 2 elements and takes 3 to 8.
const RowCase kRowCases[] = {
    {"SET", CommandRoute::kKey, kOne, true, "00111111"},
    {"SETNX", CommandRoute::kKey, kOne, true, "00100000"},
    {"GET", CommandRoute::kKey, kOne, false, "01000000"},
    {"EXPIRE", CommandRoute::kKey, kOne, true, "00111111"},
    {"PEXPIRE", CommandRoute::kKey, kOne, true, "00111111"},
    {"EXPIREAT", CommandRoute::kKey, kOne, true, "00111111"},
    {"PEXPIREAT", CommandRoute::kKey, kOne, true, "00111111"},
    {"TTL", CommandRoute::kKey, kOne, false, "01000000"},
    {"PTTL", CommandRoute::kKey, kOne, false, "01000000"},
    {"PERSIST", CommandRoute::kKey, kOne, true, "01000000"},
    {"DEL", CommandRoute::kKey, {1, -1, 1}, true, "01111111"},
    {"EXISTS", CommandRoute::kKey, {1, -1, 1}, false, "01111111"},
    {"LOCK", CommandRoute::kKey, kOne, true, "00111111"},
    {"UNLOCK", CommandRoute::kKey, kOne, true, "00100000"},
    {"RENEWEX", CommandRoute::kKey, kOne, true, "00010000"},
    {"RENEWPX", CommandRoute::kKey, kOne, true, "00010000"},
    // Of several keys and the keyspace.
    {"UNLINK", CommandRoute::kKey, {1, -1, 1}, true, "01111111"},
    {"TOUCH", CommandRoute::kKey, {1, -1, 1}, false, "01111111"},
    {"MGET", CommandRoute::kKey, {1, -1, 1}, false, "01111111"},
    {"MSET", CommandRoute::kKey, {1, -1, 2}, true, "00111111"},
    {"MSETNX", CommandRoute::kKey, {1, -1, 2}, true, "00111111"},
    {"TYPE", CommandRoute::kKey, kOne, false, "01000000"},
    {"RENAME", CommandRoute::kKey, {1, 2, 1}, true, "00100000"},
    {"RENAMENX", CommandRoute::kKey, {1, 2, 1}, true, "00100000"},
    {"COPY", CommandRoute::kKey, {1, 2, 1}, true, "00111111"},
    {"RANDOMKEY", CommandRoute::kExact, kNone, false, "10000000"},
    {"SCAN", CommandRoute::kExact, kNone, false, "01111111"},
    {"PING", CommandRoute::kExact, kNone, false, "10000000"},
    {"QUIT", CommandRoute::kExact, kNone, false, "10000000"},
    {"DBSIZE", CommandRoute::kExact, kNone, false, "10000000"},
    {"FLUSHDB", CommandRoute::kExact, kNone, true, "10000000"},
    {"FLUSHALL", CommandRoute::kExact, kNone, true, "10000000"},
    {"KEYS", CommandRoute::kExact, kNone, false, "01000000"},
    {"SELECT", CommandRoute::kExact, kNone, false, "01000000"},
    {"AUTH", CommandRoute::kAuth, kNone, false, "01100000"},
    {"INFO", CommandRoute::kByName, kNone, false, "11111111"},
    {"ECHO", CommandRoute::kByName, kNone, false, "01000000"},
    {"HELLO", CommandRoute::kByName, kNone, false, "11111111"},
    {"CLIENT", CommandRoute::kByName, kNone, false, "01111111"},
    {"CONFIG", CommandRoute::kByName, kNone, false, "01111111"},
    {"COMMAND", CommandRoute::kByName, kNone, false, "11111111"},
    // Strings and counters.
    {"SETEX", CommandRoute::kKey, kOne, true, "00010000"},
    {"PSETEX", CommandRoute::kKey, kOne, true, "00010000"},
    {"GETSET", CommandRoute::kKey, kOne, true, "00100000"},
    {"GETDEL", CommandRoute::kKey, kOne, true, "01000000"},
    {"GETEX", CommandRoute::kKey, kOne, true, "01111111"},
    {"APPEND", CommandRoute::kKey, kOne, true, "00100000"},
    {"STRLEN", CommandRoute::kKey, kOne, false, "01000000"},
    {"GETRANGE", CommandRoute::kKey, kOne, false, "00010000"},
    {"SETRANGE", CommandRoute::kKey, kOne, true, "00010000"},
    {"INCR", CommandRoute::kKey, kOne, true, "01000000"},
    {"DECR", CommandRoute::kKey, kOne, true, "01000000"},
    {"INCRBY", CommandRoute::kKey, kOne, true, "00100000"},
    {"DECRBY", CommandRoute::kKey, kOne, true, "00100000"},
    {"INCRBYFLOAT", CommandRoute::kKey, kOne, true, "00100000"},
};

// Looks up each expected row by name and compares it field by field. The accepted element counts
// are compared by probing the row's mask, not by comparing masks.
TEST(CommandTableTest, EveryRowAsItIsRouted) {
  for (const RowCase& c : kRowCases) {
    const CommandRow* row = Find(c.name);
    // Must be fatal, since the lines after it dereference row.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->route, c.route) << c.name;
    EXPECT_EQ(row->keys.first, c.keys.first) << c.name;
    EXPECT_EQ(row->keys.last, c.keys.last) << c.name;
    EXPECT_EQ(row->keys.step, c.keys.step) << c.name;
    EXPECT_EQ(row->writesLog, c.writesLog) << c.name;
    // Checks both directions: a kAuth row must have no handler, and a row of any other route must
    // have one.
    EXPECT_EQ(row->handler == nullptr, c.route == CommandRoute::kAuth)
        << c.name;
    // HELLO alone may run before authentication, with its AUTH option.
    EXPECT_EQ(row->authOption, std::string_view(c.name) == "HELLO") << c.name;
    std::string counts;
    // Starts at 1 because the command name counts as an element. For TTL, which takes only 2, the
    // loop builds "01000000". The upper end must match the length of the strings in kRowCases.
    for (int n = 1; n <= 8; ++n) {
      counts.push_back(TakesCount(row->counts, n) ? '1' : '0');
    }
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

// The elements a request's keys are in, read from its row's key positions as a
// client library reads a command table.
std::vector<int> KeyElements(const CommandRow& row, int count) {
  std::vector<int> elements;
  // Also keeps a step of 0 out of the loop below: with {0, 0, 0} it would stay at 0 forever.
  if (row.keys.first <= 0) return elements;
  // For DEL a b the count is 3 and last is -1, which gives 2, the index of "b".
  const int last = row.keys.last < 0 ? count + row.keys.last : row.keys.last;
  // A fixed last beyond the request yields no keys at all, not the part that is there: GET alone
  // has count 1 and last 1. With a negative last and the name alone, as in EXISTS, last becomes 0
  // and the loop does not run.
  if (last >= count) return elements;
  // The step skips values between keys: MSET a 1 b 2 c 3 has 7 elements, so last is 6 and the loop
  // visits 1, 3 and 5.
  for (int i = row.keys.first; i <= last; i += row.keys.step) {
    elements.push_back(i);
  }
  return elements;
}

// A request and the indexes of the elements that are its keys, in ascending order.
struct KeyCase {
  // The first element must hold a value, as KeysOfRequests dereferences it for the name.
  Words request;
  std::vector<int> keys;
};

// Every row at least once, at the counts it takes and some it does not.
const KeyCase kKeyCases[] = {
    {{"SET", "k", "v"}, {1}},
    {{"SET", "k", "v", "EX", "10", "NX"}, {1}},
    {{"SETNX", "k", "v"}, {1}},
    {{"GET", "k"}, {1}},
    {{"GET"}, {}},
    {{"GET", "k", "extra"}, {1}},
    {{"EXPIRE", "k", "10"}, {1}},
    {{"PEXPIRE", "k", "10"}, {1}},
    {{"EXPIREAT", "k", "10"}, {1}},
    {{"PEXPIREAT", "k", "10"}, {1}},
    {{"TTL", "k"}, {1}},
    {{"PTTL", "k"}, {1}},
    {{"PERSIST", "k"}, {1}},
    {{"DEL", "k"}, {1}},
    {{"DEL", "a", "b"}, {1, 2}},
    // Of several keys and the keyspace.
    {{"UNLINK", "a", "b", "c"}, {1, 2, 3}},
    {{"TOUCH", "a"}, {1}},
    {{"MGET", "a", "b"}, {1, 2}},
    {{"MSET", "a", "1"}, {1}},
    {{"MSET", "a", "1", "b", "2", "c", "3"}, {1, 3, 5}},
    {{"MSETNX", "a", "1", "b", "2"}, {1, 3}},
    {{"TYPE", "k"}, {1}},
    {{"RENAME", "a", "b"}, {1, 2}},
    {{"RENAMENX", "a", "b"}, {1, 2}},
    {{"COPY", "a", "b"}, {1, 2}},
    {{"COPY", "a", "b", "DB", "1", "REPLACE"}, {1, 2}},
    {{"RANDOMKEY"}, {}},
    {{"SCAN", "0", "COUNT", "10"}, {}},
    {{"EXISTS", "k"}, {1}},
    {{"EXISTS", "a", "b"}, {1, 2}},
    {{"EXISTS", "a", "b", "c", "d", "e"}, {1, 2, 3, 4, 5}},
    {{"EXISTS"}, {}},
    {{"LOCK", "k", "owner"}, {1}},
    {{"LOCK", "k", "owner", "EX", "10"}, {1}},
    {{"UNLOCK", "k", "owner"}, {1}},
    {{"RENEWEX", "k", "owner", "10"}, {1}},
    {{"RENEWPX", "k", "owner", "10"}, {1}},
    {{"PING"}, {}},
    {{"PING", "hello"}, {}},
    {{"QUIT"}, {}},
    {{"DBSIZE"}, {}},
    {{"FLUSHDB"}, {}},
    {{"FLUSHALL"}, {}},
    {{"KEYS", "*"}, {}},
    {{"SELECT", "1"}, {}},
    {{"AUTH", "pw"}, {}},
    {{"INFO"}, {}},
    {{"INFO", "keyspace"}, {}},
    {{"ECHO", "k"}, {}},
    {{"HELLO", "2", "AUTH", "default", "pw"}, {}},
    {{"CLIENT", "SETNAME", "n"}, {}},
    {{"CONFIG", "GET", "port"}, {}},
    {{"COMMAND", "INFO", "get"}, {}},
    {{"AUTH", "default", "pw"}, {}},
    // Strings and counters.
    {{"SETEX", "k", "10", "v"}, {1}},
    {{"PSETEX", "k", "10", "v"}, {1}},
    {{"GETSET", "k", "v"}, {1}},
    {{"GETDEL", "k"}, {1}},
    {{"GETEX", "k", "EX", "10"}, {1}},
    {{"APPEND", "k", "v"}, {1}},
    {{"STRLEN", "k"}, {1}},
    {{"GETRANGE", "k", "0", "-1"}, {1}},
    {{"SETRANGE", "k", "0", "v"}, {1}},
    {{"INCR", "k"}, {1}},
    {{"DECR", "k"}, {1}},
    {{"INCRBY", "k", "5"}, {1}},
    {{"DECRBY", "k", "5"}, {1}},
    {{"INCRBYFLOAT", "k", "1.5"}, {1}},
    {{"SET", "k", "v", "NX", "GET", "EX", "10"}, {1}},
    {{"EXPIRE", "k", "10", "NX"}, {1}},
};

// Compares the expected keys with two readings of the same row: KeyElements gives the positions,
// KeyCount only their number. Neither result depends on the row taking that many elements: GET k
// extra still has its key at 1.
TEST(CommandTableTest, KeysOfRequests) {
  for (const RowCase& row : kRowCases) {
    bool covered = false;
    // The match is exact, so a request only covers its row when its name is spelled in capitals.
    for (const KeyCase& c : kKeyCases) covered |= *c.request[0] == row.name;
    EXPECT_TRUE(covered) << row.name << " has no request below";
  }
  for (const KeyCase& c : kKeyCases) {
    const std::string name = *c.request[0];
    const CommandRow* row = Find(name);
    ASSERT_NE(row, nullptr) << name;
    const int count = static_cast<int>(c.request.size());
    EXPECT_EQ(KeyElements(*row, count), c.keys)
        << name << " of " << count << " elements";
    EXPECT_EQ(KeyCount(*row, count), static_cast<int>(c.keys.size()))
        << name << " of " << count << " elements";
  }
}

// Tries KeyCount on bare positions, including ones that kRowCases does not have, such as {1, -2,
// 2}.
TEST(CommandTableTest, KeyCountOfPositions) {
  struct PositionsCase {
    KeyPositions keys;
    int count;
    int expected;
  };
  // With {1, -2, 2} and 5 elements, last is 3 and the keys are 1 and 3, so 2 are expected. With
  // {2, 3, 1} and 3 elements, last lies outside the request and the answer is 0, although element
  // 2 exists; a fourth element makes it 2.
  const PositionsCase cases[] = {
      {{0, 0, 0}, 1, 0},  {{0, 0, 0}, 5, 0},    {{1, 1, 1}, 1, 0},
      {{1, 1, 1}, 2, 1},  {{1, 1, 1}, 9, 1},    {{1, -1, 1}, 1, 0},
      {{1, -1, 1}, 2, 1}, {{1, -1, 1}, 40, 39}, {{1, -1, 2}, 5, 2},
      {{1, -2, 2}, 5, 2}, {{2, 3, 1}, 3, 0},    {{2, 3, 1}, 4, 2},
  };
  for (const PositionsCase& c : cases) {
    // A row made on the spot, outside the table. Only its positions vary between the cases.
    const CommandRow row{"X", CommandRoute::kKey, 0, c.keys, false, nullptr};
    EXPECT_EQ(KeyCount(row, c.count), c.expected)
        << int{c.keys.first} << "," << int{c.keys.last} << ","
        << int{c.keys.step} << " of " << c.count;
  }
}

TEST(CommandTableTest, NamesMatchInAnyLetterCase) {
  for (const RowCase& c : kRowCases) {
    std::string lower(c.name);
    std::string mixed(c.name);
    for (size_t i = 0; i < lower.size(); ++i) {
      lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
      // Lowers every second letter from the first on, so GET becomes "gEt".
      if (i % 2 == 0) mixed[i] = lower[i];
    }
    // Compares addresses: each spelling must lead to the very same row. Two nulls would be equal
    // too, so it is EveryRowAsItIsRouted that shows the capital name is found.
    EXPECT_EQ(Find(lower), Find(c.name)) << lower;
    EXPECT_EQ(Find(mixed), Find(c.name)) << mixed;
  }
}

// Near misses of real names, which a lookup that compares only a prefix, or only some of the
// letters, would accept.
TEST(CommandTableTest, OtherNamesAreUnknown) {
  // Among them are names cut short or one letter too long, a trailing space, and SET with a byte
  // outside ASCII in place of its E. INCRBYFLOAT, the longest name in kRowCases, is tried one
  // letter shorter and one longer.
  const char* names[] = {
      "",           "S",          "SE",        "SETX",
      "GETS",       "PINGG",      "PIN",       "EXPIREATT",
      "PEXPIREA",   "FLUSH",      "FLUSHALLS", "S\x85T",
      "SELECTS",    "ZZZZZZZZZZ", "INFO ",     "INCRBYFLOATS",
      "INCRBYFLOA", "GETRANGES"};
  for (const char* name : names) {
    EXPECT_EQ(Find(name), nullptr) << name;
  }
  // The explicit length of 4 keeps the NUL in the view. Built from the literal alone, the view
  // would end before it and name SET.
  EXPECT_EQ(Find(std::string_view("SET\0", 4)), nullptr);
  // A null pointer must give null even when the length claims three bytes.
  EXPECT_EQ(FindCommand(nullptr, 3), nullptr);
  // A request whose first element has no value names no command. The next check shows that the
  // name is taken from the first element, in any letter case.
  EXPECT_EQ(FindCommand(*commands_test::MakeRequest({std::nullopt})), nullptr);
  EXPECT_EQ(FindCommand(*commands_test::MakeRequest({"get", "k"})),
            Find("GET"));
}

// A range from CountsFrom has no upper end, so 1000 is taken as 31 is, while a closed range must
// refuse 1000 just as it refuses 7.
TEST(CommandTableTest, CountMasks) {
  EXPECT_TRUE(TakesCount(CountsFrom(2), 2));
  EXPECT_TRUE(TakesCount(CountsFrom(2), 31));
  EXPECT_TRUE(TakesCount(CountsFrom(2), 1000));
  EXPECT_FALSE(TakesCount(CountsFrom(2), 1));
  EXPECT_TRUE(TakesCount(CountsBetween(3, 6), 6));
  EXPECT_FALSE(TakesCount(CountsBetween(3, 6), 7));
  EXPECT_FALSE(TakesCount(CountsBetween(3, 6), 1000));
  // Joining two counts keeps the gap between them: 3 and 5 are in the mask, 4 is not.
  EXPECT_FALSE(TakesCount(CountsOf(3) | CountsOf(5), 4));
}

}  // namespace
