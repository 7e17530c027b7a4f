// What the hiredis load programs of the benchmarks share: a connection
// that sends at once, replies owned by smart pointers, the description of
// an unexpected reply, the first failure of any thread, and the timing
// figures they report.
//
// Threading: Failure is safe from any thread; the rest is pure or used by
// one thread at a time per connection.
// Ownership: Context and Reply free what they hold.
#ifndef BRINDLED_BENCH_LOAD_LOAD_CLIENT_H_
#define BRINDLED_BENCH_LOAD_LOAD_CLIENT_H_

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bench_load {

using Clock = std::chrono::steady_clock;

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A blocking connection to 127.0.0.1:port with TCP_NODELAY, whose reads
// give up after timeoutSeconds (0: never); null, with a line on stderr,
// when it cannot be made.
Context Connect(int port, int timeoutSeconds = 0);

// The words of one request, for hiredis' argv calls (at most 8 words).
struct Words {
  explicit Words(std::initializer_list<std::string_view> words);
  const char* argv[8];
  size_t lengths[8];
  int count = 0;
};

bool IsStatus(const redisReply* reply, std::string_view text);

// What came instead of what request expected, for the error line: an error
// reply's own text, else "unexpected reply to <request>: <shape>", or
// "<request>: the connection ended" (with hiredis' reason when context
// names one) for no reply.
std::string Describe(std::string_view request, const redisContext* context,
                     const redisReply* reply);

// The first failure of any thread; the others stop when they see one.
class Failure {
 public:
  void Set(std::string text);
  bool failed() const { return failed_.load(); }
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;  // guarded by mutex_
  std::atomic<bool> failed_{false};
};

// The fraction-th of nanos (reordered), in milliseconds; 0 for none.
double Percentile(std::vector<int64_t>* nanos, double fraction);
int64_t NanosSince(Clock::time_point start);

}  // namespace bench_load

#endif  // BRINDLED_BENCH_LOAD_LOAD_CLIENT_H_
