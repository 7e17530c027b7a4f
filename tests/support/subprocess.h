// A child process with pipes on its standard input, output and error.
#ifndef BRINDLED_TESTS_SUPPORT_SUBPROCESS_H_
#define BRINDLED_TESTS_SUPPORT_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindled::testing {

using Duration = std::chrono::milliseconds;

// Default bound for every wait in the end-to-end tests.
inline constexpr Duration kWait{10000};

// Spawns a program and collects everything it writes to standard output and
// standard error on a background thread, so tests can wait (bounded) for a
// text while they do other things.
//
// Threading: the public operations are for one thread (the test's); the
// collector thread shares only the output buffers, guarded by mutex_.
// Ownership: owns the child. Destroying a Subprocess that still runs kills
// it with SIGKILL and reaps it; nothing outlives the object.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    std::filesystem::path cwd;      // empty: the test's working directory
    bool stdin_from_dev_null = false;
  };

  Subprocess() = default;
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts the child; false (with error() set) when it could not be spawned.
  bool Spawn(const Options& options);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exited_; }
  const std::string& error() const { return error_; }

  // Snapshots of what the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  size_t StdoutSize() const;

  // Waits until standard output, from byte offset `from` on, holds `text`.
  bool WaitForStdout(std::string_view text, size_t from = 0,
                     Duration timeout = kWait) const;
  // Waits until `done` holds for standard output, or the output closed (the
  // child ended); returns the final result of `done`.
  bool WaitForStdoutWhere(const std::function<bool(const std::string&)>& done,
                          Duration timeout = kWait) const;
  // Waits until standard output holds at least `size` bytes.
  bool WaitForStdoutSize(size_t size, Duration timeout = kWait) const;

  // Waits until the child's standard output and error are closed (it ended
  // and everything it wrote has been collected).
  bool WaitForEndOfOutput(Duration timeout = kWait) const;

  // Writes to the child's standard input (bounded); false once it is closed.
  bool WriteStdin(std::string_view text, Duration timeout = kWait);
  void CloseStdin();

  bool Signal(int signal_number);

  // Waits for the child to end and returns its wait status (as waitpid
  // gives it); nullopt when it still runs after the timeout.
  std::optional<int> WaitExit(Duration timeout = kWait);

  // Kills (SIGKILL) and reaps the child if it still runs.
  void Kill();

  // Kills the child if needed and forgets it and its output, so that Spawn
  // can start another.
  void Reset();

 private:
  void Collect();

  pid_t pid_ = -1;
  bool exited_ = false;
  int wait_status_ = 0;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string error_;
  std::thread collector_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stdout_text_;  // GUARDED_BY(mutex_)
  std::string stderr_text_;  // GUARDED_BY(mutex_)
  // True while no collector runs (no child yet, or its output has ended).
  bool output_closed_ = true;  // GUARDED_BY(mutex_)
};

// Runs a program to its end with `input` on its standard input.
struct ProgramResult {
  bool exited = false;  // false: spawn failed or killed at the timeout
  int exit_code = -1;
  std::string out;
  std::string err;
};
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::string_view input = {}, Duration timeout = kWait,
                         const std::filesystem::path& cwd = {});

// Whether a program can be found in PATH.
bool ProgramInPath(std::string_view name);

// Shows the last bytes of a long text readably (for failure messages).
std::string Printable(std::string_view text, size_t limit = 2000);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_SUBPROCESS_H_
