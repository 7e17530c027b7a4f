// RequestClock: how long the request a connection is receiving may still
// take, by the receive rule of TimeOutRecv.
//
// A request that has begun is late when it has been silent for the time-out,
// or when it falls behind: from its first byte it has the time-out plus one
// second for every KiB of bulk payload (argument values) received so far. So
// its lines (`*N`, `$len`) and short values must all come within the
// time-out, while a large value may take as long as it keeps coming at
// kFloorBytesPerSecond on average. A drip of single bytes restarts nothing.
//
// Threading: caller serializes (one session, on its channel's loop thread).
// Ownership: a plain value; times are the caller's, in milliseconds of one
// steady clock.
#ifndef BRINDLED_NET_REQUEST_CLOCK_H_
#define BRINDLED_NET_REQUEST_CLOCK_H_

#include <cstddef>
#include <cstdint>

namespace brindled {

class RequestClock {
 public:
  // Payload bytes that buy one second.
  static constexpr int64_t kFloorBytesPerSecond = 1024;

  // timeoutSeconds 0 or less: no rule (enabled() is false; the caller
  // then sets no deadline).
  explicit RequestClock(int timeoutSeconds);

  bool enabled() const { return timeoutMs_ > 0; }
  bool running() const { return running_; }

  // The end of a receive that leaves a request incomplete, payloadBytes of
  // it received so far: milliseconds before it is late, 0 when it is, for
  // the caller to hand on as a deadline. The first call after
  // RequestFramed or Stop starts the request's clock at nowMs.
  [[nodiscard]] int64_t Remaining(int64_t nowMs, size_t payloadBytes);
  // A request was framed whole: the next byte starts another one.
  void RequestFramed() { running_ = false; }
  // No request is under way (or reading stopped): true when a deadline was
  // handed on since the last Stop, for the caller to drop.
  bool Stop();

  // Milliseconds of the process's steady clock.
  static int64_t NowMs();

 private:
  int64_t timeoutMs_;
  int64_t startMs_ = 0;
  bool running_ = false;
  bool handedOn_ = false;
};

}  // namespace brindled

#endif  // BRINDLED_NET_REQUEST_CLOCK_H_
