/*
 * Starts a child program with pipes on its standard streams, gathers what it writes and tracks its
 * end. Spawn starts a thread that runs Collect, which appends to the two text buffers under mutex_
 * and notifies changed_, on which the waiting methods sleep. WaitExit or Kill reaps the child and
 * keeps its status in wait_status_, with exited_ set. Reset brings the object back to idle and has
 * to come between two Spawn calls. RunProgram wraps the whole sequence for one program run.
 */
#include "tests/support/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Writes to a child that already ended must give EPIPE, not kill the test.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

Subprocess::~Subprocess() { Reset(); }

void Subprocess::Reset() {
  // The order matters: killing the child closes its pipe ends, which lets the collector finish and
  // be joined. Only then may the descriptors it polls be closed.
  Kill();
  CloseStdin();
  if (collector_.joinable()) collector_.join();
  CloseFd(&stdout_fd_);
  CloseFd(&stderr_fd_);
  pid_ = -1;
  exited_ = false;
  wait_status_ = 0;
  error_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  stdout_text_.clear();
  stderr_text_.clear();
  // With no child there is no output to come, so WaitForEndOfOutput returns at once.
  output_closed_ = true;
}

bool Subprocess::Spawn(const Options& options) {
  IgnoreSigpipeOnce();
  if (options.argv.empty()) {
    error_ = "no program";
    return false;
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
  // own stdin would never see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1],
                    &err_pipe[0], &err_pipe[1]}) {
      CloseFd(fd);
    }
    error_ = "pipe2 failed";
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_from_dev_null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    // The duplicate made by dup2 does not carry the close-on-exec flag, so descriptors 0 to 2
    // survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The child starts with default signal handling and nothing blocked, like
  // a service started by its supervisor.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&defaults, sig);
  }
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Without these flags posix_spawn ignores the two signal sets.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& arg : options.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  // The pointers borrow from options.argv, and the list must end with a null pointer.
  argv.push_back(nullptr);
  // Returns the error number itself rather than setting errno. A name without a slash is looked up
  // in PATH, and the child gets this process's environment.
  int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: while it held a write end, Collect would never meet the
  // end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  stderr_fd_ = err_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = "posix_spawnp " + options.argv[0] + ": " + std::to_string(rc);
    CloseFd(&stdin_fd_);
    CloseFd(&stdout_fd_);
    CloseFd(&stderr_fd_);
    return false;
  }
  if (options.stdin_from_dev_null) CloseFd(&stdin_fd_);
  // Lets WriteStdin keep its deadline when the child does not read and the pipe is full.
  if (stdin_fd_ >= 0) fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);
  {
    // Done before the thread starts; later it could overwrite the true that a quickly finished
    // Collect had set.
    std::lock_guard<std::mutex> lock(mutex_);
    output_closed_ = false;
  }
  collector_ = std::thread([this] { Collect(); });
  return true;
}

void Subprocess::Collect() {
  pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&stdout_text_, &stderr_text_};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    // A grandchild holding the pipe must not keep this thread forever; the
    // owner's Kill() ends the child, and the pipes close with it.
    int ready = poll(fds, 2, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Read on a hang-up too, since bytes may still be in the pipe; only a read of 0 marks its
      // end.
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        sinks[i]->append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors. The descriptor itself stays open until Reset closes it.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

bool Subprocess::WaitForEndOfOutput(Duration timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_closed_; });
}

std::string Subprocess::Stdout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_text_;
}

std::string Subprocess::Stderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_text_;
}

size_t Subprocess::StdoutSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_text_.size();
}

bool Subprocess::WaitForStdout(std::string_view text, size_t from,
                               Duration timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Passing the StdoutSize taken before an action as from matches only text printed after it. The
  // end of the output does not cut this wait short.
  return changed_.wait_for(lock, timeout, [&] {
    return stdout_text_.size() >= from &&
           stdout_text_.find(text, from) != std::string::npos;
  });
}

bool Subprocess::WaitForStdoutWhere(
    const std::function<bool(const std::string&)>& done,
    Duration timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // done runs with mutex_ held, so it must not call methods such as Stdout() that lock it again.
  changed_.wait_for(lock, timeout,
                    [&] { return output_closed_ || done(stdout_text_); });
  // Asked once more because the wait may have ended through the timeout or the end of the output.
  return done(stdout_text_);
}

bool Subprocess::WaitForStdoutSize(size_t size, Duration timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return stdout_text_.size() >= size; });
}

bool Subprocess::WriteStdin(std::string_view text, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!text.empty()) {
    if (stdin_fd_ < 0) return false;
    ssize_t n = write(stdin_fd_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A child that closed its stdin shows up here as EPIPE. Part of the text may have been written
    // before a false.
    if (n < 0 && errno != EAGAIN) return false;
    pollfd pfd{stdin_fd_, POLLOUT, 0};
    if (poll(&pfd, 1, RemainingMs(deadline)) <= 0) return false;
  }
  return true;
}

void Subprocess::CloseStdin() { CloseFd(&stdin_fd_); }

bool Subprocess::Signal(int signal_number) {
  // Once a process is reaped, its id may belong to another one, which must not get the signal.
  if (!running()) return false;
  return kill(pid_, signal_number) == 0;
}

std::optional<int> Subprocess::WaitExit(Duration timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    // waitpid has no timeout of its own, so it is polled every 5 ms. The deadline is checked after
    // it, so even a zero timeout looks once.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      wait_status_ = status;
      break;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Duration(5));
  }
  // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. Later calls
  // return the kept value, since a child can be reaped only once.
  return wait_status_;
}

void Subprocess::Kill() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is reaped, so no zombie is left; SIGKILL cannot be caught or ignored.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  wait_status_ = status;
}

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         std::string_view input, Duration timeout,
                         const std::filesystem::path& cwd) {
  ProgramResult result;
  Subprocess child;
  if (!child.Spawn({argv, cwd, false})) {
    result.err = child.error();
    return result;
  }
  // The collector drains the output meanwhile, so a program that writes while it reads cannot
  // stall both sides. The result is not checked, as a program may end without reading all its
  // input.
  child.WriteStdin(input, timeout);
  // Gives the program its end of input; one that reads to the end would otherwise run into the
  // timeout.
  child.CloseStdin();
  std::optional<int> status = child.WaitExit(timeout);
  if (!status) {
    child.Kill();
  } else if (WIFEXITED(*status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(*status);
  }
  // The pipes close when the program ends; the collector then has it all.
  child.WaitForEndOfOutput(Duration(2000));
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

bool ProgramInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view dirs(path);
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    // "/usr/bin:/bin" yields "/usr/bin" and then "/bin"; without a colon, substr takes the rest.
    std::string dir(dirs.substr(0, colon));
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size()
                                                       : colon + 1);
    std::string candidate = dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  // Keeps the tail: "abcdef" with limit 4 gives "...cdef". The limit counts input bytes, so
  // escapes can make the result longer.
  if (text.size() > limit) {
    out = "...";
    text.remove_prefix(text.size() - limit);
  }
  static const char kHex[] = "0123456789abcdef";
  // Unsigned, so that bytes from 0x80 up give valid indexes into kHex.
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      // Doubled, so that a backslash in the text cannot pass for an escape.
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      // Byte 0x1b gives digits 1 and 11, written as \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace brindled::testing
