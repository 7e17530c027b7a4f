// TLS: handshake and data with OpenSSL's client.
#include <string>

#include "tests/netloom/harness.h"
#include "tests/netloom/test_client.h"

namespace netloom_test {
namespace {

// Runs the server with certificates from TlsFiles and talks to it with TlsClient, or with a plain
// socket to see it dropped. The echo test runs once with a separate key file and once with a null
// key, where the key is read from the combined file. Each TLS test creates its files first,
// because the server needs their paths at start and the client trusts the same certificate.
struct KeyCase {
  const char* name;
  bool separate_key;  // false: key inside the certificate file
};

void PrintTo(const KeyCase& value, std::ostream* out) { *out << value.name; }

class TlsEcho : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TlsEcho, HandshakeThenSmallAndLargeEcho) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  Harness harness;
  if (GetParam().separate_key) {
    ASSERT_NE(harness.Start(0, 2, files.cert.c_str(), files.key.c_str()), 0);
  } else {
    ASSERT_NE(harness.Start(0, 2, files.combined.c_str(), nullptr), 0);
  }
  EXPECT_NE(Api().IsSSLMode(harness.handle()), 0);

  TlsClient client;
  ASSERT_TRUE(client.Connect(harness.port(), files.cert));
  EXPECT_GE(SSL_version(client.ssl()), TLS1_2_VERSION);
  ASSERT_TRUE(client.Write("*1\r\n$4\r\nPING\r\n"));
  EXPECT_EQ(client.ReadUpTo(14), "*1\r\n$4\r\nPING\r\n");

  // Larger than a TLS record and than the socket buffers: partial writes.
  std::string large(3 << 20, '\0');
  // 16384, the largest TLS record, leaves 4 when divided by 26, so a lost or swapped full record
  // would shift the letters and fail the comparison.
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>('A' + i % 26);
  }
  // The client sends all 3 MiB before it reads, so the server must keep reading while its echoes
  // wait.
  ASSERT_TRUE(client.Write(large));
  EXPECT_EQ(client.ReadUpTo(large.size()), large);
  EXPECT_EQ(harness.connects, 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, TlsEcho,
                         ::testing::Values(KeyCase{"SeparateKey", true},
                                           KeyCase{"KeyInCertFile", false}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST(NetloomTls, PlainServerIsNotSslMode) {
  Harness harness;
  ASSERT_NE(harness.Start(), 0);
  EXPECT_EQ(Api().IsSSLMode(harness.handle()), 0);
}

TEST(NetloomTls, PlainClientOnTlsServerIsDropped) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  Harness harness;
  ASSERT_NE(harness.Start(0, 1, files.cert.c_str(), files.key.c_str()), 0);
  int fd = ConnectLoopback(harness.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "*1\r\n$4\r\nPING\r\n"));
  // The result is ignored because only the disconnect matters; the call returns at the latest
  // after the socket's time-out.
  ReadUpTo(fd, 1 << 16);  // perhaps an alert, then the end
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
  close(fd);
}

TEST(NetloomTls, PeerGoneWhileOutputQueuedDisconnectsWithoutSigpipe) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  Harness harness;
  const std::string payload(4 << 20, 'q');
  harness.on_receive = [&](Channel* channel, const char*, int) {
    channel->Write(payload.data(), static_cast<int>(payload.size()));
    return 1;
  };
  ASSERT_NE(harness.Start(0, 1, files.cert.c_str(), files.key.c_str()), 0);
  TlsClient client;
  ASSERT_TRUE(client.Connect(harness.port(), files.cert));
  ASSERT_TRUE(client.Write("go"));
  // Shows that the reply is under way, with most of the 4 MiB still unread when the client leaves.
  ASSERT_EQ(client.ReadUpTo(1000).size(), 1000u);
  client.Abandon();
  EXPECT_TRUE(Harness::WaitFor([&] { return harness.disconnects == 1; }));
}

}  // namespace
}  // namespace netloom_test
