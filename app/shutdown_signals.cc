#include "app/shutdown_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace brindled {

ShutdownSignals::ShutdownSignals() {
  signal(SIGPIPE, SIG_IGN);
  // A closed terminal must not end the server without the orderly stop.
  signal(SIGHUP, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = signalfd(-1, &set, SFD_CLOEXEC);
}

ShutdownSignals::~ShutdownSignals() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace brindled
