// The real brindled executable, started in a temporary directory of its own.
#ifndef BRINDLED_TESTS_SUPPORT_SERVER_PROCESS_H_
#define BRINDLED_TESTS_SUPPORT_SERVER_PROCESS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace brindled::testing {

// What goes into brindled.ini and beside the executable. Settings are
// written in the order given; Set() replaces a key that is already there.
struct ServerOptions {
  ServerOptions();

  // A key of the [setting] section.
  ServerOptions& Set(std::string_view key, std::string_view value);
  // A key of the [ssl] section.
  ServerOptions& SetSsl(std::string_view key, std::string_view value);

  uint16_t port = 0;  // 0: a free port is picked at start
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::pair<std::string, std::string>> ssl;
  // Copy libnetloom.so beside the executable (leave it out to test the
  // load failure).
  bool copy_library = true;
  // Standard input from /dev/null instead of a pipe (a service's set-up).
  bool stdin_from_dev_null = false;
  // Further sections, appended verbatim to the generated file.
  std::string extra_ini;
  // Written verbatim instead of the generated file when set.
  std::optional<std::string> ini_text;
  // Words run before the executable, which they start in its place
  // (`ip netns exec NAME` puts the server in a network namespace).
  std::vector<std::string> launcher;
};

// Copies brindled and libnetloom.so from the build's bin directory into a
// fresh temporary directory, writes brindled.ini there, runs the executable
// with pipes on its standard streams and drives it like an operator would.
//
// Threading: caller serializes (one test thread). Ownership: owns the
// directory and the process; destruction kills a process still running
// (SIGKILL) and removes the directory. If the running test has failed, the
// destructor prints what the server wrote, for the failure report.
class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Prepares the directory and starts the process; false when either failed.
  bool Spawn();
  // Spawn, then wait for "Brindled start at port %d......\r\n".
  bool Start(Duration timeout = kWait);

  // Orderly stop by SIGTERM; true when the process exited with status 0.
  bool Stop(Duration timeout = kWait);

  // The exit code, or nullopt if it still ran after the timeout or died by a
  // signal.
  std::optional<int> WaitExitCode(Duration timeout = kWait);

  uint16_t port() const { return options_.port; }
  // What the next Spawn writes into brindled.ini.
  ServerOptions& options() { return options_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path executable() const { return dir_.path() / "brindled"; }
  Subprocess& process() { return process_; }
  pid_t pid() const { return process_.pid(); }

  std::string Stdout() const { return process_.Stdout(); }
  std::string Stderr() const { return process_.Stderr(); }
  size_t StdoutSize() const { return process_.StdoutSize(); }
  bool WaitForStdout(std::string_view text, size_t from = 0,
                     Duration timeout = kWait) const {
    return process_.WaitForStdout(text, from, timeout);
  }
  bool WaitForStdoutWhere(const std::function<bool(const std::string&)>& done,
                          Duration timeout = kWait) const {
    return process_.WaitForStdoutWhere(done, timeout);
  }
  // One console line; the LF is added.
  bool Console(std::string_view line) {
    return process_.WriteStdin(std::string(line) + "\n");
  }

  // True when stderr carries a sanitizer report.
  bool SanitizerReported() const;

  // "Brindled start at port %d......\r\n" for this server's port.
  std::string StartedLine() const;

  // The text of brindled.ini as it was written.
  const std::string& ini() const { return ini_; }

  // Why Spawn or Start failed, for the failure message.
  const std::string& error() const { return error_; }

  // Where brindled and libnetloom.so are taken from: $BRINDLED_BIN_DIR when
  // set (to run the cases against another build), else the build's own.
  static std::filesystem::path BuildBinDir();

 private:
  bool Prepare();

  ServerOptions options_;
  TempDir dir_{"brindled-e2e"};
  std::string ini_;
  std::string error_;
  Subprocess process_;
};

// The start-up banner, first line the server prints.
inline constexpr std::string_view kBanner =
    "Brindled based on Webservice/HTTP protocol, work on epoll mode\r\n";

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_SERVER_PROCESS_H_
