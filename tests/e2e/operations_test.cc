// What an operator meets: a start that fails exits non-zero with a line
// naming the cause, SIGHUP does not end the server, a console nobody reads
// does not stop the serving, and protected mode refuses clients from other
// machines while no password is set.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_test.h"
#include "tests/support/free_port.h"

namespace brindled::testing {
namespace {

// The executable and, unless told otherwise, its library, in a directory
// of their own, with brindled.ini holding `ini`.
bool PrepareServerDir(const TempDir& dir, const std::string& ini,
                      bool library = true) {
  // Copies are used so that a test can leave out or replace the library, and write its own
  // settings, without touching the build directory.
  const std::filesystem::path bin = ServerProcess::BuildBinDir();
  std::vector<std::string> files = {"brindled"};
  if (library) files.push_back("libnetloom.so");
  for (const std::string& name : files) {
    // The error_code form of copy_file reports failure without throwing, so the caller sees a
    // plain false.
    std::error_code error;
    std::filesystem::copy_file(bin / name, dir.path() / name, error);
    if (error) return false;
  }
  return dir.Write("brindled.ini", ini);
}

// ---- a start that fails ---------------------------------------------------

struct StartFailureCase {
  const char* name;
  std::string ini;
  // What libnetloom.so beside the executable holds: "copy", "missing", or
  // these bytes.
  std::string library;
  // The console lines after the banner.
  std::string lines;
};

// googletest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

// Rows with a bad number expect the key, the value and the allowed range; SeveralBadKeys expects
// one line per bad key from a single run, across both sections. In LibraryDamaged the literal is
// split after \x7f because the E that follows is a hex digit and would join the escape. Its
// explicit length is 1 + 26 = 27 bytes.
const StartFailureCase kStartFailures[] = {
    {"PortNotANumber", "[setting]\r\nPort=abc\r\n", "copy",
     "Error: Port=abc in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
    {"PortAboveRange", "[setting]\r\nPort=70000\r\n", "copy",
     "Error: Port=70000 in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
    {"IntervalNegative", "[setting]\r\nPort=6378\r\nIntervalDelExpire=-1\r\n",
     "copy",
     "Error: IntervalDelExpire=-1 in brindled.ini is not a whole number from "
     "0 to 3600.\r\n"},
    {"LogFlushSizeHuge", "[setting]\r\nPort=6378\r\nLogFlushSize=99999999\r\n",
     "copy",
     "Error: LogFlushSize=99999999 in brindled.ini is not a whole number from "
     "1 to 65536.\r\n"},
    {"SeveralBadKeys",
     "[setting]\r\nPort=6378\r\nTimeOutRecv=-5\r\nDelExpireNum=100000\r\n"
     "[ssl]\r\nUse=yes\r\n",
     "copy",
     "Error: TimeOutRecv=-5 in brindled.ini is not a whole number from 0 to "
     "86400.\r\n"
     "Error: DelExpireNum=100000 in brindled.ini is not a whole number from 0 "
     "to 1000.\r\n"
     "Error: Use=yes in brindled.ini is not a whole number from 0 to "
     "1.\r\n"},
    {"SettingsNotUnderstood", "[setting]\r\npassword=s3cret\r\nPort 6378\r\n",
     "copy",
     "Error: Read {dir}/brindled.ini failed: line 3 is not a comment, a "
     "[section] or key=value.\r\n"},
    {"LibraryMissing", "[setting]\r\nPort=6378\r\n", "missing",
     "Error: Load libnetloom.so failed.\r\n"},
    {"LibraryDamaged", "[setting]\r\nPort=6378\r\n",
     std::string("\x7f"
                 "ELF garbage, not a library",
                 27),
     "Error: Load libnetloom.so failed.\r\n"},
    {"LibraryEmpty", "[setting]\r\nPort=6378\r\n", "",
     "Error: Load libnetloom.so failed.\r\n"},
};

// Not built on ServerTest, since no server comes up here: the program is run to its end instead.
class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailureTest, ExitsNonZeroNamingTheCause) {
  const StartFailureCase& c = GetParam();
  TempDir dir("brindled-start");
  ASSERT_TRUE(PrepareServerDir(dir, c.ini, c.library == "copy"));
  // Any other text becomes the content of the library file. An empty string thus gives an empty
  // file, which is a different case from "missing", where no file exists.
  if (c.library != "copy" && c.library != "missing") {
    ASSERT_TRUE(dir.Write("libnetloom.so", c.library));
  }
  const ProgramResult result =
      RunProgram({dir.File("brindled")}, "", kWait, dir.path());
  // The exit code means something only if the program ended by itself, so this is checked first.
  ASSERT_TRUE(result.exited) << Printable(result.out);
  EXPECT_EQ(result.exit_code, 1);
  std::string lines = c.lines;
  // The temporary directory is known only at run time, so the table holds a placeholder; 5 is the
  // length of "{dir}".
  if (size_t at = lines.find("{dir}"); at != std::string::npos) {
    lines.replace(at, 5, dir.path().string());
  }
  EXPECT_EQ(Printable(result.out), Printable(std::string(kBanner) + lines));
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Operations, StartFailureTest,
                         ::testing::ValuesIn(kStartFailures), CaseName());

TEST(StartFailure, UnreadableSettingsFileIsRefused) {
  TempDir dir("brindled-start");
  ASSERT_TRUE(PrepareServerDir(dir, ""));
  // A directory takes the place of the file. Reading it fails even for root, whom permission bits
  // would not stop.
  std::filesystem::remove(dir.path() / "brindled.ini");
  std::filesystem::create_directory(dir.path() / "brindled.ini");
  const ProgramResult result =
      RunProgram({dir.File("brindled")}, "", kWait, dir.path());
  ASSERT_TRUE(result.exited) << Printable(result.out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(
      Printable(result.out),
      Printable(std::string(kBanner) + "Error: Read " +
                dir.File("brindled.ini") + " failed: Is a directory.\r\n"));
}

// ---- SIGHUP ---------------------------------------------------------------

TEST_F(ServerTest, SighupDoesNotEndTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  ASSERT_TRUE(Replies(client, EncodeRequest({"SET", "k", "kept"}), kOk));
  // The default action of SIGHUP is to end the process, so the replies below depend on the server
  // handling or ignoring it.
  ASSERT_TRUE(server().process().Signal(SIGHUP));
  // Still serving afterwards; the orderly stop (TearDown's SIGTERM) exits 0.
  EXPECT_TRUE(Replies(client, kPing, kPong));
  EXPECT_TRUE(Replies(client, EncodeRequest({"GET", "k"}), "$4\r\nkept\r\n"));
  // Allows 300 ms for a delayed exit; no value means that the process is still running.
  EXPECT_FALSE(server().process().WaitExit(Duration(300)).has_value());
}

// ---- a console nobody reads -----------------------------------------------

// The server with its standard output on a one-page pipe that the test
// reads only when it chooses to.
class UnreadConsole {
 public:
  UnreadConsole() = default;
  ~UnreadConsole() {
    // The test on pid_ matters: kill with -1 would signal every process the user may signal.
    // Waiting after the kill leaves no zombie behind when a test stops early.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool Start(uint16_t port) {
    if (!PrepareServerDir(dir_, "[setting]\r\nPort=" + std::to_string(port) +
                                    "\r\nIntervalDelExpire=0\r\n"
                                    "AutoLoadDB=0\r\n")) {
      return false;
    }
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the server. The copy that dup2 makes on
    // standard output does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Shrinks the pipe from its larger default, so that it fills after a few dozen log lines.
    if (fcntl(fds[1], F_SETPIPE_SZ, 4096) <= 0) return false;
    // Both strings are built before the fork, so the child has nothing to allocate before exec.
    const std::string exe = dir_.File("brindled");
    const std::string cwd = dir_.path().string();
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(fds[1], STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (chdir(cwd.c_str()) == 0) {
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      }
      // Reached only if chdir or exec failed. _exit skips the exit handlers and stream buffers
      // copied from the test process.
      _exit(127);
    }
    // The parent has to give up its write end; otherwise the read end would never report end of
    // file after the server exits.
    close(fds[1]);
    out_ = fds[0];
    return pid_ > 0;
  }

  // Reads until the output holds text, or nothing more comes for a while.
  bool ReadUntil(std::string_view text, Duration quiet = kWait) {
    char block[4096];
    // Searches all the output gathered so far, so text split over two reads is still found, and
    // text that came earlier returns at once.
    while (output_.find(text) == std::string::npos) {
      struct pollfd in = {out_, POLLIN, 0};
      // The time limit starts again with each block, so it bounds the silence and not the total
      // time.
      if (poll(&in, 1, static_cast<int>(quiet.count())) != 1) return false;
      const ssize_t n = read(out_, block, sizeof block);
      // Zero is the end of the output and a negative value an error; in both cases the text cannot
      // come any more.
      if (n <= 0) return false;
      output_.append(block, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status after SIGTERM, reading the output to its end.
  std::optional<int> Stop() {
    // The text searched for next does not occur, so that call reads until end of file or 20
    // seconds of silence. Draining the pipe keeps the server from being stuck on a full one while
    // it stops.
    kill(pid_, SIGTERM);
    (void)ReadUntil("\n<never printed>\n", Duration(20000));
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // The process has been reaped and its number may be reused, so the destructor must not signal
    // it.
    pid_ = -1;
    // Death by a signal has no exit status and gives no value, which differs from every expected
    // code.
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  const std::string& output() const { return output_; }

 private:
  TempDir dir_{"brindled-console"};
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(UnreadConsoleTest, ServingGoesOnAndDroppedLinesAreCounted) {
  const uint16_t port = PickFreePort();
  ASSERT_NE(port, 0);
  UnreadConsole server;
  ASSERT_TRUE(server.Start(port));
  const std::string started =
      "Brindled start at port " + std::to_string(port) + "......\r\n";
  ASSERT_TRUE(server.ReadUntil(started)) << Printable(server.output());

  // Two log lines per connection, far more than the pipe and the queue
  // hold; every one must still be served.
  constexpr int kConnections = 1200;
  // The client lives for one turn of the loop, so each turn opens and ends a connection. That
  // makes 2400 lines of roughly 70 bytes, while a 4096-byte pipe holds fewer than 60 of them.
  for (int i = 0; i < kConnections; ++i) {
    RawClient client;
    ASSERT_TRUE(client.Connect(port)) << "connection " << i;
    ASSERT_EQ(Printable(client.Exchange(kPing, kPong, Duration(5000))),
              Printable(kPong))
        << "connection " << i;
  }

  // Read again: the queued lines come, then the count of those dropped.
  ASSERT_TRUE(server.ReadUntil(" log lines dropped.\r\n"))
      << Printable(server.output());
  const std::string& out = server.output();
  const size_t note = out.find(" log lines dropped.\r\n");
  // Goes back from the note to the start of its line: "\n1800 log lines dropped." gives "1800".
  // With no line feed before it, npos + 1 wraps to 0, the start of the output.
  const size_t start = out.rfind('\n', note) + 1;
  const std::string count = out.substr(start, note - start);
  // An empty count would pass the digit check below and then make stoul throw.
  ASSERT_FALSE(count.empty());
  EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
  EXPECT_GT(std::stoul(count), 0u);
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

// ---- protected mode -------------------------------------------------------

// A network namespace with one veth pair to this one, addressed from
// 10.199.0.0/16 (never the machine's own addresses). Removed in every path.
class TestNetwork {
 public:
  TestNetwork() {
    const unsigned id = static_cast<unsigned>(getpid()) & 0x3fff;
    ns_ = "brt" + std::to_string(getpid());
    hostLink_ = "bvh" + std::to_string(id);
    nsLink_ = "bvn" + std::to_string(id);
    // A /30 of its own per process id, so parallel runs do not meet.
    const std::string net = "10.199." + std::to_string(id >> 6) + ".";
    // A /30 has four addresses; the first and last are network and broadcast, so the two ends take
    // +1 and +2.
    hostAddress_ = net + std::to_string((id & 63) * 4 + 1);
    nsAddress_ = net + std::to_string((id & 63) * 4 + 2);
    // Stops at the first command that fails. The order matters: the namespace must exist before a
    // link moves into it, and the inner end gets its address after the move, because moving a link
    // drops its addresses.
    ok_ = Ip({"netns", "add", ns_}) &&
          Ip({"link", "add", hostLink_, "type", "veth", "peer", "name",
              nsLink_}) &&
          Ip({"link", "set", nsLink_, "netns", ns_}) &&
          Ip({"addr", "add", hostAddress_ + "/30", "dev", hostLink_}) &&
          Ip({"link", "set", hostLink_, "up"}) &&
          Ip({"-n", ns_, "addr", "add", nsAddress_ + "/30", "dev", nsLink_}) &&
          Ip({"-n", ns_, "link", "set", nsLink_, "up"});
  }
  // Also runs after a constructor that stopped half way, so either deletion may find nothing; the
  // results are ignored for that reason.
  ~TestNetwork() {
    // Deleting one end of the pair deletes both.
    (void)Ip({"link", "del", hostLink_});
    (void)Ip({"netns", "del", ns_});
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& hostAddress() const { return hostAddress_; }

  // A client connected from inside the namespace to the host's address.
  bool ConnectFromInside(RawClient* client, uint16_t port) {
    bool connected = false;
    const std::string nsPath = "/run/netns/" + ns_;
    // A network namespace belongs to a thread: enter it on one of its own.
    std::thread inside([&] {
      const int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (setns(fd, CLONE_NEWNET) == 0) {
        // A socket stays in the namespace it was created in, so a client connected here can be
        // used from the main thread later.
        connected = client->Connect(port, kWait, hostAddress_);
      }
      close(fd);
    });
    // Joining first makes it valid to read connected, which the other thread writes.
    inside.join();
    return connected;
  }

 private:
  // Takes the arguments by value because "ip" is put in front of them. A failure adds the whole
  // command and its error output to error_, which becomes the reason for the skip.
  bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const ProgramResult result = RunProgram(args);
    if (result.exited && result.exit_code == 0) return true;
    error_ += "ip";
    for (size_t i = 1; i < args.size(); ++i) error_ += " " + args[i];
    error_ += ": " + result.err;
    return false;
  }

  std::string ns_, hostLink_, nsLink_, hostAddress_, nsAddress_, error_;
  bool ok_ = false;
};

constexpr char kProtectedReply[] =
    "-ERR protected mode: no password is set, so only loopback clients are "
    "served; set password in brindled.ini, or ProtectedMode=0 to serve every "
    "address.\r\n";

struct ProtectedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string request;
  std::string reply;
  // Whether the server is expected to end the connection right after the reply.
  bool closes;
};

void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << c.name; }

// The first two rows expect the same refusal, so protection is on by default. In the password row
// AUTH and PING travel in one send, and both replies are read together.
const ProtectedCase kProtectedCases[] = {
    {"NoPasswordIsRefused", {}, EncodeRequest({"PING"}), kProtectedReply, true},
    {"NoPasswordExplicitlyProtected",
     {{"ProtectedMode", "1"}},
     EncodeRequest({"PING"}),
     kProtectedReply,
     true},
    {"PasswordSetIsServed",
     {{"password", "s3cret"}},
     EncodeRequest({"AUTH", "s3cret"}) + EncodeRequest({"PING"}),
     "+OK\r\n+PONG\r\n",
     false},
    {"ProtectedModeOffIsServed",
     {{"ProtectedMode", "0"}},
     EncodeRequest({"PING"}),
     "+PONG\r\n",
     false},
};

class ProtectedModeTest : public ServerTest,
                          public ::testing::WithParamInterface<ProtectedCase> {
};

TEST_P(ProtectedModeTest, ClientFromAnotherAddress) {
  // Without root, ip or a working namespace the case is skipped, not failed, since the machine and
  // not the server is at fault.
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (!ProgramInPath("ip")) GTEST_SKIP() << "ip (iproute2) not installed";
  TestNetwork network;
  if (!network.ok()) {
    GTEST_SKIP() << "no network namespace here: " << network.error();
  }
  ServerOptions options;
  for (const auto& [key, value] : GetParam().settings) options.Set(key, value);
  ASSERT_NO_FATAL_FAILURE(StartServer(options));

  RawClient outside;
  ASSERT_TRUE(network.ConnectFromInside(&outside, server().port()));
  ASSERT_TRUE(outside.Send(GetParam().request));
  EXPECT_EQ(Printable(outside.Read(GetParam().reply.size())),
            Printable(GetParam().reply));
  if (GetParam().closes) {
    // Collects whatever follows the reply; the refusal must be the last thing sent before the
    // close.
    std::string more;
    EXPECT_TRUE(outside.WaitClosed(&more)) << "still open";
    EXPECT_EQ(Printable(more), "");
    EXPECT_TRUE(server().WaitForStdout(" refused by protected mode.\r\n"));
  } else {
    EXPECT_TRUE(Replies(outside, kPing, kPong));
  }
  // Loopback is served whatever the setting.
  RawClient& local = Connect();
  // With a password set, loopback clients must log in too, before the PING below can be answered.
  for (const auto& [key, value] : GetParam().settings) {
    if (key == "password") {
      ASSERT_TRUE(Replies(local, EncodeRequest({"AUTH", value}), kOk));
    }
  }
  EXPECT_TRUE(Replies(local, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(Operations, ProtectedModeTest,
                         ::testing::ValuesIn(kProtectedCases), CaseName());

}  // namespace
}  // namespace brindled::testing
