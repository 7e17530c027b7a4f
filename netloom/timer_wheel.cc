#include "netloom/timer_wheel.h"

#include <cstddef>

namespace netloom {

void TimerNode::Unlink() {
  if (next == nullptr) return;
  prev->next = next;
  next->prev = prev;
  prev = next = nullptr;
}

TimerWheel::TimerWheel() : slots_(kSlots) {
  for (TimerNode& head : slots_) head.prev = head.next = &head;
}

TimerWheel::~TimerWheel() {
  for (TimerNode& head : slots_) {
    while (head.next != &head) head.next->Unlink();
    head.prev = head.next = nullptr;
  }
}

void TimerWheel::File(TimerNode* node, int64_t tick) {
  if (tick <= now_) tick = now_ + 1;
  TimerNode* head = &slots_[static_cast<std::size_t>(tick % kSlots)];
  node->filed_tick = tick;
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

void TimerWheel::Schedule(TimerNode* node, int64_t deadline) {
  node->deadline = deadline;
  if (node->linked()) {
    if (node->filed_tick <= deadline) return;
    node->Unlink();
  }
  File(node, deadline);
}

void TimerWheel::Cancel(TimerNode* node) {
  node->deadline = 0;
  node->Unlink();
}

void TimerWheel::Advance(uint64_t ticks) {
  // After a long stall there is no point in walking more than one turn.
  int64_t target = now_ + static_cast<int64_t>(ticks);
  if (ticks > kSlots) now_ = target - kSlots;
  while (now_ < target) {
    ++now_;
    TimerNode* head = &slots_[static_cast<std::size_t>(now_ % kSlots)];
    // Detach the slot so that re-filed nodes and nodes scheduled by the
    // callbacks land in live slots, not in the list being walked.
    TimerNode due;
    if (head->next == head) continue;
    due.next = head->next;
    due.prev = head->prev;
    due.next->prev = &due;
    due.prev->next = &due;
    head->prev = head->next = head;
    while (due.next != &due) {
      TimerNode* node = due.next;
      node->Unlink();
      if (node->deadline == 0) continue;
      if (node->deadline > now_) {
        File(node, node->deadline);
        continue;
      }
      node->deadline = 0;
      node->fire(node);
    }
    due.prev = due.next = nullptr;
  }
}

}  // namespace netloom
