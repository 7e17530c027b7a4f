// MaxConn, a port already in use, certificates that cannot be used.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

// Starts servers through Harness under conditions that limit or prevent service, then checks the
// returned handle and the counters. One test fills a server with room for two connections, sees a
// third turned away, and reuses a place once it is freed. The parameterized tests expect StartOn
// to return 0 when a socket already holds the port or when the certificate and key files do not
// fit. Counters follow the server's own progress, so a test waits with WaitFor before relying on
// them.
TEST(NetloomLimits, ConnectionsBeyondMaxConnAreClosedAtOnce) {
  Harness harness;
  ASSERT_NE(harness.Start(2), 0);
  int first = ConnectLoopback(harness.port());
  int second = ConnectLoopback(harness.port(), AF_INET6);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // The kernel completes a connect before the server has accepted it, so both callbacks must have
  // run before the limit is known to be reached.
  ASSERT_TRUE(Harness::WaitFor([&] { return harness.connects == 2; }));
  EXPECT_EQ(harness.last_open, 2);
  EXPECT_EQ(harness.last_max_conn, 2);

  int third = ConnectLoopback(harness.port());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(ClosedByServer(third));  // nothing sent, just closed
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.refused == 1; }));
  EXPECT_EQ(harness.connects, 2);
  close(third);

  // A freed place can be taken again.
  close(first);
  // Connecting before the server has noticed the close could still find both places taken.
  ASSERT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  int fourth = ConnectLoopback(harness.port());
  ASSERT_GE(fourth, 0);
  ASSERT_TRUE(SendAll(fourth, "ok"));
  // The echo shows that the server took the connection, so connects is settled: two at first plus
  // this one, without the refused third.
  EXPECT_EQ(ReadUpTo(fourth, 2), "ok");
  EXPECT_EQ(harness.connects, 3);
  close(second);
  close(fourth);
}

struct HolderCase {
  const char* name;
  int family;  // of the socket that holds the port
};

void PrintTo(const HolderCase& value, std::ostream* out) { *out << value.name; }

class PortInUse : public ::testing::TestWithParam<HolderCase> {};

TEST_P(PortInUse, StartServerFails) {
  int holder = socket(GetParam().family, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int port = -1;
  // FreePort gives its port up before returning, so another process may take it before bind; a
  // failed attempt leaves port at -1 and tries a new candidate.
  for (int attempt = 0; attempt < 20 && port < 0; ++attempt) {
    int candidate = FreePort();
    int rc;
    if (GetParam().family == AF_INET6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      address.sin6_port = htons(static_cast<uint16_t>(candidate));
      rc = bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(candidate));
      rc = bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (rc == 0 && listen(holder, 4) == 0) port = candidate;
  }
  ASSERT_GT(port, 0);
  Harness harness;
  EXPECT_EQ(harness.StartOn(port), 0);
  close(holder);
}

INSTANTIATE_TEST_SUITE_P(Holders, PortInUse,
                         ::testing::Values(HolderCase{"AllAddresses", AF_INET6},
                                           HolderCase{"Ipv4Loopback", AF_INET}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

struct CertCase {
  const char* name;
  // Member pointers, because the paths exist only once the test has built its TlsFiles. A null
  // cert selects a path with no file behind it.
  std::string TlsFiles::*cert;
  std::string TlsFiles::*key;  // null member: key from the cert file
};

void PrintTo(const CertCase& value, std::ostream* out) { *out << value.name; }

class UnusableCertificate : public ::testing::TestWithParam<CertCase> {};

TEST_P(UnusableCertificate, StartServerFails) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  std::string missing = files.cert + ".missing";
  const std::string& cert =
      GetParam().cert ? files.*(GetParam().cert) : missing;
  // The pointer refers into files, which must outlive the StartOn call. Null is passed on as it
  // is.
  const char* key =
      GetParam().key ? (files.*(GetParam().key)).c_str() : nullptr;
  Harness harness;
  EXPECT_EQ(harness.StartOn(FreePort(), 0, 1, cert.c_str(), key), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableCertificate,
    ::testing::Values(
        CertCase{"MissingCert", nullptr, &TlsFiles::key},
        CertCase{"GarbageCert", &TlsFiles::garbage, &TlsFiles::key},
        CertCase{"KeyOfAnotherCert", &TlsFiles::cert, &TlsFiles::other_key},
        CertCase{"GarbageKey", &TlsFiles::cert, &TlsFiles::garbage},
        CertCase{"CertWithoutKeyInside", &TlsFiles::cert, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netloom_test
