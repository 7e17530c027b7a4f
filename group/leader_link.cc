/*
 * Pipelines submissions to the leader over one libuv TCP connection and matches replies to them by
 * order alone. Forward queues a submission and connects if need be; once OnConnected has run,
 * WriteQueued sends what is not yet written, and OnRead cuts the received bytes into replies for
 * the front of forwarded_. A submission leaves forwarded_ either there, with all its replies, or
 * in Close, where its written flag picks the outcome. Close also resets the link, so that the next
 * Forward connects afresh.
 */
#include "group/leader_link.h"

#include <cstring>
#include <memory>
#include <utility>

#include "commands/resp_writer.h"
#include "resp/decimal.h"
#include "resp/resp_limits.h"

namespace brindled {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

std::string AuthRecord(const std::string& password) {
  std::string record;
  RespWriter out(2, &record);
  out.Array(2);
  out.Bulk("AUTH");
  out.Bulk(password);
  return record;
}

// "ip:port" as a socket address; false when it is not a numeric IPv4 one.
bool ReadAddress(const std::string& address, sockaddr_in* out) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = address.substr(0, colon);
  int64_t port = 0;
  // The port must be 1 to 65535, and uv_ip4_addr takes only a numeric address, so a host name
  // fails here without a lookup.
  return colon + 1 < address.size() &&
         ReadCheckedDigits(address.data(), colon + 1, address.size(), false,
                           &port) == 1 &&
         port > 0 && port <= 65535 &&
         uv_ip4_addr(host.c_str(), static_cast<int>(port), out) == 0;
}

constexpr std::string_view kInfoGroup = "*2\r\n$4\r\nINFO\r\n$5\r\ngroup\r\n";

// group_last_applied of an INFO group reply; 0 when it has none.
uint64_t AppliedIn(const std::string& info) {
  constexpr std::string_view kField = "group_last_applied:";
  const size_t at = info.find(kField);
  if (at == std::string::npos) return 0;
  const size_t from = at + kField.size();
  return static_cast<uint64_t>(
      ParseDecimal(info.data() + from, info.size() - from));
}

}  // namespace

// The connection's handles, freed once the loop has closed them; owner is
// cleared when the link lets go first.
struct LeaderLink::Connection {
  uv_tcp_t tcp;
  uv_connect_t connect;
  LeaderLink* owner = nullptr;
  char buffer[kReadBufferSize];
};

namespace {

// One uv_write under way. libuv does not copy the bytes, so they must live here until the write's
// callback frees them.
struct Write {
  uv_write_t request;
  std::string bytes;
};

}  // namespace

LeaderLink::~LeaderLink() { Close(); }

void LeaderLink::Forward(const std::string& address, std::string records,
                         size_t count, Done done) {
  if (address != address_) Close();
  Forwarded forwarded;
  forwarded.records = std::move(records);
  forwarded.records += kInfoGroup;
  // One more reply is due for the INFO just appended: 3 requests wait for 4 replies, and OnRead
  // takes the last one off again.
  forwarded.count = count + 1;
  forwarded.done = std::move(done);
  // Queued before Connect, since a Connect that fails at once calls Close, which then answers this
  // submission with kNotSent.
  forwarded_.push_back(std::move(forwarded));
  if (connection_ == nullptr) {
    address_ = address;
    Connect();
    return;
  }
  if (connected_) WriteQueued();
}

void LeaderLink::Connect() {
  sockaddr_in target;
  if (!ReadAddress(address_, &target)) {
    Close();
    return;
  }
  auto* connection = new Connection;
  connection->owner = this;
  connection->tcp.data = connection;
  connection->connect.data = connection;
  if (uv_tcp_init(loop_, &connection->tcp) != 0) {
    // Deleted directly, because a handle whose init failed is not in the loop; after a successful
    // init it may be freed only in uv_close's callback.
    delete connection;
    Close();
    return;
  }
  connection_ = connection;
  connected_ = false;
  (void)uv_tcp_nodelay(&connection->tcp, 1);
  const int rv = uv_tcp_connect(&connection->connect, &connection->tcp,
                                reinterpret_cast<const sockaddr*>(&target),
                                [](uv_connect_t* request, int status) {
                                  auto* connection =
                                      static_cast<Connection*>(request->data);
                                  // Close clears owner, and libuv still calls this, with
                                  // UV_ECANCELED, when the handle is closed before it has
                                  // connected.
                                  if (connection->owner != nullptr) {
                                    connection->owner->OnConnected(status);
                                  }
                                });
  if (rv != 0) Close();
}

void LeaderLink::OnConnected(int status) {
  if (status != 0) {
    Close();
    return;
  }
  connected_ = true;
  if (!password_.empty()) {
    Forwarded auth;
    auth.records = AuthRecord(password_);
    auth.count = 1;
    auth.done = [](Outcome, std::vector<std::string>, uint64_t) {};
    // Nothing is written before connected_ is set, so at the front AUTH goes out ahead of the
    // waiting submissions. Its entry also takes up AUTH's own reply, which would otherwise be
    // counted to the first submission.
    forwarded_.push_front(std::move(auth));
  }
  const int rv = uv_read_start(
      reinterpret_cast<uv_stream_t*>(&connection_->tcp),
      [](uv_handle_t* handle, size_t, uv_buf_t* buffer) {
        auto* connection = static_cast<Connection*>(handle->data);
        buffer->base = connection->buffer;
        buffer->len = sizeof(connection->buffer);
      },
      [](uv_stream_t* stream, ssize_t n, const uv_buf_t* buffer) {
        auto* connection = static_cast<Connection*>(stream->data);
        LeaderLink* owner = connection->owner;
        if (owner == nullptr) return;
        // Below 0 is an error or the end of the stream; 0 means only that there was nothing to
        // read now.
        if (n < 0) {
          owner->Close();
        } else if (n > 0) {
          owner->OnRead(buffer->base, static_cast<size_t>(n));
        }
      });
  if (rv != 0) {
    Close();
    return;
  }
  WriteQueued();
}

void LeaderLink::WriteQueued() {
  std::string bytes;
  for (Forwarded& forwarded : forwarded_) {
    if (forwarded.written) continue;
    bytes += forwarded.records;
    // Set before uv_write is known to succeed: from here on a failure counts as kUncertain, since
    // part of the bytes may have left.
    forwarded.written = true;
  }
  if (bytes.empty()) return;
  auto* write = new Write{{}, std::move(bytes)};
  write->request.data = write;
  uv_buf_t buffer = uv_buf_init(write->bytes.data(),
                                static_cast<unsigned>(write->bytes.size()));
  const int rv = uv_write(
      &write->request, reinterpret_cast<uv_stream_t*>(&connection_->tcp),
      &buffer, 1, [](uv_write_t* request, int status) {
        auto* write = static_cast<Write*>(request->data);
        auto* connection = static_cast<Connection*>(request->handle->data);
        // Closing the handle cancels its pending writes, and their callbacks run before the close
        // callback frees the connection, so connection is still valid here.
        if (status != 0 && connection->owner != nullptr) {
          connection->owner->Close();
        }
        delete write;
      });
  if (rv != 0) {
    delete write;
    Close();
  }
}

void LeaderLink::OnRead(const char* bytes, size_t size) {
  received_.append(bytes, size);
  size_t offset = 0;
  // Answered after the scan: an answer may close the link.
  std::vector<Forwarded> answered;
  bool broken = false;
  for (;;) {
    size_t used = 0;
    bool overLimit = false;
    const int scanned =
        ScanRespValue(received_.data() + offset, received_.size() - offset,
                      RespLimits::Unlimited(), &scan_, &used, &overLimit);
    if (scanned < 0) break;
    if (scanned == 0 || forwarded_.empty() || !forwarded_.front().written) {
      // Not a reply to anything sent: the link cannot be trusted any more.
      broken = true;
      break;
    }
    Forwarded& front = forwarded_.front();
    front.replies.emplace_back(received_, offset, used);
    offset += used;
    if (front.replies.size() == front.count) {
      answered.push_back(std::move(front));
      forwarded_.pop_front();
    }
    if (offset == received_.size()) break;
  }
  received_.erase(0, offset);
  // The complete submissions have already left forwarded_, so Close answers only the others and
  // none is answered twice.
  if (broken) Close();
  for (Forwarded& done : answered) {
    uint64_t appliedAt = 0;
    // The auth alone has no INFO behind it.
    if (done.count > 1) {
      appliedAt = AppliedIn(done.replies.back());
      done.replies.pop_back();
    }
    done.done(Outcome::kReplied, std::move(done.replies), appliedAt);
  }
}

void LeaderLink::Close() {
  if (connection_ != nullptr) {
    connection_->owner = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&connection_->tcp),
             [](uv_handle_t* handle) {
               delete static_cast<Connection*>(handle->data);
             });
    connection_ = nullptr;
  }
  connected_ = false;
  address_.clear();
  received_.clear();
  scan_ = RespScanState();
  // The link is already reset and the list taken out, so a done that calls Forward again starts a
  // new connection and does not change the list being walked.
  std::deque<Forwarded> left;
  left.swap(forwarded_);
  for (Forwarded& forwarded : left) {
    forwarded.done(forwarded.written ? Outcome::kUncertain : Outcome::kNotSent,
                   {}, 0);
  }
}

}  // namespace brindled
