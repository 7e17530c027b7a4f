/*
 * Builds a server TLS context from PEM files and makes sessions whose socket I/O runs through a
 * custom BIO. Load also creates the shared BIO method and fails without it, so NewTlsSession can
 * count on it afterwards. OpenSSL then calls SocketWrite and SocketRead, which take the descriptor
 * from the BIO's data pointer and turn a would-block into a retry flag.
 */
#include "netloom/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace netloom {

namespace {

int SocketWrite(BIO* bio, const char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n =
      send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  // The retry flag lets SSL_get_error report SSL_ERROR_WANT_WRITE; without it a full socket buffer
  // would look like a fatal error.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  }
  return -1;
}

int SocketRead(BIO* bio, char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return -1;
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure, so flush must answer 1
// though nothing is buffered here.
long SocketControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// reset connection; this one is made once and kept for the process.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method;
  static std::once_flag once;
  std::call_once(once, [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                    "netloom socket");
    if (made == nullptr) return;
    BIO_meth_set_write(made, SocketWrite);
    BIO_meth_set_read(made, SocketRead);
    BIO_meth_set_ctrl(made, SocketControl);
    method = made;
  });
  return method;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Load(const char* cert_file,
                                             const char* key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<TlsContext> context(new TlsContext(ctx));
  const char* key = key_file && *key_file ? key_file : cert_file;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate_chain_file(ctx, cert_file) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1 && SocketMethod() != nullptr;
  // Entries left in this thread's error queue could make a later SSL_get_error misjudge another
  // session.
  ERR_clear_error();
  if (!ok) return nullptr;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // SSL_write may return after part of the data, and a retry may pass the same bytes from a
  // different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Pull whole socket reads into OpenSSL rather than one record header at
  // a time.
  SSL_CTX_set_read_ahead(ctx, 1);
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

SSL* NewTlsSession(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  // One BIO for both directions hands over its single reference, so SSL_free releases it; fd stays
  // open because the method has no destroy callback.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace netloom
