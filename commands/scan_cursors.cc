#include "commands/scan_cursors.h"

#include <iterator>

namespace brindled {

ScanCursors::ScanCursors(size_t maxCursors)
    : maxCursors_(maxCursors > 0 ? maxCursors : 1),
      random_(std::random_device{}()) {}

uint64_t ScanCursors::Save(const ScanPlace& place) {
  MutexLock lock(&mutex_);
  while (entries_.size() >= maxCursors_) GiveUpOne();
  uint64_t cursor = 0;
  // Nearly always the first draw: the registry holds few of 2^53 numbers.
  while (cursor == 0 || entries_.count(cursor) != 0) {
    cursor = random_() & (kCursorLimit - 1);
  }
  waiting_.push_back(cursor);
  Entry& entry = entries_[cursor];
  entry.place = place;
  entry.order = std::prev(waiting_.end());
  return cursor;
}

int ScanCursors::Find(uint64_t cursor, ScanPlace* place) {
  MutexLock lock(&mutex_);
  const auto found = entries_.find(cursor);
  if (found == entries_.end()) return 0;
  Entry& entry = found->second;
  *place = entry.place;
  // Answered: kept for a client that sends it again, but given up before
  // the cursors still waiting for their next call.
  if (entry.answered) {
    answered_.splice(answered_.end(), answered_, entry.order);
  } else {
    answered_.splice(answered_.end(), waiting_, entry.order);
    entry.answered = true;
  }
  return 1;
}

size_t ScanCursors::size() const {
  MutexLock lock(&mutex_);
  return entries_.size();
}

void ScanCursors::GiveUpOne() {
  std::list<uint64_t>& from = answered_.empty() ? waiting_ : answered_;
  if (from.empty()) return;
  entries_.erase(from.front());
  from.pop_front();
}

}  // namespace brindled
