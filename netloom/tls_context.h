// TlsContext: the server's certificate, key and TLS settings.
#ifndef BRINDLED_NETLOOM_TLS_CONTEXT_H_
#define BRINDLED_NETLOOM_TLS_CONTEXT_H_

#include <openssl/ssl.h>

#include <memory>

namespace netloom {

// An SSL_CTX for the server side: TLS 1.2 or later, partial writes, no
// renegotiation.
// Threading: Load on any thread; afterwards the context is only read (by
// every loop creating sessions), which OpenSSL allows.
// Ownership: owns the SSL_CTX; must outlive every session made from it.
class TlsContext {
 public:
  // key_file null: the key is read from cert_file. Null when either cannot
  // be loaded or they do not match.
  static std::unique_ptr<TlsContext> Load(const char* cert_file,
                                          const char* key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// A server-side session on the non-blocking socket fd. Its I/O goes
// through send with MSG_NOSIGNAL, so a peer that went away never raises
// SIGPIPE in the host. The caller owns the result (SSL_free) and keeps fd
// open while it lives. Null on failure.
SSL* NewTlsSession(SSL_CTX* ctx, int fd);

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_TLS_CONTEXT_H_
