// ServerLog: the server's two log sinks and its console, as the lower layers
// see them. The server's own context implements it (console lines with time
// and thread id, brindled.log, plain console text); tests put a capture in
// its place.
//
// Threading: implementations are safe from any thread. Ownership: whoever
// is handed one borrows it; it must outlive them.
#ifndef BRINDLED_BASE_SERVER_LOG_H_
#define BRINDLED_BASE_SERVER_LOG_H_

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace brindled {

class ServerLog {
 public:
  virtual ~ServerLog() = default;

  // One log line on the console, "[time]tid: message", when the console log
  // is on. The caller supplies its own line end.
  virtual void LogConsoleV(const char* format, va_list args)
      __attribute__((format(printf, 2, 0))) = 0;
  // The same line appended to brindled.log, when the file log is on.
  virtual void LogFileV(const char* format, va_list args)
      __attribute__((format(printf, 2, 0))) = 0;
  // Plain console output, no time and no thread id, never cut.
  virtual void PrintConsoleText(std::string_view text) = 0;

  void LogConsole(const char* format, ...)
      __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    LogConsoleV(format, args);
    va_end(args);
  }
  void LogFile(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    LogFileV(format, args);
    va_end(args);
  }
  void PrintConsole(const char* format, ...)
      __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
      std::string text(static_cast<size_t>(length) + 1, '\0');
      std::vsnprintf(text.data(), text.size(), format, again);
      text.resize(static_cast<size_t>(length));
      PrintConsoleText(text);
    }
    va_end(again);
  }
};

}  // namespace brindled

#endif  // BRINDLED_BASE_SERVER_LOG_H_
