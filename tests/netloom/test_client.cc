/*
 * Provides the client side of the tests: blocking loopback sockets, a TLS client built on them,
 * and throwaway certificate files. ConnectLoopback gives each socket its time-outs, and the read
 * and write loops depend on these to end when the server goes silent. TlsClient::Connect must
 * succeed before Write or ReadUpTo, since it creates the session they use. TlsFiles writes its
 * files in the constructor, so check ok() before using the paths.
 */
#include "tests/netloom/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace netloom_test {

namespace {

// A blocked recv or send then fails with EAGAIN, which the loops below treat as the end, so a
// stuck server fails a test instead of hanging it.
void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

bool WriteKey(const std::string& path, EVP_PKEY* key, const char* mode) {
  FILE* file = std::fopen(path.c_str(), mode);
  if (!file) return false;
  bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1;
  std::fclose(file);
  return ok;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  bool ok = PEM_write_X509(file, cert) == 1;
  std::fclose(file);
  return ok;
}

X509* SelfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same and the key signs its own certificate, so a client can load
  // this one file as its trust root.
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved and callers must allow for losing it.
// Returns -1 on failure.
int FreePort() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int zero = 0;
  // With V6ONLY off the bind covers IPv4 too, so the port is free in both families.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin6_port);
  }
  close(fd);
  return port;
}

int ConnectLoopback(int port, int family, int receive_buffer) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd);
  // Must come before connect, because the TCP handshake settles the window scaling from the buffer
  // size.
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
               sizeof(receive_buffer));
  }
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data; the accepted bytes are dropped from the front and the
    // loop sends the rest.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUpTo(int fd, size_t count) {
  std::string result;
  char buffer[65536];
  while (result.size() < count) {
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. For a count of 100000 the first request is 65536, and after a full read the next is
    // 34464.
    size_t want = std::min(sizeof(buffer), count - result.size());
    ssize_t n = recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<size_t>(n));
  }
  return result;
}

bool ClosedByServer(int fd) {
  char byte;
  for (;;) {
    ssize_t n = recv(fd, &byte, 1, 0);
    if (n == 0) return true;
    if (n > 0) return false;
    if (errno == EINTR) continue;
    // A time-out ends here with EAGAIN and gives false: a silent but open connection does not
    // count as closed.
    return errno == ECONNRESET;
  }
}

void ResetClose(int fd) {
  // Linger on with zero seconds makes close drop unsent data and send a reset.
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  close(fd);
}

TlsFiles::TlsFiles() {
  char pattern[] = "/tmp/netloom-tls-XXXXXX";
  // On failure dir_ stays empty and ok_ false, so the destructor removes nothing.
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  cert = dir_ + "/cert.pem";
  key = dir_ + "/key.pem";
  combined = dir_ + "/combined.pem";
  other_key = dir_ + "/other.pem";
  garbage = dir_ + "/garbage.pem";
  EVP_PKEY* pkey = NewKey();
  EVP_PKEY* other = NewKey();
  X509* x509 = pkey ? SelfSigned(pkey) : nullptr;
  // The null checks come first, and the certificate must be written to combined before the key,
  // since "w" truncates the file and "a" appends to it.
  ok_ = pkey && other && x509 && WriteCert(cert, x509) &&
        WriteKey(key, pkey, "w") && WriteCert(combined, x509) &&
        WriteKey(combined, pkey, "a") && WriteKey(other_key, other, "w");
  if (FILE* file = std::fopen(garbage.c_str(), "w")) {
    std::fputs("this is not a certificate\n", file);
    std::fclose(file);
  } else {
    ok_ = false;
  }
  X509_free(x509);
  EVP_PKEY_free(pkey);
  EVP_PKEY_free(other);
}

TlsFiles::~TlsFiles() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TlsClient::~TlsClient() {
  if (ssl_) {
    // close_notify needs a live socket; after Abandon fd_ is -1 and this is skipped. SSL_set_fd
    // does not hand over the descriptor, so it is closed separately below.
    if (fd_ >= 0) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) close(fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

bool TlsClient::Connect(int port, const std::string& trusted_cert) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return false;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx_, trusted_cert.c_str(), nullptr) != 1) {
    return false;
  }
  // Makes the handshake itself fail when the server's certificate does not verify against
  // trusted_cert.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) return false;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  bool ok = SSL_connect(ssl_) == 1;
  // OpenSSL's error queue belongs to the thread, so leftovers could mislead a later call on
  // another session.
  ERR_clear_error();
  return ok;
}

bool TlsClient::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string TlsClient::ReadUpTo(size_t count) {
  std::string result;
  char buffer[16384];
  while (result.size() < count) {
    int want =
        static_cast<int>(std::min(sizeof(buffer), count - result.size()));
    int n = SSL_read(ssl_, buffer, want);
    if (n <= 0) break;
    result.append(buffer, static_cast<size_t>(n));
  }
  ERR_clear_error();
  return result;
}

void TlsClient::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace netloom_test
