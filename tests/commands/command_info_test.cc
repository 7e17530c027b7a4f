// COMMAND, COMMAND COUNT, INFO and DOCS: made from the command table's rows
// in the shapes redis-server 7 answers, in both protocols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "commands/replies.h"
#include "tests/commands/executor_fixture.h"

namespace commands_test {
namespace {

// text followed by the digits of n.
std::string WithNumber(std::string_view text, int64_t n) {
  return std::string(text).append(std::to_string(n));
}

using brindled::Arity;
using brindled::CommandRows;
using brindled::CountsBetween;
using brindled::CountsFrom;
using brindled::CountsOf;

// The end of the one RESP value (protocol 2 or 3) that starts at at, or
// npos when text does not hold a whole one there.
size_t ValueEnd(std::string_view text, size_t at) {
  const size_t line = text.find("\r\n", at);
  if (at >= text.size() || line == std::string_view::npos) {
    return std::string_view::npos;
  }
  const char kind = text[at];
  const long long count = std::strtoll(
      std::string(text.substr(at + 1, line - at - 1)).c_str(), nullptr, 10);
  size_t end = line + 2;
  switch (kind) {
    case '+':
    case '-':
    case ':':
    case '_':
      return end;
    case '$':
    case '=':
      if (count < 0) return end;
      end += static_cast<size_t>(count);
      return text.substr(end, 2) == "\r\n" ? end + 2 : std::string_view::npos;
    case '*':
    case '~':
    case '%':
      for (long long i = 0; i < (kind == '%' ? count * 2 : count); ++i) {
        end = ValueEnd(text, end);
        if (end == std::string_view::npos) return end;
      }
      return end;
    default:
      return std::string_view::npos;
  }
}

// True when reply is exactly one whole value.
bool IsOneValue(std::string_view reply) {
  return ValueEnd(reply, 0) == reply.size();
}

TEST(CommandArityTest, FromTheElementCounts) {
  const struct {
    brindled::ElementCounts counts;
    int arity;
  } cases[] = {
      {CountsOf(1), 1},          {CountsOf(2), 2},
      {CountsOf(4), 4},          {CountsFrom(1), -1},
      {CountsFrom(2), -2},       {CountsBetween(3, 6), -3},
      {CountsBetween(2, 3), -2}, {CountsOf(3) | CountsOf(5), -3},
  };
  for (const auto& c : cases) EXPECT_EQ(Arity(c.counts), c.arity);
}

TEST(CommandArityTest, LowerNamesOfEveryRow) {
  for (const brindled::CommandRow& row : CommandRows()) {
    std::string lower(row.name);
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(brindled::LowerName(row), lower);
  }
  const brindled::CommandRow stranger = CommandRows()[0];
  EXPECT_STREQ(brindled::LowerName(stranger), "");
}

// GET's entry. redis-server 7.0 answers COMMAND INFO get with
//   *1 *10 $3 get :2 *2 +readonly +fast :1 :1 :1 *3 +@read +@string +@fast
//   *0 *1 *6 $5 flags *2 +RO +access $12 begin_search ... *0
// (elements here split by spaces): the same shape, with more flags and
// categories than Brindled's table tells, and key entries where Brindled
// gives the first, last and step alone.
const std::string kGetInfo =
    "*10\r\n$3\r\nget\r\n:2\r\n*1\r\n+readonly\r\n:1\r\n:1\r\n"
    ":1\r\n*0\r\n*0\r\n*0\r\n*0\r\n";
const char kPingInfo[] =
    "*10\r\n$4\r\nping\r\n:1\r\n*1\r\n+readonly\r\n:0\r\n:0\r\n:0\r\n*0\r\n"
    "*0\r\n*0\r\n*0\r\n";
const char kAuthInfo[] =
    "*10\r\n$4\r\nauth\r\n:-2\r\n*2\r\n+readonly\r\n+no_auth\r\n:0\r\n:0\r\n"
    ":0\r\n*0\r\n*0\r\n*0\r\n*0\r\n";

class CommandInfoTest : public ExecutorTest {};

TEST_F(CommandInfoTest, CountIsTheTablesRows) {
  EXPECT_EQ(Run({"COMMAND", "COUNT"}),
            WithNumber(":", CommandRows().size()) + "\r\n");
  EXPECT_EQ(Run({"command", "count"}),
            WithNumber(":", CommandRows().size()) + "\r\n");
  EXPECT_EQ(Run({"COMMAND", "COUNT", "x"}), brindled::reply::kWrongArgs);
  EXPECT_EQ(Run({"COMMAND", "LIST"}), brindled::reply::kNotSupported);
  EXPECT_EQ(Run({"COMMAND", "GETKEYS", "GET", "k"}),
            brindled::reply::kNotSupported);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CommandInfoTest, InfoOfNamedRowsWithNilForUnknownNames) {
  EXPECT_EQ(Run({"COMMAND", "INFO", "get"}), "*1\r\n" + kGetInfo);
  EXPECT_EQ(Run({"COMMAND", "INFO", "GET", "nosuch", "ping", "AUTH"}),
            "*4\r\n" + kGetInfo + "$-1\r\n" + kPingInfo + kAuthInfo);
  // SET: an arity of -3 (3 to 6 elements), and it writes.
  const std::string set = Run({"COMMAND", "INFO", "set"});
  const std::string setHead =
      "*1\r\n*10\r\n$3\r\nset\r\n:-3\r\n*1\r\n+write\r\n:1\r\n:1\r\n:1\r\n";
  EXPECT_EQ(set.substr(0, setHead.size()), setHead);
  // EXISTS: every element after the name is a key.
  const std::string exists = Run({"COMMAND", "INFO", "exists"});
  const std::string existsHead =
      "*1\r\n*10\r\n$6\r\nexists\r\n:-2\r\n*1\r\n+readonly\r\n:1\r\n:-1\r\n"
      ":1\r\n";
  EXPECT_EQ(exists.substr(0, existsHead.size()), existsHead);
  EXPECT_EQ(Run({"COMMAND", "INFO", "client|list"}), "*1\r\n$-1\r\n");
}

TEST_F(CommandInfoTest, EveryRowIsListed) {
  for (const Words& request :
       std::vector<Words>{{"COMMAND"}, {"COMMAND", "INFO"}}) {
    const std::string all = Run(request);
    ASSERT_TRUE(IsOneValue(all)) << all.substr(0, 200);
    EXPECT_EQ(all.substr(0, all.find("\r\n")),
              WithNumber("*", CommandRows().size()));
    for (const brindled::CommandRow& row : CommandRows()) {
      const std::string name = brindled::LowerName(row);
      const std::string entry = WithNumber("*10\r\n$", name.size()) + "\r\n" +
                                name + WithNumber("\r\n:", Arity(row.counts)) +
                                "\r\n";
      EXPECT_NE(all.find(entry), std::string::npos) << name;
    }
  }
}

TEST_F(CommandInfoTest, ProtocolThreeUsesSetsAndMaps) {
  ASSERT_EQ(Run({"HELLO", "3"}).substr(0, 4), "%7\r\n");
  // redis-server 7.0 answers with the same kinds: the entry an array, its
  // flags, categories, tips, key entries and subcommands sets; an unknown
  // name "_".
  EXPECT_EQ(
      Run({"COMMAND", "INFO", "get", "nosuch"}),
      "*2\r\n*10\r\n$3\r\nget\r\n:2\r\n~1\r\n+readonly\r\n:1\r\n:1\r\n:1\r\n"
      "~0\r\n~0\r\n~0\r\n~0\r\n_\r\n");
  const std::string all = Run({"COMMAND", "DOCS"});
  ASSERT_TRUE(IsOneValue(all));
  EXPECT_EQ(all.substr(0, all.find("\r\n")),
            WithNumber("%", CommandRows().size()));
  EXPECT_EQ(Run({"COMMAND", "DOCS", "ping"}),
            "%1\r\n$4\r\nping\r\n%3\r\n$7\r\nsummary\r\n$0\r\n\r\n"
            "$5\r\nsince\r\n$3\r\n1.0\r\n$5\r\ngroup\r\n$7\r\ngeneric\r\n");
}

// What redis-cli reads for its help and hints: the arguments the element
// counts and key positions tell.
TEST_F(CommandInfoTest, DocsOfNamedRowsSkipUnknownNames) {
  const std::string head =
      "*2\r\n$7\r\nsummary\r\n$0\r\n\r\n$5\r\nsince\r\n$3\r\n1.0\r\n"
      "$5\r\ngroup\r\n$7\r\ngeneric\r\n";
  const std::string key =
      "$4\r\nname\r\n$3\r\nkey\r\n$4\r\ntype\r\n$3\r\nkey\r\n";
  const std::string arg =
      "$4\r\nname\r\n$3\r\narg\r\n$4\r\ntype\r\n$6\r\nstring\r\n";
  const std::string optional = "$5\r\nflags\r\n*1\r\n+optional\r\n";
  // Summary, since, group, then the arguments: the map's eight elements.
  const std::string docs = "*8" + head.substr(2);
  // GET key.
  EXPECT_EQ(
      Run({"COMMAND", "DOCS", "get", "nosuch"}),
      "*2\r\n$3\r\nget\r\n" + docs + "$9\r\narguments\r\n*1\r\n*4\r\n" + key);
  // EXISTS key [key ...].
  EXPECT_EQ(Run({"COMMAND", "DOCS", "EXISTS"}),
            "*2\r\n$6\r\nexists\r\n" + docs +
                "$9\r\narguments\r\n*1\r\n*6\r\n" + key +
                "$5\r\nflags\r\n*1\r\n+multiple\r\n");
  // LOCK key arg [arg] ... [arg]: 3 to 8 elements.
  std::string optionals;
  for (int i = 0; i < 5; ++i) optionals += "*6\r\n" + arg + optional;
  EXPECT_EQ(Run({"COMMAND", "DOCS", "lock"}),
            "*2\r\n$4\r\nlock\r\n" + docs + "$9\r\narguments\r\n*7\r\n*4\r\n" +
                key + "*4\r\n" + arg + optionals);
  // INFO [arg [arg ...]].
  EXPECT_EQ(Run({"COMMAND", "DOCS", "info"}),
            "*2\r\n$4\r\ninfo\r\n" + docs + "$9\r\narguments\r\n*1\r\n*6\r\n" +
                arg + "$5\r\nflags\r\n*2\r\n+optional\r\n+multiple\r\n");
  // PING: no arguments, no arguments field.
  EXPECT_EQ(Run({"COMMAND", "DOCS", "ping"}),
            "*2\r\n$4\r\nping\r\n*6" + head.substr(2));
  // redis-server 7.0 answers "*0\r\n" for an unknown name too.
  EXPECT_EQ(Run({"COMMAND", "DOCS", "nosuch"}), "*0\r\n");
  const std::string all = Run({"COMMAND", "DOCS"});
  ASSERT_TRUE(IsOneValue(all));
  EXPECT_EQ(all.substr(0, all.find("\r\n")),
            WithNumber("*", CommandRows().size() * 2));
}

}  // namespace
}  // namespace commands_test
