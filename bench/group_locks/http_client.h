// A tiny blocking HTTP/1.1 client for JSON POSTs on one keep-alive
// loopback connection: what brindled_group_locks needs to speak to etcd's
// JSON gateway. It reads a body of a Content-Length or of chunks.
//
// Threading: one thread at a time per HttpConnection.
// Ownership: an HttpConnection owns its socket and closes it.
#ifndef BRINDLED_BENCH_GROUP_LOCKS_HTTP_CLIENT_H_
#define BRINDLED_BENCH_GROUP_LOCKS_HTTP_CLIENT_H_

#include <string>
#include <string_view>

namespace group_locks {

class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Connects to 127.0.0.1:port with TCP_NODELAY, reads giving up after
  // timeoutSeconds; false when it cannot.
  [[nodiscard]] bool Connect(int port, int timeoutSeconds);
  void Close();
  bool connected() const { return fd_ >= 0; }

  // POSTs body to path and returns the status code, with the reply's body
  // in *reply; -1 (and the connection closed) when the connection failed or
  // the reply could not be read.
  [[nodiscard]] int Post(std::string_view path, std::string_view body,
                         std::string* reply);

 private:
  [[nodiscard]] bool Fill();
  [[nodiscard]] bool ReadLine(std::string* line);
  [[nodiscard]] bool ReadBytes(size_t count, std::string* out);

  int fd_ = -1;
  std::string input_;  // read from the socket, not yet taken
};

// The string value of "name":"..." in json (no escapes expected), or empty.
std::string JsonString(std::string_view json, std::string_view name);

std::string Base64(std::string_view bytes);

}  // namespace group_locks

#endif  // BRINDLED_BENCH_GROUP_LOCKS_HTTP_CLIENT_H_
