/*
 * Forwards the lower layers' messages to the console and the log file, testing the process
 * context's switches before formatting.
 */
#include "app/app_server_log.h"

#include <string>

#include "app/app_context.h"
#include "app/log_line.h"

namespace brindled {

void AppServerLog::LogConsoleV(const char* format, va_list args) {
  if (AppContext::Instance().consoleLogOn == 0) return;
  WriteConsole(FormatLogLine(format, args));
}

void AppServerLog::LogFileV(const char* format, va_list args) {
  const AppContext& app = AppContext::Instance();
  if (app.fileLogOn == 0) return;
  AppendLogFile(app.logPath, FormatLogLine(format, args));
}

// Ignores consoleLogOn, and uses WriteConsole where AppContext's function uses
// WriteConsoleWaiting.
void AppServerLog::PrintConsoleText(std::string_view text) {
  WriteConsole(text);
}

}  // namespace brindled
