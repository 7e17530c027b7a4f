/*
 * Turns brindled.ini into the process's settings and paths, builds the one server from them, and
 * writes console and log lines. Load finds the executable's directory, LoadFrom derives the paths
 * from it, ReadSettings fills the fields, and GetServer then hands this object to the CacheServer.
 * That order matters: the settings are read from a path LoadFrom forms, and the server needs both.
 * Causes of refusal collect in settingsErrors, which must be empty for start-up to go on.
 */
#include "app/app_context.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "app/cache_server.h"
#include "app/group_settings.h"
#include "app/ini_file.h"
#include "app/log_line.h"
#include "base/usable_cores.h"
#include "resp/decimal.h"
#include "store/sharded_store.h"

namespace brindled {

namespace {

// A setting's number: an optional '-' and decimal digits, nothing else,
// within 64 bits. Empty is 0, as a key present with nothing after '=' always
// was.
bool ParseSettingNumber(const std::string& text, int64_t* value) {
  if (text.empty()) {
    *value = 0;
    return true;
  }
  const bool negative = text[0] == '-';
  const size_t from = negative ? 1 : 0;
  // A lone "-" has no digits and is refused, unlike empty text.
  if (from == text.size()) return false;
  return ReadCheckedDigits(text.data(), from, text.size(), negative, value) ==
         1;
}

// KiB to bytes without overflow: a size too large for the field is held at
// the largest multiple of 1024 that fits.
template <typename T>
T KibToBytes(int64_t kib) {
  // For uint32_t the limit is 4194303 KiB, which gives 4294966272 bytes; one KiB more would wrap
  // to 0.
  constexpr int64_t kMaxKib = std::numeric_limits<T>::max() / 1024;
  if (kib > kMaxKib) kib = kMaxKib;
  return static_cast<T>(kib * 1024);
}

}  // namespace

AppContext& AppContext::Instance() {
  static AppContext context;
  return context;
}

AppContext::AppContext() = default;

// Defined here, where CacheServer is a complete type, because server_'s unique_ptr must be able to
// delete it; the header only declares the class.
AppContext::~AppContext() = default;

bool AppContext::Load() {
  if (!LoadFrom(ExecutableDirectory())) return false;
  GetServer();
  return true;
}

std::string AppContext::ExecutableDirectory() {
  std::error_code error;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", error);
  size_t slash = exe.rfind('/');
  if (error || slash == std::string::npos) {
    std::string here = std::filesystem::current_path(error);
    return error ? std::string(".") : here;
  }
  // For an executable directly under "/" this is empty, and LoadFrom's "/brindled.ini" still names
  // the right file.
  return exe.substr(0, slash);
}

bool AppContext::LoadFrom(const std::string& moduleDir) {
  moduleDirectory = moduleDir;
  iniPath = moduleDirectory + "/brindled.ini";
  std::string backlog = moduleDirectory + "/backlog";
  std::error_code error;
  if (!std::filesystem::is_directory(backlog, error)) {
    // Not examined: the command log and the snapshot report their own
    // failures.
    std::filesystem::create_directory(backlog, error);
  }
  backlogDirectory = backlog;
  respLogPath = backlogDirectory + "/respback.log";
  logPath = moduleDirectory + "/brindled.log";
  return ReadSettings();
}

bool AppContext::ReadSettings() {
  // A second read must not be refused for the causes of an earlier one.
  settingsErrors.clear();
  // A missing file is no error: every setting then takes its default. One
  // that is there but cannot be read or understood refuses the start.
  IniFile ini;
  if (ini.Load(iniPath) < 0) {
    settingsErrors =
        "Error: Read " + iniPath + " failed: " + ini.error() + ".\r\n";
    return false;
  }
  // Reads one number and, when it is bad, adds a line and carries on, so a single start reports
  // every bad number. Port=70000 adds its line and yields 1. The narrowing cast loses nothing, as
  // the largest bound in use is 4194303.
  auto number = [this, &ini](const SettingRange& range) {
    const std::string text = ini.Get(range.section, range.key, range.fallback);
    int64_t value = 0;
    if (!ParseSettingNumber(text, &value) || value < range.min ||
        value > range.max) {
      settingsErrors += "Error: " + std::string(range.key) + "=" + text +
                        " in brindled.ini is not a whole number from " +
                        std::to_string(range.min) + " to " +
                        std::to_string(range.max) + ".\r\n";
      // A value in range, so that nothing downstream sees a bad one.
      value = range.min;
    }
    return static_cast<int32_t>(value);
  };

  TimeOutRecv = number(kTimeOutRecvRange);
  TimeOutSend = number(kTimeOutSendRange);
  MaxConn = number(kMaxConnRange);
  Port = number(kPortRange);
  password = ini.Get("setting", "password", "");
  TryAuthCount = number(kTryAuthCountRange);
  // 0 passes the range check but stands for the default, as it does for DelExpireNum below.
  if (TryAuthCount == 0) TryAuthCount = 6;
  IntervalDelExpire = number(kIntervalDelExpireRange);
  DelExpireNum = number(kDelExpireNumRange);
  if (DelExpireNum == 0) DelExpireNum = 50;
  RespLogMaxSize = KibToBytes<uint32_t>(number(kRespLogMaxSizeRange));
  SnapshotLogPercent = number(kSnapshotLogPercentRange);
  AutoLoadDB = number(kAutoLoadDBRange);
  LogFlushSize = KibToBytes<int32_t>(number(kLogFlushSizeRange));
  ProtectedMode = number(kProtectedModeRange);
  ScriptTimeLimit = number(kScriptTimeLimitRange);
  Shards = number(kShardsRange);
  IoThreads = number(kIoThreadsRange);

  Use = number(kUseRange);
  CertificatePathFile = ini.Get("ssl", "CertificatePathFile", "");
  PrivateKeyPathFile = ini.Get("ssl", "PrivateKeyPathFile", "");
  PrivateKeyPassword = ini.Get("ssl", "PrivateKeyPassword", "");
  Ciphers = ini.Get("ssl", "Ciphers", "");
  // Adds its own causes to the same text, so the result below covers [group] too.
  ReadGroupSettings(ini, backlogDirectory, &group, &settingsErrors);
  return settingsErrors.empty();
}

int32_t AppContext::IoThreadCount() const {
  if (IoThreads > 0) return IoThreads;
  return brindled::UsableCores();
}

int32_t AppContext::ShardCount() const {
  if (Shards > 0) return Shards;
  // Uses the resolved thread count, since the IoThreads setting itself may be 0.
  return ShardedStore::CountForThreads(static_cast<unsigned>(IoThreadCount()));
}

CacheServer* AppContext::GetServer() {
  // The constructor copies many settings and keeps a reference to this object, so later changes to
  // the copied fields don't reach the server.
  if (!server_) server_.reset(new CacheServer(*this, fileSystem));
  return server_.get();
}

void AppContext::ReleaseServer() { server_.reset(); }

void AppContext::LogConsole(const char* format, ...) {
  if (consoleLogOn == 0) return;
  va_list args;
  va_start(args, format);
  std::string line = FormatLogLine(format, args);
  va_end(args);
  WriteConsole(line);
}

void AppContext::LogFile(const char* format, ...) {
  if (fileLogOn == 0) return;
  va_list args;
  va_start(args, format);
  std::string line = FormatLogLine(format, args);
  va_end(args);
  AppendLogFile(logPath, line);
}

void AppContext::PrintConsole(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy. For "%d" with 42, n is
  // 2 and the buffer 3, the extra byte taking the terminator, which is not written out.
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::vector<char> text(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    WriteConsoleWaiting(std::string_view(text.data(), static_cast<size_t>(n)));
  }
  va_end(again);
}

void AppContext::PrintConsoleText(std::string_view text) {
  WriteConsoleWaiting(text);
}

// Without the qualifier the call would find this member and recurse without end.
std::string AppContext::LocalTimeText() { return brindled::LocalTimeText(); }

}  // namespace brindled
