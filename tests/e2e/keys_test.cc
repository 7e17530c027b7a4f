// DEL and EXISTS, byte for byte.
#include <string>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

// Each script lists requests with the exact reply expected to each, and the order of its steps
// matters. DEL counts rows it removes: with a and b set, DEL a a b nope gives 1 + 0 + 1 + 0 = 2,
// since the second a is already gone. EXISTS removes no live key, so with only a set, EXISTS a b a
// also gives 2. DBSIZE shows whether a lapsed row is still stored: DEL answers zero and leaves it,
// so DBSIZE must come before the GET that drops it, while EXISTS drops it itself. The first key is
// checked strictly; a nil, empty or overlong further key of EXISTS just adds nothing.
const Script kKeyScripts[] = {
    {"DelExistingKey",
     {{{"SET", "k", "v"}, kOk},
      {{"DEL", "k"}, kOne},
      {{"GET", "k"}, kNil},
      {{"DEL", "k"}, kZero}}},
    {"DelMissingKey", {{{"DEL", "k"}, kZero}}},
    {"DelKeyWithExpiry",
     {{{"SET", "k", "v", "EX", "100"}, kOk},
      {{"DEL", "k"}, kOne},
      {{"TTL", "k"}, ":-2\r\n"}}},
    {"DelCountsTheKeysRemoved",
     {{{"SET", "a", "1"}, kOk},
      {{"SET", "b", "2"}, kOk},
      {{"DEL", "a", "a", "b", "nope"}, ":2\r\n"},
      {{"EXISTS", "a", "b"}, kZero}}},
    {"DelAlone", {{{"DEL"}, kWrongArity}}},
    {"DelLowerCase", {{{"SET", "k", "v"}, kOk}, {{"del", "k"}, kOne}}},
    {"DelKeyOf128Bytes",
     {{{"SET", kKey128, "v"}, kOk},
      {{"DEL", kKey128}, kOne},
      {{"GET", kKey128}, kNil}}},
    {"DelKeyOf129Bytes", {{{"DEL", kKey129}, kKeyTooLong}}},
    {"DelNilKey", {Step::Raw("*2\r\n$3\r\nDEL\r\n$-1\r\n", kBadParameter)}},
    {"DelEmptyKey", {{{"DEL", ""}, kBadParameter}}},
    {"DelOfOtherDatabase",
     {{{"SET", "k", "v"}, kOk},
      {{"SELECT", "7"}, kOk},
      {{"DEL", "k"}, kZero},
      {{"SELECT", "0"}, kOk},
      {{"GET", "k"}, Bulk("v")}}},
    // The row is still there until something removes it.
    {"DelOfExpiredRow",
     {{{"SET", "k", "v", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"DEL", "k"}, kZero},
      {{"DBSIZE"}, kOne},
      {{"GET", "k"}, kNil},
      {{"DBSIZE"}, kZero}}},

    {"ExistsMissingKey", {{{"EXISTS", "k"}, kZero}}},
    {"ExistsLiveKey", {{{"SET", "k", "v"}, kOk}, {{"EXISTS", "k"}, kOne}}},
    {"ExistsCountsEachNaming",
     {{{"SET", "a", "1"}, kOk}, {{"EXISTS", "a", "b", "a"}, ":2\r\n"}}},
    {"ExistsSameKeyThrice",
     {{{"SET", "a", "1"}, kOk}, {{"EXISTS", "a", "a", "a"}, ":3\r\n"}}},
    {"ExistsManyKeys",
     {{{"SET", "a", "1"}, kOk},
      {{"SET", "b", ""}, kOk},
      {{"SET", "c", kBinaryValue}, kOk},
      {{"EXISTS", "a", "b", "c", "d", "e"}, ":3\r\n"}}},
    {"ExistsOfExpiredRowDeletesIt",
     {{{"SET", "k", "v", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"DBSIZE"}, kOne},
      {{"EXISTS", "k"}, kZero},
      {{"DBSIZE"}, kZero}}},
    {"ExistsKeyWithFutureExpiry",
     {{{"SET", "k", "v", "PXAT", Arg::MsFromNow(100000)}, kOk},
      {{"EXISTS", "k"}, kOne}}},
    {"ExistsNilFurtherKey",
     {{{"SET", "k", "v"}, kOk},
      Step::Raw("*3\r\n$6\r\nEXISTS\r\n$1\r\nk\r\n$-1\r\n", kOne)}},
    {"ExistsEmptyFurtherKey",
     {{{"SET", "k", "v"}, kOk}, {{"EXISTS", "k", ""}, kOne}}},
    // Further keys are not held to the key limit; none is stored that long.
    {"ExistsFurtherKeyOf200Bytes",
     {{{"SET", "k", "v"}, kOk},
      {{"EXISTS", "k", std::string(200, 'k')}, kOne}}},
    {"ExistsFirstKeyOf129Bytes", {{{"EXISTS", kKey129, "k"}, kKeyTooLong}}},
    {"ExistsAlone", {{{"EXISTS"}, kWrongArity}}},
    {"ExistsOfOtherDatabase",
     {{{"SET", "k", "v"}, kOk},
      {{"SELECT", "15"}, kOk},
      {{"EXISTS", "k"}, kZero}}},
};

// Runs every script above as a separate test of the shared DataScriptTest suite. The prefix Keys
// must differ from the prefixes of other instantiations of that suite linked into the same binary,
// such as KeyBytes and KeysPattern. GoogleTest also requires the names that CaseName() yields to
// be unique here and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, DataScriptTest, ::testing::ValuesIn(kKeyScripts),
                         CaseName());

}  // namespace
}  // namespace brindled::testing
