// Log lines "[time]tid: message": the pieces from which AppContext builds its
// console and file log lines, and the two sinks they are written to.
//
// Threading: every function is safe from any thread; each call formats in
// buffers of its own.
#ifndef BRINDLED_APP_LOG_LINE_H_
#define BRINDLED_APP_LOG_LINE_H_

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindled {

// Longest message a log line carries; a longer one is cut.
inline constexpr size_t kLogMessageMax = 511;

// The local time of the clock's current reading, "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText();

// The kernel id of the calling thread, as the log lines show it.
uint32_t CallerThreadId();

// "[%s]%08x: %s" with the local time, the caller's thread id and the message
// formatted from format and args, cut after kLogMessageMax characters.
std::string FormatLogLine(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// Writes text on standard output through the console's queue
// (ConsoleQueue), so that lines from different threads never mix and all
// console output keeps the order of the calls. Never waits for a console
// that does not take its output: the text is then queued, or dropped and
// counted when the queue is full.
void WriteConsole(std::string_view text);
// The same, but waits for room in the queue instead of dropping: for the
// main thread's start-up lines and console replies.
void WriteConsoleWaiting(std::string_view text);

// Appends line to the file at path in one write, creating the file when it
// is missing; the file is opened and closed on every call. A file that cannot
// be opened drops the line silently.
void AppendLogFile(const std::string& path, std::string_view line);

}  // namespace brindled

#endif  // BRINDLED_APP_LOG_LINE_H_
