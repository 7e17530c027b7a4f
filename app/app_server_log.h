// AppServerLog: the server's log sinks (AppContext's console and file logs,
// with their switches) as the ServerLog the lower layers are handed.
//
// Threading: safe from any thread. Ownership: holds nothing; the process's
// AppContext outlives it.
#ifndef BRINDLED_APP_APP_SERVER_LOG_H_
#define BRINDLED_APP_APP_SERVER_LOG_H_

#include <cstdarg>
#include <string_view>

#include "base/server_log.h"

namespace brindled {

class AppServerLog : public ServerLog {
 public:
  void LogConsoleV(const char* format, va_list args) override
      __attribute__((format(printf, 2, 0)));
  void LogFileV(const char* format, va_list args) override
      __attribute__((format(printf, 2, 0)));
  void PrintConsoleText(std::string_view text) override;
};

}  // namespace brindled

#endif  // BRINDLED_APP_APP_SERVER_LOG_H_
