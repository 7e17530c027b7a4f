// ShutdownSignals: SIGTERM and SIGINT delivered as a readable file
// descriptor, so the console loop can wait for either a line or a signal and
// then run the orderly shutdown. SIGPIPE and SIGHUP are ignored.
//
// Threading: construct on the main thread before any other thread starts;
// threads created later inherit the blocked mask, so the signals reach only
// the descriptor.
// Ownership: owns the descriptor.
#ifndef BRINDLED_APP_SHUTDOWN_SIGNALS_H_
#define BRINDLED_APP_SHUTDOWN_SIGNALS_H_

namespace brindled {

class ShutdownSignals {
 public:
  ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals();

  // Readable once SIGTERM or SIGINT has arrived; -1 if it could not be made.
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace brindled

#endif  // BRINDLED_APP_SHUTDOWN_SIGNALS_H_
