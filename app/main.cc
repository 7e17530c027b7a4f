// Brindled's entry point: start-up in its fixed order, the operator console,
// and the orderly shutdown.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "app/console.h"
#include "app/shutdown_signals.h"
#include "cmdlog/log_format.h"

namespace {

void SetConsoleTitle(const std::string& title) {
  // Only a terminal understands the title sequence.
  if (isatty(STDOUT_FILENO)) {
    AppContext::PrintConsole("\033]0;%s\007", title.c_str());
  }
}

// A TLS file is handed to the library only when it names a regular file.
const char* ExistingFile(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return nullptr;
  }
  return path.c_str();
}

}  // namespace

int main() {
  // Before any thread exists, so every thread inherits the blocked signals.
  ShutdownSignals signals;

  SetConsoleTitle("Brindle Server is starting......");
  AppContext::PrintConsoleText(
      "Brindled based on Webservice/HTTP protocol, work on IOCP mode\r\n");

  AppContext& app = AppContext::Instance();
  app.Load();
  CacheServer& server = *app.GetServer();

  if (!server.LoadNetLibrary()) {
    AppContext::PrintConsoleText("Error: Load libnetloom.so failed.\r\n");
    app.ReleaseServer();
    return 0;
  }

  if (!server.OpenStore()) {
    AppContext::PrintConsoleText("Error: Create SQLite memory db failed.\r\n");
    app.ReleaseServer();
    return 0;
  }

  // Before the restore reads what another server may be changing.
  if (!server.LockBacklog()) {
    app.ReleaseServer();
    return 1;
  }

  if (app.AutoLoadDB != 0) server.Restore();
  (void)server.commandLog().ring().Allocate(kRingBufferSize);

  const char* certFile = nullptr;
  const char* keyFile = nullptr;
  if (app.Use != 0) {
    certFile = ExistingFile(app.CertificatePathFile);
    keyFile = ExistingFile(app.PrivateKeyPathFile);
  }
  if (!server.StartNetwork(app.Port, app.MaxConn, 0, certFile, keyFile, 0, 0,
                           1)) {
    AppContext::PrintConsole("Error: Start Server at port %d failed.\r\n",
                             app.Port);
    app.ReleaseServer();
    return 0;
  }

  (void)server.StartLogFlusher();
  if (app.IntervalDelExpire != 0 && server.StartSweeper()) {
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

  ConsoleLoop(server, signals.fd());

  server.StopLogFlusher();
  if (app.IntervalDelExpire != 0) server.StopSweeper();
  server.StopNetwork();
  // Non-zero when something could not be saved, for the service manager.
  const bool saved = server.SaveAtStop();
  app.ReleaseServer();
  return saved ? 0 : 1;
}
