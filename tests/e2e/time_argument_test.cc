// Times given to SET, the expire family, LOCK and the renew commands: one
// that is not a number, or whose milliseconds do not fit in 64 bits (alone
// or added to the clock), is refused with "invalid expire time" and changes
// nothing. Zero and negative times keep their meaning: due at once.
#include <string>
#include <vector>

#include "tests/e2e/data_script.h"

namespace brindled::testing {
namespace {

constexpr char kNoExpiry[] = ":-1\r\n";
constexpr char kInt64Max[] = "9223372036854775807";
constexpr char kInt64Min[] = "-9223372036854775808";
// Fits as seconds and as milliseconds, but not added to the clock.
constexpr char kSecondsNearTheEnd[] = "9223372036854775";
constexpr char kMsNearTheEnd[] = "9223372036854775000";
const Expect kTtlOf100 = Expect::AnyOf({":99\r\n", ":100\r\n"});

// k holds v without expiry; the request is refused and k is untouched.
Script RefusedOnValue(const char* name, std::initializer_list<Arg> request) {
  return {name,
          {{{"SET", "k", "v"}, kOk},
           Step(request, kBadExpireTime),
           {{"GET", "k"}, Bulk("v")},
           {{"TTL", "k"}, kNoExpiry}}};
}

// a holds the lock k for 100 s; the request is refused and the lock stays.
Script RefusedOnLock(const char* name, std::initializer_list<Arg> request) {
  return {name,
          {{{"LOCK", "k", "a", "EX", "100"}, kOk},
           Step(request, kBadExpireTime),
           {{"GET", "k"}, Bulk("a")},
           {{"TTL", "k"}, kTtlOf100}}};
}

// The lock request is refused and grants nothing: another owner takes k.
Script LockRefused(const char* name, std::initializer_list<Arg> request) {
  return {name,
          {Step(request, kBadExpireTime),
           {{"GET", "k"}, kNil},
           {{"LOCK", "k", "b"}, kOk}}};
}

const Script kTimeArgumentScripts[] = {
    // SET.
    RefusedOnValue("SetExNotANumber", {"SET", "k", "w", "EX", "abc"}),
    RefusedOnValue("SetExTrailingText", {"SET", "k", "w", "EX", "10s"}),
    RefusedOnValue("SetExEmpty", {"SET", "k", "w", "EX", ""}),
    RefusedOnValue("SetExLeadingSpace", {"SET", "k", "w", "EX", " 10"}),
    RefusedOnValue("SetExSignAlone", {"SET", "k", "w", "PX", "-"}),
    RefusedOnValue("SetExInt64Max", {"SET", "k", "w", "EX", kInt64Max}),
    RefusedOnValue("SetExInt64Min", {"SET", "k", "w", "EX", kInt64Min}),
    RefusedOnValue("SetExPastTheClock",
                   {"SET", "k", "w", "EX", kSecondsNearTheEnd}),
    RefusedOnValue("SetPxInt64Max", {"SET", "k", "w", "PX", kInt64Max}),
    RefusedOnValue("SetPxPastTheClock", {"SET", "k", "w", "PX", kMsNearTheEnd}),
    RefusedOnValue("SetPxBeyond64Bits",
                   {"SET", "k", "w", "PX", "9223372036854775808"}),
    RefusedOnValue("SetNxExatBeyond64Bits",
                   {"SET", "k", "w", "NX", "EXAT", "99999999999999999"}),
    RefusedOnValue("SetPxatNotANumberXx",
                   {"SET", "k", "w", "PXAT", "12345678901x3", "XX"}),
    RefusedOnValue("SetExatNotANumber",
                   {"SET", "k", "w", "EXAT", "17000000x0"}),
    // The expire family.
    RefusedOnValue("ExpireNotANumber", {"EXPIRE", "k", "abc"}),
    RefusedOnValue("ExpireInt64Max", {"EXPIRE", "k", kInt64Max}),
    RefusedOnValue("ExpirePastTheClock", {"EXPIRE", "k", kSecondsNearTheEnd}),
    RefusedOnValue("PexpireInt64Max", {"PEXPIRE", "k", kInt64Max}),
    RefusedOnValue("PexpireNotANumber", {"PEXPIRE", "k", "1e5"}),
    RefusedOnValue("ExpireatNotANumber", {"EXPIREAT", "k", "17000000x0"}),
    RefusedOnValue("PexpireatNotANumber", {"PEXPIREAT", "k", "abcdefghijklm"}),
    // LOCK.
    LockRefused("LockExNotANumber", {"LOCK", "k", "a", "EX", "abc"}),
    LockRefused("LockExInt64Max", {"LOCK", "k", "a", "EX", kInt64Max}),
    LockRefused("LockPxInt64Max", {"LOCK", "k", "a", "PX", kInt64Max}),
    LockRefused("LockExPastTheClock",
                {"LOCK", "k", "a", "EX", kSecondsNearTheEnd}),
    // The renew commands.
    RefusedOnLock("RenewexInt64Max", {"RENEWEX", "k", kInt64Max, "a"}),
    RefusedOnLock("RenewpxInt64Max", {"RENEWPX", "k", kInt64Max, "a"}),
    RefusedOnLock("RenewpxNotANumber", {"RENEWPX", "k", "abc", "a"}),
    RefusedOnLock("RenewexPastTheClock",
                  {"RENEWEX", "k", kSecondsNearTheEnd, "a"}),

    // What still holds: a sign, and times at or below zero, however far.
    {"PlusSignIsANumber",
     {{{"SET", "k", "v", "EX", "+100"}, kOk}, {{"TTL", "k"}, kTtlOf100}}},
    {"LongestFittingDuration",
     {{{"SET", "k", "v"}, kOk},
      {{"PEXPIRE", "k", "9000000000000000000"}, kOne},
      {{"GET", "k"}, Bulk("v")}}},
    {"SetPxInt64MinIsDue",
     {{{"SET", "k", "v"}, kOk},
      {{"SET", "k", "w", "PX", kInt64Min}, kOk},
      {{"GET", "k"}, kNil}}},
    {"ExpireFarNegativeIsDue",
     {{{"SET", "k", "v"}, kOk},
      {{"EXPIRE", "k", "-9223372036854775"}, kOne},
      {{"GET", "k"}, kNil}}},
    {"LockFarNegativeIsDue",
     {{{"LOCK", "k", "a", "PX", "-9223372036854775807"}, kOk},
      {{"LOCK", "k", "b"}, kOk},
      {{"GET", "k"}, Bulk("b")}}},
    {"RenewFarNegativeIsDue",
     {{{"LOCK", "k", "a"}, kOk},
      {{"RENEWPX", "k", kInt64Min, "a"}, kOne},
      {{"LOCK", "k", "b"}, kOk}}},
};

INSTANTIATE_TEST_SUITE_P(TimeArgument, DataScriptTest,
                         ::testing::ValuesIn(kTimeArgumentScripts), CaseName());

}  // namespace
}  // namespace brindled::testing
