// KEYS with a pattern over the selected database, byte for byte. A number
// still names a database. The patterns' matches were recorded from
// redis-server 7.0.15 over the same keys; its reply comes in its own order,
// so the sets were compared, and Brindled's reply is in byte order.
#include <string>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

// Keys of three stores in database 0, as a client library keeps them.
std::vector<Step> ThreeStores() {
  std::vector<Step> steps;
  for (const char* key : {"rs:dx:1", "rs:dx:2", "rs:dx:3", "rs:dy:1", "rs:dy:2",
                          "app:a", "app:b", "cache:1", "cache:2", "cache:3",
                          "lock:x", "rs:dx", "rs:dxx", "rs:", "s"}) {
    steps.push_back({{"SET", key, "v"}, kOk});
  }
  return steps;
}

std::vector<Step> With(std::vector<Step> steps,
                       std::initializer_list<Step> more) {
  steps.insert(steps.end(), more);
  return steps;
}

const Script kPatternScripts[] = {
    // The store that cleared its own keys sent these: it must get only its
    // own, and DEL of them leaves the others.
    {"PrefixListsOnlyItsKeys",
     With(ThreeStores(),
          {{{"KEYS", "rs:dx:*"},
            "*3\r\n$7\r\nrs:dx:1\r\n$7\r\nrs:dx:2\r\n$7\r\nrs:dx:3\r\n"},
           {{"DEL", "rs:dx:1"}, kOne},
           {{"KEYS", "rs:dx:*"}, "*2\r\n$7\r\nrs:dx:2\r\n$7\r\nrs:dx:3\r\n"},
           {{"DBSIZE"}, ":14\r\n"}})},
    {"StarListsTheSelectedDatabase",
     {{{"SET", "a", "1"}, kOk},
      {{"SELECT", "7"}, kOk},
      {{"SET", "c", "1"}, kOk},
      {{"SET", "b", "1"}, kOk},
      {{"KEYS", "*"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
      {{"KEYS", "a*"}, "*0\r\n"},
      {{"KEYS", "0"}, "*1\r\n$1\r\na\r\n"},
      {{"KEYS", "7"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"}}},
    {"QuestionAndSets",
     With(
         ThreeStores(),
         {{{"KEYS", "rs:d?:1"}, "*2\r\n$7\r\nrs:dx:1\r\n$7\r\nrs:dy:1\r\n"},
          {{"KEYS", "cache:[13]"}, "*2\r\n$7\r\ncache:1\r\n$7\r\ncache:3\r\n"},
          {{"KEYS", "cache:[^13]"}, "*1\r\n$7\r\ncache:2\r\n"},
          {{"KEYS", "cache:[2-9]"}, "*2\r\n$7\r\ncache:2\r\n$7\r\ncache:3\r\n"},
          {{"KEYS", "cache:[9-2]"}, "*2\r\n$7\r\ncache:2\r\n$7\r\ncache:3\r\n"},
          {{"KEYS", "*:?"},
           "*11\r\n$5\r\napp:a\r\n$5\r\napp:b\r\n$7\r\ncache:1\r\n"
           "$7\r\ncache:2\r\n$7\r\ncache:3\r\n$6\r\nlock:x\r\n"
           "$7\r\nrs:dx:1\r\n$7\r\nrs:dx:2\r\n$7\r\nrs:dx:3\r\n"
           "$7\r\nrs:dy:1\r\n$7\r\nrs:dy:2\r\n"}})},
    {"CaseSensitive",
     {{{"SET", "Key", "1"}, kOk},
      {{"SET", "key", "1"}, kOk},
      {{"KEYS", "k*"}, "*1\r\n$3\r\nkey\r\n"},
      {{"KEYS", "K*"}, "*1\r\n$3\r\nKey\r\n"},
      {{"KEYS", "[kK]ey"}, "*2\r\n$3\r\nKey\r\n$3\r\nkey\r\n"}}},
    // The edge cases, each as redis-server 7.0.15 answered.
    {"EdgesOfTheSyntax",
     {{{"SET", "a", "1"}, kOk},
      {{"SET", "!", "1"}, kOk},
      {{"SET", "]", "1"}, kOk},
      {{"SET", "^", "1"}, kOk},
      {{"SET", "\\", "1"}, kOk},
      {{"SET", "-", "1"}, kOk},
      {{"SET", "x*", "1"}, kOk},
      {{"SET", "xy", "1"}, kOk},
      {{"KEYS", ""}, "*0\r\n"},
      {{"KEYS", "["}, "*0\r\n"},
      {{"KEYS", "[a"}, "*1\r\n$1\r\na\r\n"},
      {{"KEYS", "\\"}, "*1\r\n$1\r\n\\\r\n"},
      {{"KEYS", "x\\*"}, "*1\r\n$2\r\nx*\r\n"},
      {{"KEYS", "[!a]"}, "*2\r\n$1\r\n!\r\n$1\r\na\r\n"},
      {{"KEYS", "[a-]"}, "*3\r\n$1\r\n]\r\n$1\r\n^\r\n$1\r\na\r\n"},
      {{"KEYS", "[]]"}, "*0\r\n"},
      {{"KEYS", "[]"}, "*0\r\n"},
      {{"KEYS", "[^]"},
       "*6\r\n$1\r\n!\r\n$1\r\n-\r\n$1\r\n\\\r\n$1\r\n]\r\n$1\r\n^\r\n"
       "$1\r\na\r\n"},
      {{"KEYS", "[\\]]"}, "*1\r\n$1\r\n]\r\n"},
      {{"KEYS", "[-]"}, "*1\r\n$1\r\n-\r\n"},
      {{"KEYS", "[z-a]"}, "*1\r\n$1\r\na\r\n"}}},
    {"HighBytes",
     {{{"SET", "\xc3\xa9t\xc3\xa9", "1"}, kOk},
      {{"SET", "\xff", "1"}, kOk},
      {{"SET", "a", "1"}, kOk},
      {{"KEYS", "\xc3\xa9*"}, "*1\r\n$5\r\n\xc3\xa9t\xc3\xa9\r\n"},
      {{"KEYS", "?t*"}, "*0\r\n"},
      {{"KEYS", "??t*"}, "*1\r\n$5\r\n\xc3\xa9t\xc3\xa9\r\n"},
      {{"KEYS", "\xff*"}, "*1\r\n$1\r\n\xff\r\n"},
      // Signed, as redis-server compares in a range.
      {{"KEYS", "[a-\xff]"}, "*2\r\n$1\r\na\r\n$1\r\n\xff\r\n"}}},
    {"PatternLongerThanAKey",
     {{{"SET", "a", "1"}, kOk},
      {{"KEYS", std::string(1, '*').append(300, '?')}, "*0\r\n"},
      {{"KEYS", std::string(300, '*')}, "*1\r\n$1\r\na\r\n"}}},
    {"NumbersStillNameDatabases",
     {{{"SELECT", "2"}, kOk},
      {{"SET", "two", "1"}, kOk},
      {{"SELECT", "15"}, kOk},
      {{"SET", "top", "1"}, kOk},
      {{"KEYS", "2"}, "*1\r\n$3\r\ntwo\r\n"},
      {{"KEYS", "002"}, "*1\r\n$3\r\ntwo\r\n"},
      {{"KEYS", "16"}, "*1\r\n$3\r\ntop\r\n"},
      {{"KEYS", "-2"}, "*0\r\n"},
      {{"KEYS", "2*"}, "*0\r\n"},
      {{"KEYS", "t*"}, "*1\r\n$3\r\ntop\r\n"}}},
};

INSTANTIATE_TEST_SUITE_P(KeysPattern, DataScriptTest,
                         ::testing::ValuesIn(kPatternScripts), CaseName());

}  // namespace
}  // namespace brindled::testing
