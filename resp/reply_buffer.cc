/*
 * Builds length-prefixed bulk replies in an owned block that is grown before anything is written,
 * and integer replies in the caller's own array.
 */
#include "resp/reply_buffer.h"

#include <cstring>
#include <new>

#include "resp/resp_value.h"

namespace brindled {

ReplyBuffer::ReplyBuffer()
    : data_(new char[kInitialCapacity]()), capacity_(kInitialCapacity) {}

int ReplyBuffer::Reserve(size_t needed) {
  if (needed <= capacity_) return 1;
  if (needed > UINT32_MAX) return 0;
  // The floor of 2 matters because 1 + 1 / 2 stays 1 and the loop would never end; from 1024 the
  // steps are 1536, then 2304.
  uint64_t grown = capacity_ > 1 ? capacity_ : 2;
  while (grown < needed) grown += grown / 2;
  if (grown > UINT32_MAX) grown = UINT32_MAX;
  std::unique_ptr<char[]> block(new (std::nothrow) char[grown]);
  if (!block) return 0;
  // The extra byte carries the terminating zero across.
  std::memcpy(block.get(), data_.get(), length_ + 1);
  data_ = std::move(block);
  capacity_ = static_cast<uint32_t>(grown);
  return 1;
}

int ReplyBuffer::SetBulk(const char* bytes, size_t length) {
  if (bytes == nullptr || length == 0) {
    std::memcpy(data_.get(), "$0\r\n\r\n", 7);
    length_ = 6;
    return 1;
  }
  // '$', at most ten digits, two CR LF pairs and the zero byte fit in 32.
  if (length > UINT32_MAX - 32 || Reserve(length + 32) != 1) return 0;
  // Fetched only after Reserve, which may have replaced the block; for the same reason bytes must
  // not point into this buffer.
  char* out = data_.get();
  size_t at = 0;
  out[at++] = '$';
  at += WriteDecimal(static_cast<int64_t>(length), out + at);
  out[at++] = '\r';
  out[at++] = '\n';
  std::memcpy(out + at, bytes, length);
  at += length;
  out[at++] = '\r';
  out[at++] = '\n';
  out[at] = '\0';
  length_ = static_cast<uint32_t>(at);
  return 1;
}

// A value of 42 gives ":42\r\n" and returns 5.
size_t FormatIntegerReply(int64_t value, char* out) {
  size_t at = 0;
  out[at++] = ':';
  at += WriteDecimal(value, out + at);
  out[at++] = '\r';
  out[at++] = '\n';
  out[at] = '\0';
  return at;
}

}  // namespace brindled
