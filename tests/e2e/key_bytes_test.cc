// Keys are texts: every command that takes a key refuses one holding a zero
// byte, which would otherwise alias the key cut at that byte. Values and
// lock owners stay any bytes.
#include <string>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

const std::string kZeroKey("nul\0one", 7);

// nul holds v; the request on nul\0one is refused and nul is untouched.
Script Refused(const char* name, std::initializer_list<Arg> request) {
  return {name,
          {{{"SET", "nul", "v"}, kOk},
           Step(request, kBadParameter),
           {{"GET", "nul"}, Bulk("v")},
           {{"TTL", "nul"}, ":-1\r\n"},
           {{"DBSIZE"}, kOne}}};
}

const Script kKeyBytesScripts[] = {
    {"DistinctKeysDoNotAlias",
     {{{"SET", kZeroKey, "secret"}, kBadParameter},
      {{"GET", std::string("nul\0two", 7)}, kBadParameter},
      {{"GET", "nul"}, kNil},
      {{"DBSIZE"}, kZero}}},
    {"ZeroByteFirst",
     {{{"SET", std::string("\0k", 2), "v"}, kBadParameter},
      {{"DBSIZE"}, kZero}}},
    Refused("Set", {"SET", kZeroKey, "w"}),
    Refused("SetWithOptions", {"SET", kZeroKey, "w", "EX", "100", "NX"}),
    Refused("Setnx", {"SETNX", kZeroKey, "w"}),
    Refused("Get", {"GET", kZeroKey}),
    Refused("Del", {"DEL", kZeroKey}),
    Refused("Exists", {"EXISTS", kZeroKey}),
    Refused("Expire", {"EXPIRE", kZeroKey, "1"}),
    Refused("Pexpire", {"PEXPIRE", kZeroKey, "1"}),
    Refused("Expireat", {"EXPIREAT", kZeroKey, "1000000000"}),
    Refused("Pexpireat", {"PEXPIREAT", kZeroKey, "1000000000000"}),
    Refused("Ttl", {"TTL", kZeroKey}),
    Refused("Pttl", {"PTTL", kZeroKey}),
    Refused("Persist", {"PERSIST", kZeroKey}),
    Refused("Lock", {"LOCK", kZeroKey, "a", "EX", "10"}),
    Refused("Unlock", {"UNLOCK", kZeroKey, "v"}),
    Refused("Renewex", {"RENEWEX", kZeroKey, "10", "v"}),
    Refused("Renewpx", {"RENEWPX", kZeroKey, "10", "v"}),
    // A further key of EXISTS names no row: no key can hold a zero byte.
    {"ExistsFurtherKeyNamesNoRow",
     {{{"SET", "nul", "v"}, kOk},
      {{"EXISTS", "nul", kZeroKey, "nul"}, ":2\r\n"}}},
    // Values and owners keep every byte.
    {"ValueKeepsZeroBytes",
     {{{"SET", "k", kBinaryValue}, kOk}, {{"GET", "k"}, Bulk(kBinaryValue)}}},
    {"OwnerKeepsZeroBytes",
     {{{"LOCK", "k", std::string("a\0b", 3)}, kOk},
      {{"GET", "k"}, Bulk(std::string("a\0b", 3))}}},
};

INSTANTIATE_TEST_SUITE_P(KeyBytes, DataScriptTest,
                         ::testing::ValuesIn(kKeyBytesScripts), CaseName());

}  // namespace
}  // namespace brindled::testing
