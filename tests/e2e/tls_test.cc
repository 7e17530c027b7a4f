// TLS mode: with [ssl] Use=1 and a certificate and key, the server speaks
// TLS; with Use=0, plain TCP; with Use=1 and a file that cannot be used, it
// does not start.
#include <optional>
#include <ostream>
#include <string>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

// Starts the real server with different [ssl] settings and checks what it prints, whether it
// answers, and its exit status when it must refuse. Before each test the fixture makes a
// self-signed certificate and key in a temporary directory. The case tables name files by short
// words, because those paths do not exist until a fixture does; PathFor turns the words into paths
// and Ssl turns the paths into server options. Tests that need a running server go through
// StartServer, while the refusal test spawns its own process and waits for it to end.
constexpr char kSslLine[] = "Brindled run at SSL mode.\r\n";

class TlsTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!ProgramInPath("openssl")) GTEST_SKIP() << "openssl not installed";
    ASSERT_FALSE(files_.path().empty());
    // The -nodes flag leaves the key without a passphrase, so the server can load it with no
    // password set.
    ProgramResult made =
        RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-subj", "/CN=localhost", "-days", "1", "-keyout",
                    key().string(), "-out", cert().string()},
                   {}, Duration(30000));
    ASSERT_TRUE(made.exited && made.exit_code == 0) << made.err;
  }

  std::filesystem::path cert() const { return files_.path() / "cert.pem"; }
  std::filesystem::path key() const { return files_.path() / "key.pem"; }
  std::filesystem::path dir() const { return files_.path(); }
  // A case's name for a file: the certificate, the key, the directory, an
  // empty path, a file that is no PEM, or one that does not exist.
  std::string PathFor(std::string_view what) const {
    // The case tables also use the word "missing", which matches no branch and falls through to
    // absent.pem, a file nothing here creates. A misspelt word would do the same.
    if (what == "cert") return cert().string();
    if (what == "key") return key().string();
    if (what == "dir") return dir().string();
    if (what == "empty") return "";
    if (what == "junk") return (dir() / "junk.pem").string();
    return (dir() / "absent.pem").string();
  }

  static ServerOptions Ssl(std::string_view use, const std::string& cert,
                           const std::string& key) {
    ServerOptions options;
    options.SetSsl("Use", use);
    options.SetSsl("CertificatePathFile", cert);
    options.SetSsl("PrivateKeyPathFile", key);
    return options;
  }

 private:
  // GoogleTest makes a new fixture object for each test, so no test sees another's files.
  TempDir files_{"brindled-tls"};
};

TEST_F(TlsTest, RedisCliGetsPongOverTls) {
  // A fatal failure inside StartServer returns only from StartServer; the wrapper ends the test
  // too, before it uses a server that is not there.
  ASSERT_NO_FATAL_FAILURE(
      StartServer(Ssl("1", cert().string(), key().string())));
  EXPECT_EQ(
      Printable(server().Stdout()),
      Printable(std::string(kBanner) + kSslLine + server().StartedLine()));
  // The skip comes after the output check, so the start in TLS mode is tested even without
  // redis-cli.
  if (!ProgramInPath("redis-cli")) GTEST_SKIP() << "redis-cli not installed";
  // The certificate is self-signed, so redis-cli would reject it without --insecure.
  ProgramResult result = RunProgram({"redis-cli", "--tls", "--insecure", "-p",
                                     std::to_string(server().port()), "ping"});
  EXPECT_TRUE(result.exited);
  // Only the output goes through Printable here, so the expected text spells the newline as a
  // backslash and an n.
  EXPECT_EQ(Printable(result.out), "PONG\\n") << result.err;
}

TEST_F(TlsTest, PlainClientGetsNoReplyFromTlsServer) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer(Ssl("1", cert().string(), key().string())));
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(kPing));
  std::string got = client.Read(kPong.size(), Duration(1000));
  // Nothing at all or a TLS alert would both do; only the plain reply is wrong.
  EXPECT_NE(got, kPong);
}

// Every set-up that must leave the server in plain TCP mode.
struct PlainCase {
  const char* name;
  const char* use;
  const char* cert;  // "cert", "key", "dir" or "missing"
  const char* key;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of the
// struct's bytes.
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

// The last case shows that with Use=0 the paths are not even checked.
const PlainCase kPlainCases[] = {
    {"UseZero", "0", "cert", "key"},
    {"UseEmpty", "", "cert", "key"},
    {"UseZeroWithMissingFiles", "0", "missing", "missing"},
};

// TlsTest is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class TlsPlainTest : public TlsTest,
                     public ::testing::WithParamInterface<PlainCase> {};

TEST_P(TlsPlainTest, ServesPlainTcp) {
  ASSERT_NO_FATAL_FAILURE(StartServer(
      Ssl(GetParam().use, PathFor(GetParam().cert), PathFor(GetParam().key))));
  EXPECT_EQ(Printable(server().Stdout()),
            Printable(std::string(kBanner) + server().StartedLine()));
  RawClient& client = Connect();
  EXPECT_TRUE(Replies(client, kPing, kPong));
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsPlainTest, ::testing::ValuesIn(kPlainCases),
                         CaseName());

// TLS asked for with a file that cannot serve: no start, exit status 1, and
// the file named. "{cert}", "{key}", "{dir}" and "{junk}" stand for paths.
struct RefusedCase {
  const char* name;
  const char* cert;
  const char* key;
  // The whole output expected after the banner, in order.
  const char* lines;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefusedCases[] = {
    {"CertificateMissing", "missing", "key",
     "Error: TLS certificate file {missing} cannot be used: No such file or "
     "directory.\r\n"},
    {"CertificateIsADirectory", "dir", "key",
     "Error: TLS certificate file {dir} cannot be used: is a directory.\r\n"},
    {"CertificateEmptyPath", "empty", "key",
     "Error: TLS is on (Use=1) but CertificatePathFile is empty.\r\n"},
    {"CertificateNotPem", "junk", "key",
     "Error: TLS certificate file {junk} cannot be used: holds no PEM "
     "block.\r\n"},
    {"KeyMissing", "cert", "missing",
     "Error: TLS private key file {missing} cannot be used: No such file or "
     "directory.\r\n"},
    {"KeyIsADirectory", "cert", "dir",
     "Error: TLS private key file {dir} cannot be used: is a directory.\r\n"},
    {"BothMissing", "missing", "missing",
     "Error: TLS certificate file {missing} cannot be used: No such file or "
     "directory.\r\n"
     "Error: TLS private key file {missing} cannot be used: No such file or "
     "directory.\r\n"},
    // A PEM file of the wrong kind passes the check; the library refuses it.
    {"CertificateDoesNotLoad", "key", "key",
     "Error: Start Server at port {port} failed.\r\n"
     "Error: The port is taken, or TLS certificate file {key} or its key does "
     "not load.\r\n"},
};

class TlsRefusedTest : public TlsTest,
                       public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TlsRefusedTest, RefusesToStart) {
  ASSERT_TRUE(WriteFile(dir() / "junk.pem", "not a certificate\n"));
  ServerOptions options =
      Ssl("1", PathFor(GetParam().cert), PathFor(GetParam().key));
  // StartServer expects a server that stays up, so this test spawns the process itself.
  ServerProcess process(options);
  ASSERT_TRUE(process.Spawn()) << process.error();
  EXPECT_EQ(process.WaitExitCode(), std::optional<int>(1));
  // The process may have ended while its last output is still unread, and the comparison below
  // needs all of it.
  ASSERT_TRUE(process.process().WaitForEndOfOutput());
  std::string lines = GetParam().lines;
  for (const char* name : {"missing", "dir", "junk", "key", "port"}) {
    const std::string mark = std::string("{") + name + "}";
    const std::string path = std::string_view(name) == "port"
                                 ? std::to_string(process.port())
                                 : PathFor(name);
    // The search goes on behind the inserted path, so replaced text is not scanned again. In
    // BothMissing the first {missing} stands at offset 28; its 9 characters give way to the path,
    // and the next search starts at 28 plus the path's length and finds the second one.
    for (size_t at = lines.find(mark); at != std::string::npos;
         at = lines.find(mark, at + path.size())) {
      lines.replace(at, mark.size(), path);
    }
  }
  EXPECT_EQ(Printable(process.Stdout()),
            Printable(std::string(kBanner) + lines));
  // An exit status of 1 is expected here, so it alone could not reveal a sanitizer report.
  EXPECT_FALSE(process.SanitizerReported());
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsRefusedTest,
                         ::testing::ValuesIn(kRefusedCases), CaseName());

}  // namespace
}  // namespace brindled::testing
