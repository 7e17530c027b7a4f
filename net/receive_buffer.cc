/*
 * Holds received bytes in one heap block, appending at the end, dropping from the front and
 * restoring the zero after the held data whenever the length changes.
 */
#include "net/receive_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace brindled {

ReceiveBuffer::ReceiveBuffer()
    : data_(static_cast<char*>(std::calloc(kInitialCapacity, 1))),
      capacity_(kInitialCapacity) {
  if (data_ == nullptr) throw std::bad_alloc();
}

ReceiveBuffer::~ReceiveBuffer() { std::free(data_); }

bool ReceiveBuffer::Append(const char* bytes, uint32_t n) {
  if (n == 0) return true;
  // 64-bit, so the sum cannot wrap; the extra 1 is the closing zero. With 8000 held and 5000 new,
  // 13001 is needed and 8192 grows through 12288 to 18432.
  const uint64_t needed = uint64_t{length_} + n + 1;
  if (needed > capacity_) {
    uint64_t grown = capacity_;
    while (grown < needed) grown = grown * 3 / 2;
    if (grown > UINT32_MAX) return false;
    char* block = static_cast<char*>(std::realloc(data_, grown));
    if (block == nullptr) return false;
    data_ = block;
    capacity_ = static_cast<uint32_t>(grown);
  }
  std::memcpy(data_ + length_, bytes, n);
  length_ += n;
  data_[length_] = '\0';
  return true;
}

void ReceiveBuffer::Consume(uint32_t n) {
  if (n == 0) return;
  if (n > length_) n = length_;
  std::memmove(data_, data_ + n, length_ - n);
  length_ -= n;
  data_[length_] = '\0';
}

}  // namespace brindled
