#include "app/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brindled {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int IniFile::Load(const std::string& path) {
  sections_.clear();
  error_.clear();
  // Plain reads, never an exception. Only a file that is not there means
  // the defaults: one that is there but unreadable (a directory, no
  // permission) would drop whatever it sets, the password among them.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return 0;
  if (fd < 0) {
    error_ = strerror(errno);
    return -1;
  }
  std::string text;
  char block[4096];
  for (;;) {
    ssize_t n = read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = strerror(errno);
      close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  close(fd);
  return Parse(text) ? 1 : -1;
}

bool IniFile::Parse(std::string_view text) {
  sections_.clear();
  error_.clear();
  size_t lineNumber = 0;
  // Only the first line not understood is named.
  auto notUnderstood = [this, &lineNumber] {
    if (error_.empty()) {
      error_ = "line " + std::to_string(lineNumber) +
               " is not a comment, a [section] or key=value";
    }
  };
  // Editors on Windows save a UTF-8 mark in front of the first section.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Settings before the first section belong to no section that a name finds.
  Section* current = nullptr;
  bool currentCounts = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    // '#' lines were always ignored (as lines without '='), so they stay
    // comments.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close != std::string_view::npos) {
        std::string_view name = Trim(line.substr(1, close - 1));
        currentCounts = true;
        for (const Section& s : sections_) {
          if (SameName(s.name, name)) currentCounts = false;
        }
        if (currentCounts) {
          sections_.push_back(Section{std::string(name), {}});
          current = &sections_.back();
        }
        continue;
      }
      notUnderstood();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || Trim(line.substr(0, eq)).empty()) {
      notUnderstood();
      continue;
    }
    if (current == nullptr || !currentCounts) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() > kIniValueMax) value = value.substr(0, kIniValueMax);
    bool seen = false;
    for (const Entry& e : current->entries) {
      if (SameName(e.key, key)) seen = true;
    }
    if (!seen)
      current->entries.push_back(Entry{std::string(key), std::string(value)});
  }
  return error_.empty();
}

std::string IniFile::Get(std::string_view section, std::string_view key,
                         std::string_view defaultText) const {
  for (const Section& s : sections_) {
    if (!SameName(s.name, section)) continue;
    for (const Entry& e : s.entries) {
      if (SameName(e.key, key)) return e.value;
    }
    break;
  }
  return std::string(defaultText);
}

}  // namespace brindled
