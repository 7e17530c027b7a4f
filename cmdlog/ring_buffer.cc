/*
 * Keeps the latest bytes of a stream in a circular array and serves them by absolute stream
 * position. Write counts what it is given in totalWritten_, and ReadFrom finds a position by
 * counting back from writePosition_, at most held_ bytes.
 */
#include "cmdlog/ring_buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "cmdlog/log_format.h"

namespace brindled {

RingBuffer::~RingBuffer() = default;

int RingBuffer::Allocate(uint32_t capacity) {
  capacity = std::max(capacity, kRingBufferMinCapacity);
  MutexLock guard(&lock_);
  // totalWritten_ is not reset: positions keep counting, and those from before the new buffer read
  // as -1.
  data_.reset();
  capacity_ = 0;
  writePosition_ = 0;
  held_ = 0;
  data_.reset(new (std::nothrow) char[capacity]);
  if (!data_) return 0;
  capacity_ = capacity;
  return 1;
}

void RingBuffer::Write(const char* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return;
  MutexLock guard(&lock_);
  totalWritten_ += length;
  if (capacity_ == 0) return;
  // Only the last capacity_ bytes of a long record survive; skip the rest.
  if (length >= capacity_) {
    bytes += length - capacity_;
    length = capacity_;
    writePosition_ = 0;
  }
  // With capacity 10 and writePosition_ 8, 5 bytes split into 2 at the end and 3 at the front,
  // leaving writePosition_ at 3.
  const size_t tail = std::min<size_t>(length, capacity_ - writePosition_);
  std::memcpy(data_.get() + writePosition_, bytes, tail);
  std::memcpy(data_.get(), bytes + tail, length - tail);
  writePosition_ = static_cast<uint32_t>((writePosition_ + length) % capacity_);
  held_ = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{held_} + length, capacity_));
}

int RingBuffer::ReadFrom(uint64_t position, char* dest, uint32_t maxLength) {
  MutexLock guard(&lock_);
  if (position >= totalWritten_) return 0;
  const uint64_t wanted = totalWritten_ - position;
  // Also catches a missing buffer (held_ is 0), so the modulo below never divides by zero.
  if (wanted > held_) return -1;
  if (dest == nullptr) return 0;
  // held_ <= capacity_, so wanted fits in 32 bits here.
  const uint32_t count = static_cast<uint32_t>(
      std::min<uint64_t>({wanted, uint64_t{maxLength}, uint64_t{INT_MAX}}));
  // Adding capacity_ first keeps the unsigned subtraction from wrapping: (3 + 10 - 5) % 10 = 8.
  const uint32_t start = static_cast<uint32_t>(
      (uint64_t{writePosition_} + capacity_ - wanted) % capacity_);
  const uint32_t tail = std::min(count, capacity_ - start);
  std::memcpy(dest, data_.get() + start, tail);
  std::memcpy(dest + tail, data_.get(), count - tail);
  return static_cast<int>(count);
}

uint64_t RingBuffer::totalWritten() {
  MutexLock guard(&lock_);
  return totalWritten_;
}

uint32_t RingBuffer::capacity() {
  MutexLock guard(&lock_);
  return capacity_;
}

}  // namespace brindled
