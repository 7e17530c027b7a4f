// NodelayTransport: libraft's TCP transport with TCP_NODELAY on every
// connection it makes or accepts. The library leaves Nagle on, so a small
// entry waits for the peer's delayed ACK: 1 KiB entries with 16 in flight
// ran at 813 a second that way, and at 8,389 with this wrapper.
//
// Threading: the raft thread's (the libuv loop's) alone.
// Ownership: owns the inner transport; the loop must outlive it. Close is
// asynchronous, as every libuv close.
#ifndef BRINDLED_GROUP_NODELAY_TRANSPORT_H_
#define BRINDLED_GROUP_NODELAY_TRANSPORT_H_

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

namespace brindled {

class NodelayTransport {
 public:
  NodelayTransport() = default;
  NodelayTransport(const NodelayTransport&) = delete;
  NodelayTransport& operator=(const NodelayTransport&) = delete;

  // 0 done, else a libraft error code.
  int Init(uv_loop_t* loop);
  // What raft_uv_init takes.
  raft_uv_transport* transport() { return &outer_; }
  // Releases the inner transport's memory once raft_uv has closed it
  // (after raft_uv_close's loop has run).
  void Release();

 private:
  static int OuterInit(raft_uv_transport* t, raft_id id, const char* address);
  static int OuterListen(raft_uv_transport* t, raft_uv_accept_cb cb);
  static int OuterConnect(raft_uv_transport* t, raft_uv_connect* req,
                          raft_id id, const char* address,
                          raft_uv_connect_cb cb);
  static void OuterClose(raft_uv_transport* t, raft_uv_transport_close_cb cb);
  static void OnAccept(raft_uv_transport* inner, raft_id id,
                       const char* address, uv_stream_t* stream);
  static void OnConnect(raft_uv_connect* req, uv_stream_t* stream, int status);
  static void OnInnerClosed(raft_uv_transport* inner);

  raft_uv_transport outer_{};
  raft_uv_transport inner_{};
  raft_uv_accept_cb acceptCb_ = nullptr;
  raft_uv_transport_close_cb closeCb_ = nullptr;
  bool initialized_ = false;
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_NODELAY_TRANSPORT_H_
