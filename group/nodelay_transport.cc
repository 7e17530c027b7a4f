/*
 * Wraps one raft_uv_transport in another so that TCP_NODELAY is set on a stream before the library
 * gets it. Calls from the library enter the outer functions, which find the wrapper through impl
 * and pass the call to inner_. The inner callbacks find their way back through the data of inner_
 * or of the request, and call the library's own callback. Init must succeed before the outer
 * transport is used, and Release comes after the close has finished.
 */
#include "group/nodelay_transport.h"

#include <uv.h>

#include <new>

namespace brindled {

namespace {

// One connect under way: the inner request, and the caller's.
struct Connecting {
  raft_uv_connect inner;
  raft_uv_connect* outer;
};

void SetNodelay(uv_stream_t* stream) {
  // A uv_stream_t may also be a pipe; the cast below holds only for a TCP handle.
  if (stream != nullptr && stream->type == UV_TCP) {
    (void)uv_tcp_nodelay(reinterpret_cast<uv_tcp_t*>(stream), 1);
  }
}

}  // namespace

int NodelayTransport::Init(uv_loop_t* loop) {
  const int result = raft_uv_tcp_init(&inner_, loop);
  if (result != 0) return result;
  initialized_ = true;
  // The library keeps its own state in a transport's data; impl is the
  // implementation's, ours. The inner one's user is this wrapper.
  inner_.data = this;
  outer_.impl = this;
  outer_.init = OuterInit;
  outer_.listen = OuterListen;
  outer_.connect = OuterConnect;
  outer_.close = OuterClose;
  return 0;
}

void NodelayTransport::Release() {
  if (!initialized_) return;
  // Makes a second Release do nothing; after a failed Init the flag is not set at all.
  initialized_ = false;
  raft_uv_tcp_close(&inner_);
}

int NodelayTransport::OuterInit(raft_uv_transport* t, raft_id id,
                                const char* address) {
  auto* self = static_cast<NodelayTransport*>(t->impl);
  return self->inner_.init(&self->inner_, id, address);
}

int NodelayTransport::OuterListen(raft_uv_transport* t, raft_uv_accept_cb cb) {
  auto* self = static_cast<NodelayTransport*>(t->impl);
  self->acceptCb_ = cb;
  return self->inner_.listen(&self->inner_, OnAccept);
}

int NodelayTransport::OuterConnect(raft_uv_transport* t, raft_uv_connect* req,
                                   raft_id id, const char* address,
                                   raft_uv_connect_cb cb) {
  auto* self = static_cast<NodelayTransport*>(t->impl);
  // One for each connect, so that several can be under way at once; OnConnect frees it.
  auto* connecting = new (std::nothrow) Connecting;
  if (connecting == nullptr) return RAFT_NOMEM;
  req->cb = cb;
  connecting->outer = req;
  connecting->inner.data = connecting;
  const int result = self->inner_.connect(&self->inner_, &connecting->inner, id,
                                          address, OnConnect);
  // A connect that fails at once does not call OnConnect, so it is freed here.
  if (result != 0) delete connecting;
  return result;
}

void NodelayTransport::OuterClose(raft_uv_transport* t,
                                  raft_uv_transport_close_cb cb) {
  auto* self = static_cast<NodelayTransport*>(t->impl);
  self->closeCb_ = cb;
  self->inner_.close(&self->inner_, OnInnerClosed);
}

void NodelayTransport::OnAccept(raft_uv_transport* inner, raft_id id,
                                const char* address, uv_stream_t* stream) {
  auto* self = static_cast<NodelayTransport*>(inner->data);
  SetNodelay(stream);
  if (self->acceptCb_ != nullptr) {
    // The library gets outer_ and not inner: its own state hangs on outer_'s data, while inner's
    // data is this wrapper.
    self->acceptCb_(&self->outer_, id, address, stream);
  }
}

void NodelayTransport::OnConnect(raft_uv_connect* req, uv_stream_t* stream,
                                 int status) {
  auto* connecting = static_cast<Connecting*>(req->data);
  raft_uv_connect* outer = connecting->outer;
  delete connecting;
  if (status == 0) SetNodelay(stream);
  outer->cb(outer, stream, status);
}

void NodelayTransport::OnInnerClosed(raft_uv_transport* inner) {
  auto* self = static_cast<NodelayTransport*>(inner->data);
  if (self->closeCb_ != nullptr) self->closeCb_(&self->outer_);
}

}  // namespace brindled
