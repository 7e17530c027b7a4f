#include "app/app_context.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "app/cache_server.h"
#include "app/ini_file.h"
#include "app/log_line.h"
#include "resp/decimal.h"

namespace {

int32_t ToNumber(const std::string& text) {
  return ParseDecimal32(text.c_str(), text.size());
}

// KiB to bytes without overflow: a size too large for the field is held at
// the largest multiple of 1024 that fits.
template <typename T>
T KibToBytes(int64_t kib) {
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

AppContext::~AppContext() = default;

void AppContext::Load() {
  LoadFrom(ExecutableDirectory());
  GetServer();
}

std::string AppContext::ExecutableDirectory() {
  std::error_code error;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", error);
  size_t slash = exe.rfind('/');
  if (error || slash == std::string::npos) {
    std::string here = std::filesystem::current_path(error);
    return error ? std::string(".") : here;
  }
  return exe.substr(0, slash);
}

void AppContext::LoadFrom(const std::string& moduleDir) {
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
  ReadSettings();
}

void AppContext::ReadSettings() {
  // A missing file is no error: every setting then takes its default.
  IniFile ini;
  (void)ini.Load(iniPath);
  auto number = [&ini](const char* section, const char* key,
                       const char* defaultText) {
    return ToNumber(ini.Get(section, key, defaultText));
  };

  TimeOutRecv = number("setting", "TimeOutRecv", "63");
  TimeOutSend = number("setting", "TimeOutSend", "65");
  MaxConn = number("setting", "MaxConn", "1024");
  Port = number("setting", "Port", "6378");
  password = ini.Get("setting", "password", "");
  TryAuthCount = number("setting", "TryAuthCount", "6");
  if (TryAuthCount <= 0) TryAuthCount = 6;
  IntervalDelExpire = number("setting", "IntervalDelExpire", "1");
  DelExpireNum = number("setting", "DelExpireNum", "50");
  if (DelExpireNum == 0) DelExpireNum = 50;
  // Compared as unsigned, so a negative count is held at the limit too.
  if (static_cast<uint32_t>(DelExpireNum) > 1000) DelExpireNum = 1000;
  int32_t respLogKib = number("setting", "RespLogMaxSize", "1024");
  RespLogMaxSize = respLogKib >= 1 ? KibToBytes<uint32_t>(respLogKib) : 1024;
  AutoLoadDB = number("setting", "AutoLoadDB", "1");
  int32_t flushKib = number("setting", "LogFlushSize", "16");
  if (flushKib < 1) flushKib = 1;
  LogFlushSize = KibToBytes<int32_t>(flushKib);

  Use = number("ssl", "Use", "");
  CertificatePathFile = ini.Get("ssl", "CertificatePathFile", "");
  PrivateKeyPathFile = ini.Get("ssl", "PrivateKeyPathFile", "");
  PrivateKeyPassword = ini.Get("ssl", "PrivateKeyPassword", "");
  Ciphers = ini.Get("ssl", "Ciphers", "");
}

CacheServer* AppContext::GetServer() {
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
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::vector<char> text(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    WriteConsole(std::string_view(text.data(), static_cast<size_t>(n)));
  }
  va_end(again);
}

void AppContext::PrintConsoleText(std::string_view text) { WriteConsole(text); }

std::string AppContext::LocalTimeText() { return ::LocalTimeText(); }
