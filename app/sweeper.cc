// CacheServer's expired-key sweeper: its settings and its periodic work.
#include <chrono>
#include <cstdint>

#include "app/app_context.h"
#include "app/cache_server.h"

bool CacheServer::StartSweeper() {
  if (sweeper.running()) return true;
  AppContext& app = AppContext::Instance();
  if (app.IntervalDelExpire == 0) return false;
  // The wait is a 32-bit count of milliseconds; a value that wraps to 0
  // must not turn the sweeper into a busy loop.
  uint32_t waitMs = static_cast<uint32_t>(app.IntervalDelExpire) * 1000u;
  if (waitMs == 0) waitMs = 1;
  const bool started = sweeper.Start(
      std::chrono::milliseconds(waitMs), app.DelExpireNum, &sweeperStore,
      // The periodic write is what bounds how long a logged write stays in
      // memory only.
      [this](int /*deleted*/) { FlushCommandLog(); });
  if (!started) {
    // Said plainly, since neither sweeps nor periodic log writes will run.
    AppContext::PrintConsole("Error: Start expired-key sweeper failed.\r\n");
  }
  return started;
}

void CacheServer::StopSweeper() { sweeper.Stop(); }
