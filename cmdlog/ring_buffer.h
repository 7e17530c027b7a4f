// RingBuffer: the most recent command-log records in a fixed ring in memory,
// from which the console shows what was written since the last snapshot.
//
// Bytes are numbered 0, 1, 2, ... in the order they were offered to Write
// over the object's whole life (totalWritten() is the count so far); the ring
// holds the newest of them, at most capacity(). Records are not kept whole:
// the oldest bytes are overwritten.
//
// Threading: safe from any thread; every operation takes the ring's own
// mutex for a short copy. Ownership: owns its storage; callers keep their
// bytes and their destination buffers.
#ifndef BRINDLED_CMDLOG_RING_BUFFER_H_
#define BRINDLED_CMDLOG_RING_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace brindled {

class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer();

  // Replaces any storage with an empty ring of capacity bytes (raised to
  // kRingBufferMinCapacity). totalWritten() is kept, so a position taken
  // before the call stays comparable, but the bytes before it are gone.
  // 1 allocated, 0 failed (the ring then has no storage).
  [[nodiscard]] int Allocate(uint32_t capacity);

  // Appends length bytes. Without storage nothing is stored, but the bytes
  // are still counted in totalWritten(), so ReadFrom reports them as lost
  // instead of claiming there was nothing.
  void Write(const char* bytes, size_t length);

  // Copies the bytes numbered position, position + 1, ... up to
  // totalWritten() into dest, at most maxLength of them, oldest first.
  // -1 when some of those bytes are no longer held (overwritten, written
  // before the last Allocate, or written while there was no storage);
  // 0 when nothing was written from position on; else the count copied.
  [[nodiscard]] int ReadFrom(uint64_t position, char* dest, uint32_t maxLength);

  uint64_t totalWritten();
  // 0 until an Allocate succeeded.
  uint32_t capacity();

 private:
  Mutex lock_;
  uint32_t capacity_ GUARDED_BY(lock_) = 0;
  uint32_t writePosition_ GUARDED_BY(lock_) = 0;
  std::unique_ptr<char[]> data_ GUARDED_BY(lock_);
  // Never reset; counts bytes offered to Write, stored or not.
  uint64_t totalWritten_ GUARDED_BY(lock_) = 0;
  // How many of the newest bytes the storage holds: at most capacity_, and
  // only those written since the last Allocate.
  uint32_t held_ GUARDED_BY(lock_) = 0;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_RING_BUFFER_H_
