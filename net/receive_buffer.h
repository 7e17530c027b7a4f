// ReceiveBuffer: the bytes a connection has received and not yet framed.
//
// Threading: caller serializes (one session, on its channel's loop thread).
// Ownership: owns its block. The byte after the held data is always zero, so
// capacity() is always greater than length().
#ifndef BRINDLED_NET_RECEIVE_BUFFER_H_
#define BRINDLED_NET_RECEIVE_BUFFER_H_

#include <cstdint>

namespace brindled {

class ReceiveBuffer {
 public:
  static constexpr uint32_t kInitialCapacity = 8192;

  ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ~ReceiveBuffer();

  // Adds n bytes behind the held data, growing the block by factors of 1.5
  // when needed. False, with the buffer unchanged, if it cannot grow.
  [[nodiscard]] bool Append(const char* bytes, uint32_t n);
  // Drops the first n bytes (all of them when n exceeds length()).
  void Consume(uint32_t n);

  const char* data() const { return data_; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }

 private:
  char* data_;  // malloc'd, so growth can realloc in place
  uint32_t capacity_;
  uint32_t length_ = 0;
};

}  // namespace brindled

#endif  // BRINDLED_NET_RECEIVE_BUFFER_H_
