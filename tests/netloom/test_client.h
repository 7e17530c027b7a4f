// Blocking loopback clients (plain and TLS) and test certificates for the
// networking library's tests.
#ifndef BRINDLED_TESTS_NETLOOM_TEST_CLIENT_H_
#define BRINDLED_TESTS_NETLOOM_TEST_CLIENT_H_

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace netloom_test {

// Every blocking client call gives up after this many seconds.
constexpr int kIoSeconds = 10;

// A port that was free a moment ago (dual-stack check).
int FreePort();
// Connects to the loopback address of family (AF_INET or AF_INET6). With
// receive_buffer > 0 the socket's receive buffer is shrunk first, so that a
// client that does not read stalls the server quickly. -1 on failure.
int ConnectLoopback(int port, int family = AF_INET, int receive_buffer = 0);
uint16_t LocalPort(int fd);
// Never raises SIGPIPE.
bool SendAll(int fd, std::string_view bytes);
// Reads until count bytes or end of stream, error or time-out.
std::string ReadUpTo(int fd, size_t count);
// True when the server closed the connection (end of stream or reset)
// before any byte arrived.
bool ClosedByServer(int fd);
// Closes with a reset instead of a FIN.
void ResetClose(int fd);

// Self-signed certificate and keys in a fresh temporary directory, removed
// by the destructor. Not copyable.
class TlsFiles {
 public:
  TlsFiles();
  ~TlsFiles();
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  bool ok() const { return ok_; }
  std::string cert;       // certificate only
  std::string key;        // its private key
  std::string combined;   // certificate followed by its key
  std::string other_key;  // a key that does not match cert
  std::string garbage;    // not PEM at all

 private:
  std::string dir_;
  bool ok_ = false;
};

// A blocking TLS client over a loopback socket that trusts only the given
// certificate. Threading: one thread at a time. Ownership: owns its
// socket and session.
class TlsClient {
 public:
  TlsClient() = default;
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Connects and completes the handshake.
  bool Connect(int port, const std::string& trusted_cert);
  bool Write(std::string_view bytes);
  std::string ReadUpTo(size_t count);
  // Drops the TCP connection without close_notify.
  void Abandon();
  SSL* ssl() const { return ssl_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace netloom_test

#endif  // BRINDLED_TESTS_NETLOOM_TEST_CLIENT_H_
