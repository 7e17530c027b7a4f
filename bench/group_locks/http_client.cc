/*
 * Speaks HTTP/1.1 over one blocking loopback socket, and holds two helpers for text in JSON
 * bodies. Post writes a whole request, then takes the status line, the headers and the body in
 * that order through ReadLine and ReadBytes. Both draw on input_, which Fill tops up from the
 * socket, so bytes read past one item wait there for the next. A failure inside an exchange closes
 * the connection, because the position in the stream is then lost, and the caller has to Connect
 * again.
 */
#include "bench/group_locks/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace group_locks {

HttpConnection::~HttpConnection() { Close(); }

bool HttpConnection::Connect(int port, int timeoutSeconds) {
  // Reconnecting drops the old socket and its leftover input, which would otherwise be read as the
  // start of the new connection's first reply.
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    Close();
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval limit{};
  limit.tv_sec = timeoutSeconds;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return true;
}

void HttpConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting fd_ makes a second Close harmless, so the destructor can follow an explicit one.
  fd_ = -1;
  input_.clear();
}

// Appends one read's worth of bytes to input_, waiting for them if need be. End of stream, an
// error and an expired receive timeout all come back as false.
bool HttpConnection::Fill() {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd_, chunk, sizeof(chunk));
    if (got > 0) {
      input_.append(chunk, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// Takes the text before the next CRLF and drops the CRLF itself. An empty line is a success with
// *line empty, which is how Post sees the end of the headers.
bool HttpConnection::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = input_.find("\r\n");
    if (end != std::string::npos) {
      line->assign(input_, 0, end);
      input_.erase(0, end + 2);
      return true;
    }
    if (!Fill()) return false;
  }
}

// Waits until count bytes are buffered, then appends them to *out rather than replacing it, so
// that chunks add up to one body.
bool HttpConnection::ReadBytes(size_t count, std::string* out) {
  while (input_.size() < count) {
    if (!Fill()) return false;
  }
  out->append(input_, 0, count);
  input_.erase(0, count);
  return true;
}

int HttpConnection::Post(std::string_view path, std::string_view body,
                         std::string* reply) {
  if (fd_ < 0) return -1;
  std::string request;
  request.append("POST ").append(path).append(
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: ");
  request.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  // send may accept part of the request, so the loop continues from the first unsent byte.
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t put =
        send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      Close();
      return -1;
    }
    sent += static_cast<size_t>(put);
  }
  std::string line;
  // Twelve characters is the length of "HTTP/1.1 200", and the status digits start at offset 9.
  if (!ReadLine(&line) || line.size() < 12 ||
      line.compare(0, 5, "HTTP/") != 0) {
    Close();
    return -1;
  }
  const int status = std::atoi(line.c_str() + 9);
  long length = -1;
  bool chunked = false;
  bool closing = false;
  for (;;) {
    if (!ReadLine(&line)) {
      Close();
      return -1;
    }
    if (line.empty()) break;
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
      length = std::atol(line.c_str() + 15);
    } else if (strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0 &&
               line.find("chunked") != std::string::npos) {
      chunked = true;
    } else if (strncasecmp(line.c_str(), "Connection:", 11) == 0 &&
               line.find("close") != std::string::npos) {
      closing = true;
    }
  }
  // ReadBytes appends, so the previous reply has to go first.
  reply->clear();
  bool read = true;
  if (chunked) {
    for (;;) {
      if (!ReadLine(&line)) {
        read = false;
        break;
      }
      // The size is in hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
      // character, so an extension after the size is ignored.
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        read = ReadLine(&line);  // the empty line after the last chunk
        break;
      }
      // The data of a chunk is followed by its own CRLF, which the ReadLine takes off before the
      // next size line.
      if (!ReadBytes(size, reply) || !ReadLine(&line)) {
        read = false;
        break;
      }
    }
  } else if (length >= 0) {
    read = ReadBytes(static_cast<size_t>(length), reply);
  } else {
    // Neither: the body runs to the end of the connection.
    while (Fill()) {
    }
    reply->swap(input_);
    closing = true;
  }
  if (!read) {
    Close();
    return -1;
  }
  // After this, Post returns -1 until Connect succeeds again, though the present reply is still
  // good.
  if (closing) Close();
  return status;
}

std::string JsonString(std::string_view json, std::string_view name) {
  std::string pattern;
  pattern.append("\"").append(name).append("\":\"");
  const size_t at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  // A missing name, a missing closing quote and an empty value all give an empty string. The
  // pattern has no space after the colon, so the JSON has to be compact.
  const size_t begin = at + pattern.size();
  const size_t end = json.find('"', begin);
  if (end == std::string_view::npos) return {};
  return std::string(json.substr(begin, end - begin));
}

// Turns each three bytes into four digits of six bits. A remainder is padded with "=": "M" becomes
// "TQ==" and "Ma" becomes "TWE=".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace group_locks
