#include "netloom/output_buffer.h"

#include <cstdlib>
#include <cstring>

namespace netloom {

namespace {
constexpr size_t kInitialCapacity = 16 * 1024;
// A drained buffer larger than this is freed rather than kept for reuse.
constexpr size_t kKeepCapacity = 1024 * 1024;
}  // namespace

OutputBuffer::~OutputBuffer() { std::free(data_); }

bool OutputBuffer::Append(const void* bytes, size_t count) {
  if (count == 0) return true;
  if (capacity_ - end_ < count) {
    size_t held = end_ - begin_;
    if (begin_ > 0 && capacity_ - held >= count && begin_ >= held) {
      // Enough room once the sent front is dropped, and the move is cheap
      // compared with what was sent.
      std::memmove(data_, data_ + begin_, held);
    } else {
      size_t want = held + count;
      if (want < held) return false;
      size_t capacity = capacity_ ? capacity_ : kInitialCapacity;
      while (capacity < want) {
        if (capacity > (static_cast<size_t>(-1) >> 1)) return false;
        capacity *= 2;
      }
      if (capacity == capacity_) {
        std::memmove(data_, data_ + begin_, held);
      } else {
        char* grown = static_cast<char*>(std::malloc(capacity));
        if (grown == nullptr) return false;
        if (held) std::memcpy(grown, data_ + begin_, held);
        std::free(data_);
        data_ = grown;
        capacity_ = capacity;
      }
    }
    begin_ = 0;
    end_ = held;
  }
  std::memcpy(data_ + end_, bytes, count);
  end_ += count;
  return true;
}

void OutputBuffer::Consume(size_t count) {
  begin_ += count;
  if (begin_ < end_) return;
  begin_ = end_ = 0;
  if (capacity_ > kKeepCapacity) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

}  // namespace netloom
