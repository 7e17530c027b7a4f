// Brindled's entry point: start-up in its fixed order, the operator console,
// and the orderly shutdown.
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "app/console.h"
#include "app/console_queue.h"
#include "app/shutdown_signals.h"
#include "app/tls_files.h"
#include "cmdlog/log_format.h"
#include "group/tsan_suppressions.h"

using brindled::AppContext;
using brindled::CacheServer;
using brindled::ConsoleLoop;
using brindled::kRingBufferSize;
using brindled::ShutdownSignals;

namespace {

void SetConsoleTitle(const std::string& title) {
  // Only a terminal understands the title sequence.
  if (isatty(STDOUT_FILENO)) {
    AppContext::PrintConsole("\033]0;%s\007", title.c_str());
  }
}

// Console lines still queued get this long to reach a slow console at
// exit; one nobody reads does not hold the exit up for longer.
constexpr std::chrono::milliseconds kConsoleDrainAtExit{3000};

// Lets the console's queue drain on every way out of main.
struct ConsoleDrainAtExit {
  ~ConsoleDrainAtExit() {
    (void)brindled::ConsoleQueue::Instance().Drain(kConsoleDrainAtExit);
  }
};

// The exit status of a start that failed, whatever the cause (the console
// line names it), so that a service manager sees the failure.
constexpr int kStartFailed = 1;

}  // namespace

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return BRINDLED_GROUP_TSAN_SUPPRESSIONS;
}
#endif

int main() {
  // Before any thread exists, so every thread inherits the blocked signals.
  ShutdownSignals signals;
  ConsoleDrainAtExit drainConsole;

  SetConsoleTitle("Brindle Server is starting......");
  AppContext::PrintConsoleText(
      "Brindled based on Webservice/HTTP protocol, work on epoll mode\r\n");

  AppContext& app = AppContext::Instance();
  if (!app.Load()) {
    AppContext::PrintConsoleText(app.settingsErrors);
    return kStartFailed;
  }
  const char* certFile = nullptr;
  const char* keyFile = nullptr;
  if (app.Use != 0) {
    const std::string errors = brindled::TlsSettingsErrors(
        app.CertificatePathFile, app.PrivateKeyPathFile);
    if (!errors.empty()) {
      AppContext::PrintConsoleText(errors);
      app.ReleaseServer();
      return kStartFailed;
    }
    certFile = app.CertificatePathFile.c_str();
    if (!app.PrivateKeyPathFile.empty()) {
      keyFile = app.PrivateKeyPathFile.c_str();
    }
  }
  CacheServer& server = *app.GetServer();

  if (!server.LoadNetLibrary()) {
    AppContext::PrintConsoleText("Error: Load libnetloom.so failed.\r\n");
    app.ReleaseServer();
    return kStartFailed;
  }

  if (!server.OpenStore()) {
    AppContext::PrintConsoleText("Error: Create SQLite memory db failed.\r\n");
    app.ReleaseServer();
    return kStartFailed;
  }

  // Before the restore reads what another server may be changing.
  if (!server.LockBacklog()) {
    app.ReleaseServer();
    return kStartFailed;
  }

  if (app.group.enabled()) {
    // The group's log is the node's record: it replays into the store.
    if (!server.StartGroup()) {
      app.ReleaseServer();
      return kStartFailed;
    }
  } else if (app.AutoLoadDB != 0) {
    server.Restore();
  }
  (void)server.commandLog().ring().Allocate(kRingBufferSize);

  if (!server.StartNetwork(app.Port, app.MaxConn, app.IoThreads, certFile,
                           keyFile, 0, 0, 1)) {
    AppContext::PrintConsole("Error: Start Server at port %d failed.\r\n",
                             app.Port);
    if (certFile != nullptr) {
      // The library does not say which: the port, or the TLS files' content.
      AppContext::PrintConsole(
          "Error: The port is taken, or TLS certificate file %s or its key "
          "does not load.\r\n",
          certFile);
    }
    app.ReleaseServer();
    return kStartFailed;
  }

  // A group's node writes no command log, and its expired rows go only by
  // what the group decides.
  if (!server.inGroup()) (void)server.StartLogFlusher();
  if (!server.inGroup() && app.IntervalDelExpire != 0 &&
      server.StartSweeper()) {
    AppContext::PrintConsole(
        "Try deleting %d expired keys every %d seconds.\r\n", app.DelExpireNum,
        app.IntervalDelExpire);
  }

  SetConsoleTitle("Brindle server run at port " + std::to_string(app.Port) +
                  ", start time: " + AppContext::LocalTimeText());
  if (server.IsSslMode()) {
    AppContext::PrintConsoleText("Brindled run at SSL mode.\r\n");
  }
  AppContext::PrintConsole("Brindled start at port %d......\r\n", app.Port);
  if (server.inGroup()) {
    AppContext::PrintConsole(
        "Brindled is node %llu of a replicated group of %zu.\r\n",
        static_cast<unsigned long long>(app.group.id), app.group.nodes.size());
  }

  ConsoleLoop(server, signals.fd());

  server.StopLogFlusher();
  if (app.IntervalDelExpire != 0) server.StopSweeper();
  server.StopNetwork();
  server.StopGroup();
  // Non-zero when something could not be saved, for the service manager.
  const bool saved = server.SaveAtStop();
  app.ReleaseServer();
  return saved ? 0 : 1;
}
