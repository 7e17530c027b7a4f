// TLS mode: with [ssl] Use=1 and a certificate and key, the server speaks
// TLS; otherwise, or when a file is missing or a directory, plain TCP.
#include <ostream>
#include <string>

#include "tests/e2e/server_test.h"

namespace brindled::testing {
namespace {

constexpr char kSslLine[] = "Brindled run at SSL mode.\r\n";

class TlsTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!ProgramInPath("openssl")) GTEST_SKIP() << "openssl not installed";
    ASSERT_FALSE(files_.path().empty());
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

  static ServerOptions Ssl(std::string_view use, const std::string& cert,
                           const std::string& key) {
    ServerOptions options;
    options.SetSsl("Use", use);
    options.SetSsl("CertificatePathFile", cert);
    options.SetSsl("PrivateKeyPathFile", key);
    return options;
  }

 private:
  TempDir files_{"brindled-tls"};
};

TEST_F(TlsTest, RedisCliGetsPongOverTls) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer(Ssl("1", cert().string(), key().string())));
  EXPECT_EQ(
      Printable(server().Stdout()),
      Printable(std::string(kBanner) + kSslLine + server().StartedLine()));
  if (!ProgramInPath("redis-cli")) GTEST_SKIP() << "redis-cli not installed";
  ProgramResult result = RunProgram({"redis-cli", "--tls", "--insecure", "-p",
                                     std::to_string(server().port()), "ping"});
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(Printable(result.out), "PONG\\n") << result.err;
}

TEST_F(TlsTest, PlainClientGetsNoReplyFromTlsServer) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer(Ssl("1", cert().string(), key().string())));
  RawClient& client = Connect();
  ASSERT_TRUE(client.Send(kPing));
  std::string got = client.Read(kPong.size(), Duration(1000));
  EXPECT_NE(got, kPong);
}

// Every set-up that must leave the server in plain TCP mode.
struct PlainCase {
  const char* name;
  const char* use;
  const char* cert;  // "cert", "key", "dir" or "missing"
  const char* key;
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

const PlainCase kPlainCases[] = {
    {"UseZero", "0", "cert", "key"},
    {"UseEmpty", "", "cert", "key"},
    {"CertificateMissing", "1", "missing", "key"},
    {"CertificateIsADirectory", "1", "dir", "key"},
    {"BothMissing", "1", "missing", "missing"},
    {"BothDirectories", "1", "dir", "dir"},
};

class TlsPlainTest : public TlsTest,
                     public ::testing::WithParamInterface<PlainCase> {
 protected:
  std::string PathFor(std::string_view what) const {
    if (what == "cert") return cert().string();
    if (what == "key") return key().string();
    if (what == "dir") return dir().string();
    return (dir() / "absent.pem").string();
  }
};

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

}  // namespace
}  // namespace brindled::testing
