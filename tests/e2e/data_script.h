// Scripts of request → reply exchanges for the data commands: one server per
// script, the requests sent in order on one connection (a step may name a
// second one, another client), every reply compared byte for byte. Times in a
// request can be given relative to the moment it is sent, so cases with
// absolute expiries hold against the server's clock.
#ifndef BRINDLED_TESTS_E2E_DATA_SCRIPT_H_
#define BRINDLED_TESTS_E2E_DATA_SCRIPT_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/server_test.h"

namespace brindled::testing {

// The wall clock in milliseconds since 1970, the clock expiries are set by.
int64_t WallClockMs();

// One element of a request: literal bytes, or a time computed when the
// request is sent. A value type; const ones may be read from any thread.
class Arg {
 public:
  Arg(const char* text) : text_(text) {}             // NOLINT: literal
  Arg(std::string text) : text_(std::move(text)) {}  // NOLINT: literal
  // Milliseconds since 1970, `offset_ms` from the moment of sending.
  static Arg MsFromNow(int64_t offset_ms);
  // Whole seconds since 1970, `offset_s` from the moment of sending.
  static Arg SecondsFromNow(int64_t offset_s);

  std::string Resolve() const;

 private:
  enum class Kind { kLiteral, kMs, kSeconds };
  Arg() = default;
  Kind kind_ = Kind::kLiteral;
  std::string text_;
  int64_t offset_ = 0;
};

// What a reply must be: exact bytes by default. A value type; copies share
// nothing that changes, so const ones may be read from any thread.
class Expect {
 public:
  Expect(const char* bytes) : Expect(std::string(bytes)) {}       // NOLINT
  Expect(std::string_view bytes) : Expect(std::string(bytes)) {}  // NOLINT
  Expect(std::string bytes);  // NOLINT: the usual, exact case
  // Any one of these byte strings.
  static Expect AnyOf(std::vector<std::string> replies);
  // An integer reply ":<n>\r\n" with lo <= n <= hi.
  static Expect IntegerIn(int64_t lo, int64_t hi);
  // Any reply that begins with these bytes (one whose middle varies).
  static Expect StartsWith(std::string bytes);
  // An array of exactly these bulk strings, in any order.
  static Expect KeysInAnyOrder(std::set<std::string> keys);

  bool Matches(const std::string& reply) const { return matches_(reply); }
  const std::string& description() const { return description_; }

 private:
  Expect() = default;
  std::string description_;
  std::function<bool(const std::string&)> matches_;
};

// One exchange, or a pause (for cases about expiry that has passed). A value
// type, held by the tables for the whole run.
struct Step {
  Step(std::initializer_list<Arg> request, Expect reply);
  // Bytes sent as they are (nil elements and other shapes EncodeRequest
  // does not make).
  static Step Raw(std::string bytes, Expect reply);
  static Step Pause(int ms);
  // The exchange on the script's second connection: another client.
  static Step Other(std::initializer_list<Arg> request, Expect reply);

  std::vector<Arg> request;
  std::string raw;
  Expect reply;
  int pause_ms = 0;
  // 0: the script's connection; 1: the second one.
  int client = 0;

 private:
  Step(Expect reply_expected) : reply(std::move(reply_expected)) {}
};

// A named list of steps: one case of a table. `name` names the case.
struct Script {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Script& script, std::ostream* os);

// Runs GetParam()'s steps against a server whose sweeper is off, so a row
// whose expiry has passed stays until a command meets it. The suites of the
// command families instantiate it with their tables. Threading: the test's
// thread only. Ownership: as ServerTest.
class DataScriptTest : public ServerTest,
                       public ::testing::WithParamInterface<Script> {
 protected:
  // The options every script runs with.
  static ServerOptions Options();
};

// Keys and values that show the byte limits.
inline const std::string kKey128(128, 'k');
inline const std::string kKey129(129, 'k');
inline const std::string kBinaryValue("a\0b\r\nc\0", 7);

// Replies shared by the tables.
inline constexpr char kNil[] = "$-1\r\n";
inline constexpr char kZero[] = ":0\r\n";
inline constexpr char kOne[] = ":1\r\n";
inline constexpr char kWrongArity[] = "-ERR wrong number of arguments.\r\n";
inline constexpr char kBadParameter[] = "-ERR parameter not expect.\r\n";
inline constexpr char kBadExpireTime[] = "-ERR invalid expire time in set.\r\n";
inline constexpr char kKeyTooLong[] = "-ERR key length too long > 128.\r\n";
inline constexpr char kNotSupported[] = "-ERR command not support.\r\n";

// "$<len>\r\n<bytes>\r\n".
std::string Bulk(std::string_view bytes);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_E2E_DATA_SCRIPT_H_
