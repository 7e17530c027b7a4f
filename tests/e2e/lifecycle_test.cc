// Start-up, connection log lines, time-outs and the ways the server stops:
// signals, end of standard input, a missing library, a port in use.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/server_test.h"
#include "tests/support/free_port.h"

namespace brindled::testing {
namespace {

// Whether `prefix` is "[YYYY-MM-DD HH:MM:SS]%08x: ", the part of every log
// line before its message (checked by hand: std::regex warns under ASan).
bool IsLogPrefix(std::string_view prefix) {
  // In the shape, d stands for a decimal digit, h for a lower-case hex digit, and other characters
  // for themselves. It is 21 + 8 + 2 = 31 characters long.
  constexpr std::string_view kShape = "[dddd-dd-dd dd:dd:dd]hhhhhhhh: ";
  // Equal sizes keep prefix[i] inside the view for the whole loop.
  if (prefix.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    char c = prefix[i];
    switch (kShape[i]) {
      case 'd':
        if (c < '0' || c > '9') return false;
        break;
      case 'h':
        // Upper-case hex is refused, as %08x prints lower case.
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
        break;
      default:
        if (c != kShape[i]) return false;
    }
  }
  return true;
}

// Whether text holds a whole log line with this message (line end added).
bool HasLogLine(std::string_view text, std::string_view message) {
  // Has to equal the length of kShape in IsLogPrefix; with another value the size check there
  // would refuse every line.
  constexpr size_t kPrefixSize = 31;
  // With the line end attached, a message that merely begins a longer line does not match.
  std::string line_end = std::string(message) + "\r\n";
  // A hit may fail the prefix test, so the search goes on one character further until the text
  // runs out.
  for (size_t at = text.find(line_end); at != std::string_view::npos;
       at = text.find(line_end, at + 1)) {
    // Too near the start for a prefix; the unsigned subtraction below would wrap round.
    if (at < kPrefixSize) continue;
    size_t begin = at - kPrefixSize;
    // The prefix has to start the text or follow a line feed, so a match in the middle of a line
    // does not count.
    if ((begin == 0 || text[begin - 1] == '\n') &&
        IsLogPrefix(text.substr(begin, kPrefixSize))) {
      return true;
    }
  }
  return false;
}

// User plus system CPU time of a process (all its threads), in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
  // counted from the last ")".
  size_t end_of_name = stat.rfind(')');
  // A process that is gone gives an empty text, reported as -1.
  if (end_of_name == std::string::npos) return -1;
  // Steps over ") ": from "7 (x) S 1" the stream starts at "S 1".
  std::istringstream fields(stat.substr(end_of_name + 2));
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  std::string skip;
  // Reads away fields 3 to 13, eleven of them, which leaves utime next.
  for (int field = 3; field < 14; ++field) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST_F(ServerTest, StartUpPrintsBannerThenPort) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Compares the whole output, so an extra line at start-up fails the test.
  EXPECT_EQ(Printable(server().Stdout()),
            Printable(std::string(kBanner) + server().StartedLine()));
  EXPECT_TRUE(std::filesystem::is_directory(server().dir() / "backlog"));
  EXPECT_EQ(Printable(server().Stderr()), "");
}

TEST_F(ServerTest, SettingsFileRulesApply) {
  // Case-insensitive names, comments, blanks and quotes around the value,
  // and the first occurrence of a key wins.
  uint16_t port = PickFreePort();
  ServerOptions options;
  // The same number as the PORT line in the text; a server that took 1 or 2 from the other lines
  // would not be listening here.
  options.port = port;
  options.ini_text =
      "; brindled test settings\r\n"
      "[SETTING]\r\n"
      ";Port=1\r\n"
      "PORT= \t\"" +
      std::to_string(port) +
      "\"  \r\n"
      "port=2\r\n"
      "Password=\"s3cret\"\r\n"
      "intervaldelexpire=0\r\n"
      "AutoLoadDB=0\r\n";
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& client = Connect();
  // The refusal shows that the capitalised Password key took effect.
  EXPECT_TRUE(Replies(client, kPing, "-ERR Authentication required.\r\n"));
  // AUTH without the quotes succeeds, so they are not part of the value.
  EXPECT_TRUE(Replies(client, EncodeRequest({"AUTH", "s3cret"}), kOk));
}

TEST_F(ServerTest, ConnectionEventsAreLogged) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  // The client's local port is the peer port the server sees, which ties the log line to this
  // connection.
  const std::string peer =
      "Client(127.0.0.1:" + std::to_string(client.local_port()) + ") ";
  // The line is written independently of the client's connect, so wait for its ending before
  // checking it whole.
  ASSERT_TRUE(server().WaitForStdout("connected......\r\n"));
  EXPECT_TRUE(HasLogLine(server().Stdout(), peer + "connected......"))
      << Printable(server().Stdout());
  client.Close();
  ASSERT_TRUE(server().WaitForStdout("disconnected.\r\n"));
  EXPECT_TRUE(HasLogLine(server().Stdout(), peer + "disconnected."))
      << Printable(server().Stdout());
}

TEST_F(ServerTest, QuitIsLoggedAsDisconnect) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(EncodeRequest({"QUIT"})));
  EXPECT_TRUE(ClosesSilently(client));
  EXPECT_TRUE(server().WaitForStdout(
      "Client(127.0.0.1:" + std::to_string(client.local_port()) +
      ") disconnected.\r\n"));
}

TEST_F(ServerTest, ReadTimeoutClosesAPartialRequest) {
  ServerOptions options;
  // One second, short enough for the test to sit through.
  options.Set("TimeOutRecv", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& client = Connect();
  // The header announces four bytes and two arrive, so the request stays pending when the time-out
  // strikes.
  ASSERT_TRUE(client.Send("*1\r\n$4\r\nPI"));
  EXPECT_TRUE(ClosesSilently(client));
  // This message is looked for in the log file, not on standard output.
  std::string log = ReadFile(server().dir() / "brindled.log");
  EXPECT_TRUE(HasLogLine(log, "Read timeout(127.0.0.1:" +
                                  std::to_string(client.local_port()) + ")"))
      << Printable(log);
}

TEST_F(ServerTest, ReadTimeoutWithoutPartialRequestKeepsTheConnection) {
  ServerOptions options;
  options.Set("TimeOutRecv", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& client = Connect();
  ASSERT_TRUE(Replies(client, kPing, kPong));
  // Idle past two time-outs; nothing is pending, so nothing closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

// A request sent at a steady rate with TimeOutRecv=1: the first `prefix`
// bytes at once, then `chunk` bytes every `everyMs`. A slow request is
// closed, though bytes keep coming, once it falls behind the receive rule
// (by lateMs after its first byte); a large value at a good rate is served.
struct SlowRequestCase {
  std::string name;
  std::string request;
  size_t prefix;
  size_t chunk;
  int everyMs;
  int lateMs;  // 0: served
};

// SET drip <202 bytes>: 233 bytes.
const std::string kDripSet =
    EncodeRequest({"SET", "drip", std::string(202, 'd')});
const std::string kLargeValue(256 * 1024, 'v');
const std::string kLargeSet = EncodeRequest({"SET", "large", kLargeValue});
const size_t kLargeHeader = kLargeSet.size() - kLargeValue.size() - 2;

class SlowRequestTest : public ServerTest,
                        public ::testing::WithParamInterface<SlowRequestCase> {
};

TEST_P(SlowRequestTest, FollowsTheReceiveRule) {
  const SlowRequestCase& c = GetParam();
  ServerOptions options;
  options.Set("TimeOutRecv", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& client = Connect();
  const auto start = std::chrono::steady_clock::now();
  // Bounded: a closed case gives up at three times its limit.
  const auto giveUp = start + std::chrono::milliseconds(3 * c.lateMs);
  size_t sent = 0;
  std::string got;
  while (sent < c.request.size() && !client.peer_closed()) {
    if (c.lateMs > 0 && std::chrono::steady_clock::now() > giveUp) break;
    const size_t n = sent == 0 && c.prefix > 0
                         ? c.prefix
                         : std::min(c.chunk, c.request.size() - sent);
    if (!client.Send(std::string_view(c.request).substr(sent, n))) break;
    sent += n;
    if (sent < c.request.size()) {
      got += client.ReadFor(std::chrono::milliseconds(c.everyMs));
    }
  }
  if (c.lateMs == 0) {
    ASSERT_EQ(sent, c.request.size());
    EXPECT_EQ(got + client.Read(kOk.size()), kOk);
    EXPECT_TRUE(Replies(client, EncodeRequest({"GET", "large"}),
                        "$" + std::to_string(kLargeValue.size()) + "\r\n" +
                            kLargeValue + "\r\n"));
    return;
  }
  if (!client.peer_closed()) {
    (void)client.WaitClosed(&got, std::chrono::milliseconds(0));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(client.peer_closed()) << sent << " bytes sent, still open";
  EXPECT_EQ(got, "");
  EXPECT_LT(sent, c.request.size());
  // Never before the time-out itself, however slow the request.
  EXPECT_GE(elapsed.count(), 1000);
  const std::string line =
      "Read timeout(127.0.0.1:" + std::to_string(client.local_port()) + ")";
  std::string log = ReadFile(server().dir() / "brindled.log");
  EXPECT_TRUE(HasLogLine(log, line)) << Printable(log);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SlowRequestTest,
    ::testing::Values(
        SlowRequestCase{"OneBytePerSecond", kDripSet, 0, 1, 1000, 1000},
        SlowRequestCase{"TenBytesPerSecondInTheHeader", kDripSet, 0, 1, 100,
                        1000},
        // 256 B/s: a quarter of the floor, late at 1 / (1 - 1/4) s.
        SlowRequestCase{"BelowTheFloorInsideALargeValue", kLargeSet,
                        kLargeHeader, 64, 250, 1400},
        // 64 KiB/s for 4 s.
        SlowRequestCase{"LargeValueAtSixtyFourKiBPerSecond", kLargeSet, 0,
                        16 * 1024, 250, 0}),
    CaseName());

class SignalTest : public ServerTest,
                   public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, RunsTheOrderlyStop) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  // The answered PING proves that the server is serving with a client connected when the signal
  // arrives.
  ASSERT_TRUE(Replies(client, kPing, kPong));
  ASSERT_TRUE(server().process().Signal(GetParam()));
  // Exit code 0 means the server ended by itself; the default action of either signal would have
  // killed it.
  EXPECT_EQ(server().WaitExitCode(), std::optional<int>(0));
  EXPECT_FALSE(server().SanitizerReported()) << Printable(server().Stderr());
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SignalTest,
                         ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& signal_info) {
                           return std::string(signal_info.param == SIGTERM
                                                  ? "Sigterm"
                                                  : "Sigint");
                         });

TEST_F(ServerTest, SigpipeIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Left at its default action, SIGPIPE would end the process, and the PING below would go
  // unanswered.
  ASSERT_TRUE(server().process().Signal(SIGPIPE));
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

// At the end of standard input the console stops reading; the server goes
// on serving, idle, until a signal ends it.
void ExpectIdleAndServing(ServerProcess& server, RawClient& client) {
  // CpuTicks counts in this unit. At 100 ticks per second, the limit below is 50 ticks for the
  // one-second sleep.
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  long before = CpuTicks(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = CpuTicks(server.pid());
  // CpuTicks gives -1 when it cannot read the process. ASSERT returns from this helper alone,
  // which is why the helper has to return void.
  ASSERT_GE(before, 0);
  // A spinning console would burn a whole second of CPU here.
  EXPECT_LT(after - before, ticks_per_second / 2)
      << "CPU ticks used while idle: " << after - before;
  std::string got = client.Exchange(kPing, kPong);
  EXPECT_EQ(Printable(got), Printable(kPong));
}

TEST_F(ServerTest, StdinFromDevNullKeepsServingIdle) {
  ServerOptions options;
  options.stdin_from_dev_null = true;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& client = Connect();
  ExpectIdleAndServing(server(), client);
}

TEST_F(ServerTest, ConsoleInputClosedAfterUseKeepsServingIdle) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Taken before the command, so that the wait can start from output that follows it.
  size_t mark = server().StdoutSize();
  ASSERT_TRUE(server().Console("version"));
  ASSERT_TRUE(server().WaitForStdout("Brindled 1.0\r\n", mark));
  // Closed after the answer has come, so the console has read input before it meets the end of it.
  server().process().CloseStdin();
  RawClient& client = Connect();
  ExpectIdleAndServing(server(), client);
}

TEST(LifecycleFailure, MissingLibraryIsReported) {
  ServerOptions options;
  options.copy_library = false;
  ServerProcess server(options);
  // Spawning succeeds even here: the process starts, then fails by itself.
  ASSERT_TRUE(server.Spawn());
  EXPECT_EQ(server.WaitExitCode(), std::optional<int>(1));
  // Output can still be in the pipe after the exit, so wait for its end before comparing all of
  // it.
  ASSERT_TRUE(server.process().WaitForEndOfOutput());
  EXPECT_EQ(Printable(server.Stdout()),
            Printable(std::string(kBanner) +
                      "Error: Load libnetloom.so failed.\r\n"));
  EXPECT_FALSE(server.SanitizerReported());
}

TEST(LifecycleFailure, PortInUseIsReported) {
  // Declared before the server and so destroyed after it, which keeps the port taken for the
  // server's whole life.
  PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  ServerOptions options;
  options.port = holder.port();
  ServerProcess server(options);
  ASSERT_TRUE(server.Spawn());
  EXPECT_EQ(server.WaitExitCode(), std::optional<int>(1));
  ASSERT_TRUE(server.process().WaitForEndOfOutput());
  EXPECT_EQ(Printable(server.Stdout()),
            Printable(std::string(kBanner) + "Error: Start Server at port " +
                      std::to_string(holder.port()) + " failed.\r\n"));
  EXPECT_FALSE(server.SanitizerReported());
}

}  // namespace
}  // namespace brindled::testing
