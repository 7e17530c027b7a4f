// brindled_keys_storm PORT KEYS_CLIENTS WRITERS SECONDS KEYSPACE WORD...
//
// Against the server on 127.0.0.1:PORT: KEYS_CLIENTS connections loop the
// request made of the WORDs (KEYS 0 for brindled, KEYS * for redis-server)
// and read each whole reply; once each has sent its first, WRITERS
// connections loop SET key:<random below KEYSPACE> with a 16-byte value,
// one request at a time, for SECONDS. Prints one line:
//   sets p50_ms p99_ms keys_replies
// where p50 and p99 are of the SET round trips. Exits 1 on a usage error or
// when no connection can be made. Every connection is shut down at the end,
// so a KEYS reply still on its way does not hold the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller has to close, or -1.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    close(fd);
    return -1;
  }
  // With Nagle's algorithm on, a small request could be held back for an earlier acknowledgement,
  // and that wait would show in the measured round trips.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Repeats send until all the bytes are accepted. MSG_NOSIGNAL turns a write to a closed connection
// into a false return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Encodes the words as a RESP array of bulk strings, with lengths in bytes: KEYS and * become
// "*2\r\n$4\r\nKEYS\r\n$1\r\n*\r\n".
std::string Request(const std::vector<std::string>& words) {
  std::string request = "*";
  request.append(std::to_string(words.size())).append("\r\n");
  for (const std::string& word : words) {
    request.append("$").append(std::to_string(word.size())).append("\r\n");
    request.append(word).append("\r\n");
  }
  return request;
}

// Reads one whole reply (a line, or an array of bulk strings) off fd, in
// large reads; false when the connection ends first.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  bool ReadReply() {
    std::string line;
    if (!ReadLine(&line)) return false;
    // Indexing is in range because ReadLine fails on an empty line. A reply that is not an array,
    // an error line included, counts as complete after its first line.
    if (line[0] != '*') return true;
    const long count = std::strtol(line.c_str() + 1, nullptr, 10);
    for (long i = 0; i < count; ++i) {
      if (!ReadLine(&line)) return false;
      const long length = std::strtol(line.c_str() + 1, nullptr, 10);
      // The extra 2 covers the CRLF after the data, so "$3" skips 5 bytes. A null element, "$-1",
      // has no data and nothing to skip.
      if (length >= 0 && !Skip(static_cast<size_t>(length) + 2)) return false;
    }
    return true;
  }

 private:
  // Unread bytes lie between begin_ and end_. When none are left both go back to the start, which
  // gives recv the whole buffer; otherwise the bytes are moved down once end_ reaches the end of
  // the buffer. Moving them invalidates pointers into buffer_, so ReadLine searches afresh after
  // each call.
  bool Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == sizeof(buffer_)) {
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t n = recv(fd_, buffer_ + end_, sizeof(buffer_) - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
  // Cuts at the newline but leaves the "\r" on the line, where strtol stops. A line has to fit in
  // buffer_ together with its newline.
  bool ReadLine(std::string* line) {
    for (;;) {
      const void* found = std::memchr(buffer_ + begin_, '\n', end_ - begin_);
      if (found != nullptr) {
        const size_t stop =
            static_cast<size_t>(static_cast<const char*>(found) - buffer_);
        line->assign(buffer_ + begin_, stop - begin_);
        begin_ = stop + 1;
        return !line->empty();
      }
      if (!Fill()) return false;
    }
  }
  // Passes over data without copying it out, so a reply far larger than buffer_ needs no more
  // memory.
  bool Skip(size_t count) {
    while (count > 0) {
      if (begin_ == end_ && !Fill()) return false;
      const size_t take = std::min(count, end_ - begin_);
      begin_ += take;
      count -= take;
    }
    return true;
  }

  int fd_;
  char buffer_[1 << 16];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Picks the sample at rank fraction * size, held to the last index: with 4 samples, 0.50 gives
// index 2, the third smallest. nth_element reorders the vector but does not sort it fully. The
// result is in milliseconds, or 0 when there are no samples.
double Percentile(std::vector<int64_t>* nanos, double fraction) {
  if (nanos->empty()) return 0;
  const size_t index = std::min(nanos->size() - 1,
                                static_cast<size_t>(fraction * nanos->size()));
  std::nth_element(nanos->begin(), nanos->begin() + index, nanos->end());
  return static_cast<double>((*nanos)[index]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s PORT KEYS_CLIENTS WRITERS SECONDS KEYSPACE "
                 "WORD...\n",
                 argv[0]);
    return 1;
  }
  const int port = std::atoi(argv[1]);
  const int keysClients = std::atoi(argv[2]);
  const int writers = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int keyspace = std::atoi(argv[5]);
  if (port <= 0 || keysClients < 0 || writers <= 0 || seconds <= 0 ||
      keyspace <= 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 1;
  }
  const std::string keysRequest =
      Request(std::vector<std::string>(argv + 6, argv + argc));

  // All connections are opened before any thread starts, so a failed one can simply return from
  // main.
  std::vector<int> keysFds;
  std::vector<int> writerFds;
  for (int i = 0; i < keysClients + writers; ++i) {
    const int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "cannot connect to port %d\n", port);
      return 1;
    }
    (i < keysClients ? keysFds : writerFds).push_back(fd);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<long> keysReplies{0};
  std::vector<std::thread> threads;
  for (int fd : keysFds) {
    threads.emplace_back([&, fd] {
      ReplyReader reader(fd);
      bool first = true;
      while (!stop.load()) {
        if (!SendAll(fd, keysRequest)) break;
        if (first) {
          // Counted after the send and before the reply, so that the writers start while the first
          // replies are still under way.
          ++started;
          first = false;
        }
        if (!reader.ReadReply()) break;
        // A reply that completes once stop is set falls outside the run and is left out.
        if (!stop.load()) ++keysReplies;
      }
    });
  }
  while (started.load() < keysClients) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // One deadline is fixed before the writers start and shared by them, so a thread that starts
  // late gets less time rather than a later end.
  const auto deadline = Clock::now() + std::chrono::microseconds(
                                           static_cast<int64_t>(seconds * 1e6));
  // Sized in full beforehand so that the elements never move: each writer appends to its own one
  // without a lock, and main reads them after the joins.
  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(writers));
  std::vector<std::thread> writerThreads;
  for (int w = 0; w < writers; ++w) {
    writerThreads.emplace_back([&, w] {
      const int fd = writerFds[static_cast<size_t>(w)];
      ReplyReader reader(fd);
      // A fixed seed for each writer gives it the same sequence of keys from run to run, and a
      // different one from its neighbours.
      std::mt19937 random(static_cast<uint32_t>(w + 1));
      std::vector<int64_t>& mine = latencies[static_cast<size_t>(w)];
      while (Clock::now() < deadline) {
        std::string key = "key:";
        key.append(std::to_string(random() % static_cast<uint32_t>(keyspace)));
        const std::string request = Request({"SET", key, "vvvvvvvvvvvvvvvv"});
        // The clock starts after the request is built, so formatting is not part of the latency. A
        // request begun before the deadline is recorded even if it ends after it.
        const auto before = Clock::now();
        if (!SendAll(fd, request) || !reader.ReadReply()) break;
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           Clock::now() - before)
                           .count());
      }
    });
  }
  for (std::thread& thread : writerThreads) thread.join();
  // The count is taken as soon as the writers are done, before the shutdown. Setting stop cannot
  // wake a thread blocked in recv, but shutdown does. The descriptors are closed after the joins,
  // so that no thread still uses a number that has been released.
  const long replies = keysReplies.load();
  stop = true;
  for (int fd : keysFds) shutdown(fd, SHUT_RDWR);
  for (std::thread& thread : threads) thread.join();
  for (int fd : keysFds) close(fd);
  for (int fd : writerFds) close(fd);

  // Percentiles are taken over the pooled samples, since averaging those of the separate writers
  // would give a different figure.
  std::vector<int64_t> all;
  for (const auto& mine : latencies)
    all.insert(all.end(), mine.begin(), mine.end());
  const size_t sets = all.size();
  const double p50 = Percentile(&all, 0.50);
  const double p99 = Percentile(&all, 0.99);
  std::printf("%zu %.3f %.3f %ld\n", sets, p50, p99, replies);
  return 0;
}
