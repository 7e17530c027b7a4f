#include "tests/support/server_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "tests/support/free_port.h"

#ifndef BRINDLED_BIN_DIR
#error "BRINDLED_BIN_DIR must name the directory of brindled and libnetloom.so"
#endif

namespace brindled::testing {
namespace {

// A replaced value keeps its place in the list, so the constructor's defaults stay first even when
// a test changes them.
void Upsert(std::vector<std::pair<std::string, std::string>>* pairs,
            std::string_view key, std::string_view value) {
  for (auto& pair : *pairs) {
    if (pair.first == key) {
      pair.second = value;
      return;
    }
  }
  pairs->emplace_back(std::string(key), std::string(value));
}

// A hard link where the file system allows it (quick, and the executable
// still resolves to the temporary directory), else a copy.
bool PlaceFile(const std::filesystem::path& from,
               const std::filesystem::path& to) {
  std::error_code error;
  // Linking and copying both fail on an existing target, and a second Spawn finds the files of the
  // first. Removing a missing file is no error.
  std::filesystem::remove(to, error);
  std::filesystem::create_hard_link(from, to, error);
  if (!error) return true;
  error.clear();
  std::filesystem::copy_file(from, to, error);
  return !error;
}

}  // namespace

ServerOptions::ServerOptions() {
  // No sweeper and no restore unless a test asks for them: they are not
  // what these tests look at, and they keep start-up quiet.
  Set("IntervalDelExpire", "0");
  Set("AutoLoadDB", "0");
}

ServerOptions& ServerOptions::Set(std::string_view key,
                                  std::string_view value) {
  Upsert(&settings, key, value);
  return *this;
}

ServerOptions& ServerOptions::SetSsl(std::string_view key,
                                     std::string_view value) {
  Upsert(&ssl, key, value);
  return *this;
}

ServerProcess::ServerProcess(ServerOptions options)
    : options_(std::move(options)) {}

ServerProcess::~ServerProcess() {
  // The kill comes first because the output ends only once the process has let go of its pipes;
  // the report below then has the last lines too.
  process_.Kill();
  process_.WaitForEndOfOutput(Duration(2000));
  if (::testing::Test::HasFailure()) {
    std::cerr << "--- brindled in " << dir_.path().string() << "\n--- ini:\n"
              << ini_ << "--- stdout:\n"
              << Printable(process_.Stdout()) << "\n--- stderr:\n"
              << Printable(process_.Stderr(), 8000) << "\n";
  }
}

std::filesystem::path ServerProcess::BuildBinDir() {
  const char* dir = std::getenv("BRINDLED_BIN_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return BRINDLED_BIN_DIR;
}

bool ServerProcess::Prepare() {
  if (dir_.path().empty()) {
    error_ = "no temporary directory";
    return false;
  }
  if (options_.port == 0) options_.port = PickFreePort();
  if (options_.port == 0) {
    error_ = "no free port";
    return false;
  }

  std::filesystem::path bin = BuildBinDir();
  std::vector<std::string> files = {"brindled"};
  if (options_.copy_library) files.push_back("libnetloom.so");
  for (const std::string& name : files) {
    if (!PlaceFile(bin / name, dir_.path() / name)) {
      error_ = "cannot copy " + (bin / name).string();
      return false;
    }
  }

  if (options_.ini_text) {
    ini_ = *options_.ini_text;
  } else {
    ini_ = "[setting]\r\nPort=" + std::to_string(options_.port) + "\r\n";
    for (const auto& [key, value] : options_.settings) {
      ini_ += key + "=" + value + "\r\n";
    }
    if (!options_.ssl.empty()) {
      ini_ += "[ssl]\r\n";
      for (const auto& [key, value] : options_.ssl) {
        ini_ += key + "=" + value + "\r\n";
      }
    }
    ini_ += options_.extra_ini;
  }
  return WriteFile(dir_.path() / "brindled.ini", ini_);
}

bool ServerProcess::Spawn() {
  if (!Prepare()) return false;
  Subprocess::Options spawn;
  spawn.argv = options_.launcher;
  spawn.argv.push_back(executable().string());
  spawn.cwd = dir_.path();
  spawn.stdin_from_dev_null = options_.stdin_from_dev_null;
  if (process_.Spawn(spawn)) return true;
  error_ = process_.error();
  return false;
}

std::string ServerProcess::StartedLine() const {
  return "Brindled start at port " + std::to_string(options_.port) +
         "......\r\n";
}

bool ServerProcess::Start(Duration timeout) {
  // A picked port is only free, not reserved: when someone else took it
  // before the server bound it, start again on another one.
  const bool picked = options_.port == 0;
  for (int attempt = 0;; ++attempt) {
    if (!Spawn()) return false;
    const std::string started = StartedLine();
    const std::string refused =
        "Error: Start Server at port " + std::to_string(options_.port);
    // Waiting for either line lets a refused port show at once instead of after the full timeout.
    // The result is not needed, as the output is read again below.
    process_.WaitForStdoutWhere(
        [&](const std::string& out) {
          return out.find(started) != std::string::npos ||
                 out.find(refused) != std::string::npos;
        },
        timeout);
    std::string out = process_.Stdout();
    if (out.find(started) != std::string::npos) return true;
    // Attempts 0, 1 and 2 make three tries at most. A port the caller chose is not swapped for
    // another, and a failure without the refusal line is not retried.
    if (!picked || attempt == 2 || out.find(refused) == std::string::npos) {
      error_ = "no start-up line: \"" + Printable(out) + "\"";
      return false;
    }
    process_.WaitExit(timeout);
    // Needed before the next Spawn: it joins the old collector thread and clears the old output,
    // where the previous refusal still stands.
    process_.Reset();
    options_.port = 0;
  }
}

std::optional<int> ServerProcess::WaitExitCode(Duration timeout) {
  std::optional<int> status = process_.WaitExit(timeout);
  // The last lines may still be in the pipe when the exit is seen; callers
  // read Stdout() next.
  if (status) process_.WaitForEndOfOutput(Duration(2000));
  // A death by signal has no exit code, so it gives nullopt just as a timeout does.
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

bool ServerProcess::Stop(Duration timeout) {
  // A process that has already ended gets no signal, but its exit status still decides the result.
  if (process_.running()) process_.Signal(SIGTERM);
  std::optional<int> code = WaitExitCode(timeout);
  return code.has_value() && *code == 0;
}

bool ServerProcess::SanitizerReported() const {
  std::string err = process_.Stderr();
  // UBSan diagnostics can appear with "runtime error:" alone, without the word "Sanitizer".
  return err.find("Sanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos;
}

}  // namespace brindled::testing
