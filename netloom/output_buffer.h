// OutputBuffer: the bytes a channel has accepted but not yet sent.
#ifndef BRINDLED_NETLOOM_OUTPUT_BUFFER_H_
#define BRINDLED_NETLOOM_OUTPUT_BUFFER_H_

#include <cstddef>

namespace netloom {

// One contiguous region [begin, end) of unsent bytes, so a whole batch of
// replies goes out in one send. Grows geometrically and compacts before it
// grows; memory is kept between batches (no allocation per request) and
// given back only after a burst made it large.
// Threading: caller serializes (the owning channel's loop thread).
// Ownership: owns its storage.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Returns false only when memory cannot be had; the buffer is unchanged.
  [[nodiscard]] bool Append(const void* bytes, size_t count);
  // Drops count sent bytes from the front.
  void Consume(size_t count);

  const char* data() const { return data_ + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }

 private:
  char* data_ = nullptr;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_OUTPUT_BUFFER_H_
