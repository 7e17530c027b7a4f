// The command table: every name is found in any letter case and nothing
// else is, and each row says how its command is routed, what it needs and
// what it records.
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/commands/executor_fixture.h"

namespace {

using brindled::CommandRoute;
using brindled::CommandRow;
using brindled::CountsBetween;
using brindled::CountsFrom;
using brindled::CountsOf;
using brindled::FindCommand;
using brindled::StoreUse;
using brindled::TakesCount;

// The name goes in as pointer and length and needs no terminating zero. The answer points at the
// matching row, or is null, so two lookups can be compared by address.
const CommandRow* Find(std::string_view name) {
  return FindCommand(name.data(), static_cast<int64_t>(name.size()));
}

struct RowCase {
  const char* name;
  CommandRoute route;
  StoreUse store;
  bool writesLog;
  // Element counts from 1 to 8 the row takes, as a string of 0 and 1.
  const char* counts;
};

// The counts include the command name itself. GET has its 1 in the second place, for a name and
// one key; SET takes 3 to 6 elements, and LOCK takes 3 or 5 but not 4.
const RowCase kRowCases[] = {
    {"SET", CommandRoute::kKey, StoreUse::kAlways, true, "00111100"},
    {"SETNX", CommandRoute::kKey, StoreUse::kAlways, true, "00100000"},
    {"GET", CommandRoute::kKey, StoreUse::kAlways, false, "01000000"},
    {"EXPIRE", CommandRoute::kKey, StoreUse::kAlways, true, "00100000"},
    {"PEXPIRE", CommandRoute::kKey, StoreUse::kAlways, true, "00100000"},
    {"EXPIREAT", CommandRoute::kKey, StoreUse::kAlways, true, "00100000"},
    {"PEXPIREAT", CommandRoute::kKey, StoreUse::kAlways, true, "00100000"},
    {"TTL", CommandRoute::kKey, StoreUse::kAlways, false, "01000000"},
    {"PTTL", CommandRoute::kKey, StoreUse::kAlways, false, "01000000"},
    {"PERSIST", CommandRoute::kKey, StoreUse::kAlways, true, "01000000"},
    {"DEL", CommandRoute::kKey, StoreUse::kAlways, true, "01000000"},
    {"EXISTS", CommandRoute::kKey, StoreUse::kAlways, false, "01111111"},
    {"LOCK", CommandRoute::kKey, StoreUse::kAlways, true, "00101000"},
    {"UNLOCK", CommandRoute::kKey, StoreUse::kAlways, true, "00100000"},
    {"RENEWEX", CommandRoute::kKey, StoreUse::kAlways, true, "00010000"},
    {"RENEWPX", CommandRoute::kKey, StoreUse::kAlways, true, "00010000"},
    {"PING", CommandRoute::kExact, StoreUse::kNone, false, "10000000"},
    {"QUIT", CommandRoute::kExact, StoreUse::kNone, false, "10000000"},
    {"DBSIZE", CommandRoute::kExact, StoreUse::kAlways, false, "10000000"},
    {"FLUSHDB", CommandRoute::kExact, StoreUse::kAlways, true, "10000000"},
    {"FLUSHALL", CommandRoute::kExact, StoreUse::kAlways, true, "10000000"},
    {"KEYS", CommandRoute::kExact, StoreUse::kAlways, false, "01000000"},
    {"SELECT", CommandRoute::kExact, StoreUse::kNone, false, "01000000"},
    {"AUTH", CommandRoute::kAuth, StoreUse::kNone, false, "01000000"},
    {"INFO", CommandRoute::kByName, StoreUse::kKeyspaceSection, false,
     "11111111"},
    {"ECHO", CommandRoute::kByName, StoreUse::kNone, false, "01000000"},
    {"HELLO", CommandRoute::kByName, StoreUse::kNone, false, "11111111"},
    {"CLIENT", CommandRoute::kByName, StoreUse::kNone, false, "01111111"},
};

TEST(CommandTableTest, EveryRowAsItIsRouted) {
  for (const RowCase& c : kRowCases) {
    const CommandRow* row = Find(c.name);
    // A missing row has to end the test here, since the checks below dereference it.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->route, c.route) << c.name;
    EXPECT_EQ(row->store, c.store) << c.name;
    EXPECT_EQ(row->writesLog, c.writesLog) << c.name;
    // Comparing the two conditions tests both directions: the AUTH row has no handler, and each of
    // the other rows listed here must have one.
    EXPECT_EQ(row->handler == nullptr, c.route == CommandRoute::kAuth)
        << c.name;
    std::string counts;
    // Turns the row's mask into the notation of the cases, one digit for each n, so a mismatch
    // prints as two strings that can be compared place by place.
    for (int n = 1; n <= 8; ++n) {
      counts.push_back(TakesCount(row->counts, n) ? '1' : '0');
    }
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

TEST(CommandTableTest, NamesMatchInAnyLetterCase) {
  for (const RowCase& c : kRowCases) {
    std::string lower(c.name);
    std::string mixed(c.name);
    for (size_t i = 0; i < lower.size(); ++i) {
      // This shift holds only for capital letters, and the names in the cases consist of nothing
      // else.
      lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
      // Lowering the even places turns GET into "gEt".
      if (i % 2 == 0) mixed[i] = lower[i];
    }
    // Equal addresses mean the same row. Two nulls would be equal too, but EveryRowAsItIsRouted
    // already requires each of these names to be found.
    EXPECT_EQ(Find(lower), Find(c.name)) << lower;
    EXPECT_EQ(Find(mixed), Find(c.name)) << mixed;
  }
}

TEST(CommandTableTest, OtherNamesAreUnknown) {
  // Some names break off early, such as "SE", and some run past a command, such as "EXPIREATT".
  // "PEXPIREA" does both, lying between PEXPIRE and PEXPIREAT. A trailing space counts as part of
  // the name, and ten letters are more than the longest command listed above has.
  const char* names[] = {"",         "S",          "SE",        "SETX",
                         "GETS",     "PINGG",      "PIN",       "EXPIREATT",
                         "PEXPIREA", "FLUSH",      "FLUSHALLS", "S\x85T",
                         "SELECTS",  "ZZZZZZZZZZ", "INFO "};
  for (const char* name : names) {
    EXPECT_EQ(Find(name), nullptr) << name;
  }
  // The length of 4 takes in the zero byte, so this isn't SET: the lookup goes by length and
  // doesn't stop at a zero.
  EXPECT_EQ(Find(std::string_view("SET\0", 4)), nullptr);
  // A null name is unknown whatever length comes with it, and so is the nil first element of a
  // request.
  EXPECT_EQ(FindCommand(nullptr, 3), nullptr);
  EXPECT_EQ(FindCommand(*commands_test::MakeRequest({std::nullopt})), nullptr);
  // Given a request, the lookup uses its first element, and the letter case is ignored there too.
  EXPECT_EQ(FindCommand(*commands_test::MakeRequest({"get", "k"})),
            Find("GET"));
}

TEST(CommandTableTest, CountMasks) {
  EXPECT_TRUE(TakesCount(CountsFrom(2), 2));
  EXPECT_TRUE(TakesCount(CountsFrom(2), 31));
  // An open range has no upper end, so 1000 elements pass. The range from 3 to 6 must refuse 1000
  // just as it refuses 7, so a large count can't be mistaken for a small one.
  EXPECT_TRUE(TakesCount(CountsFrom(2), 1000));
  EXPECT_FALSE(TakesCount(CountsFrom(2), 1));
  EXPECT_TRUE(TakesCount(CountsBetween(3, 6), 6));
  EXPECT_FALSE(TakesCount(CountsBetween(3, 6), 7));
  EXPECT_FALSE(TakesCount(CountsBetween(3, 6), 1000));
  // Masks are joined with |, and the gap between two single counts stays closed; a command that
  // takes 3 or 5 elements, as LOCK does, relies on this.
  EXPECT_FALSE(TakesCount(CountsOf(3) | CountsOf(5), 4));
}

}  // namespace
