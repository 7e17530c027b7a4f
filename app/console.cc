/*
 * Turns bytes from standard input into commands and runs them one at a time on the thread that
 * called ConsoleLoop. The loop polls, feeds what it reads to a ConsoleInput and passes each line
 * cut from it to RunConsoleLine, which handles the exit words itself and leaves the rest to the
 * server. The server's answer decides whether a ">>" prompt follows. Commands run inside the loop,
 * so neither more input nor the signal is looked at until the current one returns.
 */
#include "app/console.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/cache_server.h"
#include "app/group_settings.h"

namespace brindled {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The sizes are compared first because strncasecmp looks at no more than a.size() bytes: without
// that test "ex" would equal "exit". The bound also means the views need no terminating NUL.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The command word: up to the first blank. A line opening with a double
// quote has its word start after the quote and the blanks behind it.
std::string_view CommandWord(std::string_view line) {
  if (!line.empty() && line.front() == '"') {
    // For the line "  backup now (with its opening quote) this leaves backup now, and the word is
    // backup. A closing quote is not removed, so "backup" in quotes matches no command.
    line.remove_prefix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  return line.substr(0, line.find(' '));
}

}  // namespace

bool ConsoleInput::NextLine(std::string* line) {
  const size_t end = pending_.find('\n');
  // A line end at index 260 or later counts as not there yet, so the first 260 bytes go out alone.
  // With 260 letters and then LF, the first call gives the letters and the second an empty line,
  // which RunConsoleLine ignores. The size test below can fail only when no LF was found.
  if (end == std::string::npos || end >= kReadSize) {
    if (pending_.size() < kReadSize) return false;
    line->assign(pending_, 0, kReadSize);
    pending_.erase(0, kReadSize);
    return true;
  }
  size_t length = end;
  if (length > 0 && pending_[length - 1] == '\r') --length;
  line->assign(pending_, 0, length);
  pending_.erase(0, end + 1);
  return true;
}

// Meant for when NextLine has returned false, as in ConsoleLoop: what is held is then shorter than
// kReadSize and has no LF. The swap puts the caller's old text into pending_, so it must be
// cleared afterwards.
bool ConsoleInput::TakeRest(std::string* line) {
  if (pending_.empty()) return false;
  line->swap(pending_);
  pending_.clear();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

ConsoleAction RunConsoleLine(CacheServer& server, std::string_view line) {
  line = TrimBlanks(line);
  if (line.empty()) return ConsoleAction::kNothing;
  if (EqualsIgnoreCase(line, "exit") || EqualsIgnoreCase(line, "quit")) {
    return ConsoleAction::kExit;
  }
  return server.HandleConsoleCommand(std::string(line))
             ? ConsoleAction::kNothing
             : ConsoleAction::kPrompt;
}

// True means the line was answered and no prompt follows; false makes RunConsoleLine ask for one.
// Help prints its text and still returns false, as an unknown word does.
bool CacheServer::HandleConsoleCommand(const std::string& line) {
  if (line.empty()) return false;
  const std::string_view word = CommandWord(line);
  if (EqualsIgnoreCase(word, "help")) {
    AppContext::PrintConsoleText("  version   : 1.0\r\n");
    return false;
  }
  if (EqualsIgnoreCase(word, "version")) {
    AppContext::PrintConsoleText("Brindled 1.0\r\n");
    return true;
  }
  if (EqualsIgnoreCase(word, "backup")) {
    // A group's node keeps its data in the group's log and snapshots; a
    // backup.db it never reads would only mislead.
    if (group_ != nullptr) {
      AppContext::PrintConsoleText(
          "Error: this server is a node of a group: its snapshots are the "
          "group's (backlog/group/).\r\n");
      return true;
    }
    RunConsoleBackup();
    return true;
  }
  if (EqualsIgnoreCase(word, "backlog")) {
    AppContext::PrintConsoleText(commandLog_.BacklogText());
    return true;
  }
  if (EqualsIgnoreCase(word, "group")) {
    RunConsoleGroupCommand(line);
    return true;
  }
  return false;
}

void CacheServer::RunConsoleGroupCommand(const std::string& line) {
  if (group_ == nullptr) {
    AppContext::PrintConsoleText("Error: this server is not in a group.\r\n");
    return;
  }
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  uint64_t id = 0;
  // The word count is tested before words[2] is touched. An id that is no number, is 0 or is above
  // the limit leaves hasId false, and the line then ends at the usage text.
  const bool hasId = words.size() >= 3 && ParseGroupNodeId(words[2], &id);
  std::string outcome;
  if (words.size() == 5 && hasId && EqualsIgnoreCase(words[1], "add") &&
      IsGroupAddress(words[3]) && IsGroupAddress(words[4])) {
    outcome = group_->ChangeVoters(GroupNode::Change::kAdd, id, words[3],
                                   words[4], std::chrono::seconds(60));
  } else if (words.size() == 3 && hasId &&
             EqualsIgnoreCase(words[1], "remove")) {
    outcome = group_->ChangeVoters(GroupNode::Change::kRemove, id, "", "",
                                   std::chrono::seconds(60));
  } else if (words.size() == 1) {
    // Held in a local so that the c_str() pointers below stay valid through the print, and all the
    // figures come from one call.
    const GroupGate::Status status = group_->status();
    AppContext::PrintConsole(
        "Group: node %llu, %s, leader %s, term %llu, last applied %llu.\r\n",
        static_cast<unsigned long long>(status.node), status.role.c_str(),
        status.leader.empty() ? "unknown" : status.leader.c_str(),
        static_cast<unsigned long long>(status.term),
        static_cast<unsigned long long>(status.lastApplied));
    // Returns here because the report below is for voter changes only: an empty outcome there
    // would be printed as a success.
    return;
  } else {
    AppContext::PrintConsoleText(
        "Error: group add ID GROUP-ADDRESS CLIENT-ADDRESS, group remove ID, "
        "or group.\r\n");
    return;
  }
  // An empty outcome is success; otherwise it holds the reason to print. Only the add and remove
  // branches get here, so words[1] exists and id was parsed. Just the successful change goes to
  // the server log.
  if (outcome.empty()) {
    AppContext::PrintConsole(
        "Group: node %llu %s.\r\n", static_cast<unsigned long long>(id),
        EqualsIgnoreCase(words[1], "remove") ? "removed" : "is a voter");
    serverLog_.LogFile("Group: %s.\r\n", line.c_str());
  } else {
    AppContext::PrintConsole("Error: %s: %s.\r\n", line.c_str(),
                             outcome.c_str());
  }
}

void CacheServer::RunConsoleBackup() {
  // The steady clock keeps a change of the system time out of the figure. The time is cut to whole
  // milliseconds, so 1234 ms prints as 1.234s.
  const auto start = std::chrono::steady_clock::now();
  const bool written = snapshotter_.Snapshot();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (written) {
    AppContext::PrintConsole("Backup ok, elapse %0.3fs!\r\n",
                             static_cast<double>(elapsed.count()) / 1000.0);
  } else {
    AppContext::PrintConsoleText("Backup failed.\r\n");
  }
}

void ConsoleLoop(CacheServer& server, int signalFd) {
  ConsoleInput input;
  bool inputOpen = true;
  std::string line;
  char chunk[ConsoleInput::kReadSize];
  for (;;) {
    // The signal must stay first: once input has ended, a count of 1 drops standard input from the
    // poll by leaving off the last entry.
    struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // At end of input only the signal is waited for, so nothing spins.
    const nfds_t count = inputOpen ? 2 : 1;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the input, so a signal ends the loop even when typed bytes are waiting; those
    // are not read.
    if (fds[0].revents != 0) return;  // SIGTERM or SIGINT
    if (!inputOpen || fds[1].revents == 0) continue;
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool last = false;
    // An error other than the two above is treated like end of input. The unfinished last line
    // still runs, through the flag that lets the loop below start without NextLine.
    if (n <= 0) {
      inputOpen = false;
      last = input.TakeRest(&line);
    } else {
      input.Feed(chunk, static_cast<size_t>(n));
    }
    while (last || input.NextLine(&line)) {
      // Cleared before the line runs, so the leftover text runs once and NextLine decides about
      // any further round.
      last = false;
      switch (RunConsoleLine(server, line)) {
        case ConsoleAction::kExit:
          return;
        case ConsoleAction::kPrompt:
          AppContext::PrintConsoleText(">>");
          break;
        case ConsoleAction::kNothing:
          break;
      }
    }
  }
}

}  // namespace brindled
