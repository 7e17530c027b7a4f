// ServerContext: what every loop and channel of one server shares.
#ifndef BRINDLED_NETLOOM_SERVER_CONTEXT_H_
#define BRINDLED_NETLOOM_SERVER_CONTEXT_H_

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>

#include "netloom/netloom.h"

namespace netloom {

// Callbacks, limits and counters of one server.
// Threading: safe from any thread. The callbacks are atomics because the
// host registers them while the loops already run; the limits are set
// before any loop thread starts and are read-only afterwards.
// Ownership: owned by Server; outlives every loop and channel of it. The
// SSL_CTX (null without TLS) is owned by the Server's TlsContext.
struct ServerContext {
  // Reports a change of the open-connection count (status kind 1).
  void ReportConnections(int open) const {
    OnServerStatusFunc status = on_status.load(std::memory_order_acquire);
    if (status) status(kNetloomStatusConnections, open, max_conn);
  }

  std::atomic<OnChannelConnectFunc> on_connect{nullptr};
  std::atomic<OnChannelReceiveFunc> on_receive{nullptr};
  std::atomic<OnChannelWriteCompleteFunc> on_write_complete{nullptr};
  std::atomic<OnChannelDisconnectFunc> on_disconnect{nullptr};
  std::atomic<OnChannelTimeoutFunc> on_timeout{nullptr};
  std::atomic<OnServerStatusFunc> on_status{nullptr};
  std::atomic<OnIoIdleFunc> on_idle{nullptr};

  // 0 or less: no limit.
  int max_conn = 0;
  // Write refuses new bytes while more than this is queued.
  size_t output_cap = size_t{256} << 20;
  SSL_CTX* ssl_ctx = nullptr;

  std::atomic<int> open_connections{0};
  std::atomic<int> refused_connections{0};
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_SERVER_CONTEXT_H_
