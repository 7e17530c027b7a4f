// The executor's binary-safe reply buffer: bulk replies are written here
// rather than into the reply text, so values holding zero bytes pass
// unchanged. It is kept for the life of a connection and never shrinks.
#ifndef BRINDLED_RESP_REPLY_BUFFER_H_
#define BRINDLED_RESP_REPLY_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brindled {

// A growable byte block holding the current reply: data(), its capacity()
// and the reply's length(). The byte after the reply is zero.
// Threading: caller serializes (one executor, one connection).
// Ownership: owns its block; data() is valid until the next call that may
// grow it (Reserve, SetBulk) or destruction.
class ReplyBuffer {
 public:
  static constexpr uint32_t kInitialCapacity = 1024;

  ReplyBuffer();
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  // Makes capacity() at least needed, keeping the content: starting from the
  // current capacity, multiply by 1.5 (dropping the fraction) until large
  // enough. Returns 1, or 0 when the block cannot grow (content unchanged).
  [[nodiscard]] int Reserve(size_t needed);

  // Sets the reply to the bulk string of bytes: "$0\r\n\r\n" for no bytes or
  // length 0; else '$', the length, CR LF, the bytes, CR LF, after growing to
  // at least length + 32. Returns 1, or 0 when the buffer cannot grow; the
  // old reply then stays and nothing is written beyond capacity().
  [[nodiscard]] int SetBulk(const char* bytes, size_t length);

  const char* data() const { return data_.get(); }
  uint32_t capacity() const { return capacity_; }
  // Bytes of the current reply, not counting the zero byte after it.
  uint32_t length() const { return length_; }
  std::string_view view() const { return {data_.get(), length_}; }

 private:
  std::unique_ptr<char[]> data_;
  uint32_t capacity_;
  uint32_t length_ = 0;
};

// Longest integer reply with its zero byte: ':', sign and 19 digits, CR LF.
inline constexpr size_t kIntegerReplySize = 24;

// Writes ":<value>\r\n" and a zero byte to out (room for kIntegerReplySize
// bytes) and returns the reply's length without the zero byte.
// Thread-safe (pure).
size_t FormatIntegerReply(int64_t value, char* out);

}  // namespace brindled

#endif  // BRINDLED_RESP_REPLY_BUFFER_H_
