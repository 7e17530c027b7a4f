/*
 * Supports load programs that talk to a Redis-protocol server through hiredis: it opens loopback
 * connections, lays out command words, checks and describes replies, and turns timings into
 * percentiles. Describe makes the text for a reply that was not the expected one, and Failure
 * keeps the first text given to it under a mutex, so threads can share one.
 */
#include "bench/load/load_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>

namespace bench_load {

Context Connect(int port, int timeoutSeconds) {
  Context context(redisConnect("127.0.0.1", port));
  if (context == nullptr || context->err != 0) {
    std::fprintf(stderr, "cannot connect to port %d\n", port);
    return nullptr;
  }
  int one = 1;
  setsockopt(context->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Zero or less sets no limit, so a call then waits for its reply as long as it takes.
  if (timeoutSeconds > 0) {
    timeval limit{};
    limit.tv_sec = timeoutSeconds;
    redisSetTimeout(context.get(), limit);
  }
  return context;
}

// Each word is recorded as a pointer and a length, since a string_view need not end in a null
// byte. Words after the eighth are dropped.
Words::Words(std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (count == 8) break;
    argv[count] = word.data();
    lengths[count] = word.size();
    ++count;
  }
}

// The reply must not be null. hiredis strips the leading "+", so text is given as "OK".
bool IsStatus(const redisReply* reply, std::string_view text) {
  return reply->type == REDIS_REPLY_STATUS &&
         std::string_view(reply->str, reply->len) == text;
}

// A null reply means the call itself failed, and the reason is then in the context. A server error
// is returned in its own words, without the request.
std::string Describe(std::string_view request, const redisContext* context,
                     const redisReply* reply) {
  std::string text;
  if (reply == nullptr) {
    text.append(request).append(": the connection ended");
    if (context != nullptr && context->errstr[0] != '\0') {
      text.append(" (").append(context->errstr).append(")");
    }
    return text;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    return std::string(reply->str, reply->len);
  }
  text.append("unexpected reply to ").append(request).append(": ");
  switch (reply->type) {
    case REDIS_REPLY_STATUS:
      text.append("+").append(reply->str, reply->len);
      break;
    case REDIS_REPLY_STRING:
      text.append("bulk string \"")
          .append(reply->str, std::min<size_t>(reply->len, 40))
          .append("\"");
      break;
    case REDIS_REPLY_INTEGER:
      text.append(":").append(std::to_string(reply->integer));
      break;
    case REDIS_REPLY_NIL:
      text.append("nil");
      break;
    case REDIS_REPLY_ARRAY:
      text.append("array of ").append(std::to_string(reply->elements));
      break;
    default:
      text.append("reply of type ").append(std::to_string(reply->type));
  }
  return text;
}

void Failure::Set(std::string text) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The first text stays, as later failures often follow from it.
  if (text_.empty()) text_ = std::move(text);
  failed_ = true;
}

// Returns a copy made under the lock, so a Set in another thread cannot change it while the caller
// reads.
std::string Failure::text() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return text_;
}

// Reorders *nanos and returns milliseconds. The index is capped at the last sample, so a fraction
// of 1 gives the maximum.
double Percentile(std::vector<int64_t>* nanos, double fraction) {
  if (nanos->empty()) return 0;
  const size_t index = std::min(nanos->size() - 1,
                                static_cast<size_t>(fraction * nanos->size()));
  std::nth_element(nanos->begin(), nanos->begin() + index, nanos->end());
  return static_cast<double>((*nanos)[index]) / 1e6;
}

int64_t NanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                              start)
      .count();
}

}  // namespace bench_load
