// The operator console: lines typed on standard input while the server runs.
// "exit" or "quit" ends the server; help, version, backup and backlog are
// answered by CacheServer::HandleConsoleCommand; everything else is ignored.
//
// Threading: main thread only.
#ifndef BRINDLED_APP_CONSOLE_H_
#define BRINDLED_APP_CONSOLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace brindled {

class CacheServer;

// Cuts console input into lines. A line ends with LF (a CR before it is
// dropped too); kReadSize bytes without a line end count as a line of their
// own, as one console read would deliver them.
// Threading: caller serializes. Ownership: holds the bytes not yet cut.
class ConsoleInput {
 public:
  static constexpr size_t kReadSize = 260;

  void Feed(const char* bytes, size_t n) { pending_.append(bytes, n); }
  // The next line without its line end; false when no whole line is held.
  bool NextLine(std::string* line);
  // At end of input: what is left, as a last line; false when nothing is.
  bool TakeRest(std::string* line);

 private:
  std::string pending_;
};

// What the console does after one line.
enum class ConsoleAction { kNothing, kPrompt, kExit };

// Runs one console line: blanks (spaces only) around it are dropped; "exit"
// or "quit" in any letter case gives kExit; otherwise the server's command
// runs and kPrompt asks for the ">>" prompt.
ConsoleAction RunConsoleLine(CacheServer& server, std::string_view line);

// Reads standard input until "exit" or "quit", or until signalFd (a
// signalfd for SIGTERM and SIGINT) becomes readable. At end of input it
// stops reading and waits for a signal alone.
void ConsoleLoop(CacheServer& server, int signalFd);

}  // namespace brindled

#endif  // BRINDLED_APP_CONSOLE_H_
