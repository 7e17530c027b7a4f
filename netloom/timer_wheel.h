// TimerWheel: coarse per-loop time-outs without scanning every connection.
#ifndef BRINDLED_NETLOOM_TIMER_WHEEL_H_
#define BRINDLED_NETLOOM_TIMER_WHEEL_H_

#include <cstdint>
#include <vector>

namespace netloom {

class TimerWheel;

// One time-out slot, embedded in its owner. The owner moves `deadline`
// forward freely (a plain store on every read); the wheel notices only when
// the slot it filed the node under comes round, and then files it again.
// Threading: loop thread only. Ownership: owned by the embedding object,
// which must call TimerWheel::Cancel (or let the destructor unlink it)
// before it goes away.
struct TimerNode {
  TimerNode() = default;
  ~TimerNode() { Unlink(); }
  TimerNode(const TimerNode&) = delete;
  TimerNode& operator=(const TimerNode&) = delete;

  bool linked() const { return next != nullptr; }
  void Unlink();

  // Tick at which the time-out falls due; 0 = not armed.
  int64_t deadline = 0;
  // Called when the deadline has passed; the node is already unlinked.
  void (*fire)(TimerNode* node) = nullptr;
  void* owner = nullptr;

  TimerNode* prev = nullptr;
  TimerNode* next = nullptr;
  int64_t filed_tick = 0;
};

// Hashed wheel of kSlots ticks of kTickMs each; deadlines beyond one turn
// simply go round again.
// Threading: loop thread only. Ownership: links nodes it does not own.
class TimerWheel {
 public:
  static constexpr int kTickMs = 250;
  static constexpr int kTicksPerSecond = 1000 / kTickMs;

  TimerWheel();
  ~TimerWheel();
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  int64_t now() const { return now_; }
  // Arms node for `deadline` (a tick). A node filed for a later tick is
  // moved; one filed earlier stays and is re-filed when it comes due.
  void Schedule(TimerNode* node, int64_t deadline);
  // Disarms node.
  static void Cancel(TimerNode* node);
  // Advances by `ticks`, firing what fell due.
  void Advance(uint64_t ticks);

 private:
  static constexpr int kSlots = 512;
  void File(TimerNode* node, int64_t tick);

  int64_t now_ = 1;
  std::vector<TimerNode> slots_;  // list heads (sentinels)
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_TIMER_WHEEL_H_
