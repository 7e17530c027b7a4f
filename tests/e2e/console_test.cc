// The operator console on standard input: help, version, unknown words,
// blank lines, and the two words that stop the server.
#include <ostream>
#include <string>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

constexpr char kHelp[] = "  version   : 1.0\r\n>>";
constexpr char kVersion[] = "Brindled 1.0\r\n";

class ConsoleTest : public ServerTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartServer()); }

  // Writes the console text, then a `version` line as a marker, and waits
  // until as much output came as `expected` and the marker's line make. The
  // marker proves that the lines before it are done, so "prints nothing"
  // needs no waiting; anything extra shows in the comparison.
  ::testing::AssertionResult Prints(std::string_view text,
                                    std::string_view expected) {
    size_t mark = server().StdoutSize();
    if (!server().process().WriteStdin(text) || !server().Console("version")) {
      return ::testing::AssertionFailure() << "console input closed";
    }
    std::string want = std::string(expected) + kVersion;
    server().process().WaitForStdoutSize(mark + want.size());
    std::string got = server().Stdout().substr(mark);
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "console \"" << Printable(text) << "\" printed \""
           << Printable(got) << "\", expected \"" << Printable(want) << "\"";
  }
};

struct ConsoleCase {
  const char* name;
  std::string line;  // with its line end
  std::string output;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

const ConsoleCase kConsoleCases[] = {
    {"Help", "help\n", kHelp},
    {"HelpInCapitals", "HELP\n", kHelp},
    {"HelpWithBlanksAround", "   help  \n", kHelp},
    {"HelpWithMoreWords", "help me please\n", kHelp},
    {"HelpWithCrLf", "help\r\n", kHelp},
    {"Version", "version\n", kVersion},
    {"VersionMixedCase", "VerSion\n", kVersion},
    {"VersionWithMoreWords", "version --all\n", kVersion},
    {"UnknownWord", "frobnicate\n", ">>"},
    {"TabBeforeWord", "\tversion\n", ">>"},
    {"WordWithTrailingText", "versions\n", ">>"},
    {"QuitWithMoreWords", "quit now\n", ">>"},
    {"ExitWithMoreWords", "exit later\n", ">>"},
    {"EmptyLine", "\n", ""},
    {"EmptyCrLfLine", "\r\n", ""},
    {"BlanksOnly", "      \n", ""},
    // One read takes at most 260 bytes; a read without a line end is a line
    // of its own.
    {"LineLongerThanOneRead", std::string(300, 'x') + "\n", ">>>>"},
    {"HelpThenBlanksPastOneRead", "help" + std::string(300, ' ') + "\n", kHelp},
};

class ConsoleLineTest : public ConsoleTest,
                        public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleLineTest, PrintsExactly) {
  EXPECT_TRUE(Prints(GetParam().line, GetParam().output));
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleLineTest,
                         ::testing::ValuesIn(kConsoleCases), CaseName());

TEST_F(ConsoleTest, NoPromptBeforeTheFirstLine) {
  EXPECT_EQ(Printable(server().Stdout()),
            Printable(std::string(kBanner) + server().StartedLine()));
}

TEST_F(ConsoleTest, SeveralLinesInOneWrite) {
  // Piped input arrives in whatever pieces the pipe makes; each line is
  // still a line of its own.
  EXPECT_TRUE(Prints("help\nversion\n\nbogus\n   \nHELP\n",
                     std::string(kHelp) + kVersion + ">>" + kHelp));
}

TEST_F(ConsoleTest, LineArrivingInPieces) {
  size_t mark = server().StdoutSize();
  ASSERT_TRUE(server().process().WriteStdin("he"));
  ASSERT_TRUE(server().process().WriteStdin("lp\n"));
  ASSERT_TRUE(server().WaitForStdout(">>", mark));
  EXPECT_EQ(Printable(server().Stdout().substr(mark)), Printable(kHelp));
}

TEST_F(ConsoleTest, ServesClientsWhileTheConsoleWorks) {
  RawClient& client = Connect();
  // The connection's log line first, so it cannot land inside the output.
  ASSERT_TRUE(server().WaitForStdout("connected......\r\n"));
  EXPECT_TRUE(Prints("help\n", kHelp));
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

struct ExitCase {
  const char* name;
  const char* line;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitWordTest : public ConsoleTest,
                     public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitWordTest, StopsTheServerWithStatusZero) {
  size_t mark = server().StdoutSize();
  ASSERT_TRUE(server().process().WriteStdin(GetParam().line));
  EXPECT_EQ(server().WaitExitCode(), std::optional<int>(0));
  // The shutdown prints nothing.
  EXPECT_EQ(Printable(server().Stdout().substr(mark)), "");
  EXPECT_FALSE(server().SanitizerReported());
}

const ExitCase kExitCases[] = {
    {"Exit", "exit\n"},
    {"Quit", "quit\n"},
    {"ExitInCapitals", "EXIT\n"},
    {"QuitCapitalized", "Quit\n"},
    {"QuitMixedCaseWithCrLf", "qUiT\r\n"},
    {"ExitWithBlanksAround", "   exit   \n"},
    {"QuitInCapitalsWithBlanksAround", "  QUIT  \n"},
};

INSTANTIATE_TEST_SUITE_P(Console, ExitWordTest, ::testing::ValuesIn(kExitCases),
                         CaseName());

TEST_F(ConsoleTest, ExitWithClientsConnected) {
  RawClient& first = Connect();
  RawClient& second = Connect();
  ASSERT_TRUE(Replies(first, kPing, kPong));
  ASSERT_TRUE(Replies(second, kPing, kPong));
  ASSERT_TRUE(server().Console("exit"));
  EXPECT_EQ(server().WaitExitCode(), std::optional<int>(0));
  EXPECT_FALSE(server().SanitizerReported());
}

}  // namespace
}  // namespace brindled::testing
