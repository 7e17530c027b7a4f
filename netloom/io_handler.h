// IoHandler: what an EventLoop calls when a registered descriptor is ready.
#ifndef BRINDLED_NETLOOM_IO_HANDLER_H_
#define BRINDLED_NETLOOM_IO_HANDLER_H_

#include <cstdint>

namespace netloom {

// Receiver of epoll readiness for one descriptor.
// Threading: called on the loop thread that registered it, only.
// Ownership: the loop keeps a raw pointer in the epoll data; the handler
// must outlive its registration (channels are deleted only after the event
// batch that may still name them).
class IoHandler {
 public:
  virtual void HandleEvents(uint32_t events) = 0;

 protected:
  ~IoHandler() = default;
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_IO_HANDLER_H_
