/*
 * Creates a test's directory with mkdtemp, removes it on destruction, and reads or writes whole
 * files in binary mode.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace brindled::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  // mkdtemp overwrites the six X's in place, so pattern holds the real name only on success;
  // otherwise path_ stays empty and the destructor removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  const char* keep = std::getenv("BRINDLED_KEEP_TEMP");
  // Only exactly "1" keeps the tree; "0" or "true" still deletes it.
  if (keep != nullptr && std::string_view(keep) == "1") return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool TempDir::Write(std::string_view name, std::string_view text) const {
  return WriteFile(path_ / name, text);
}

std::string TempDir::Read(std::string_view name) const {
  return ReadFile(path_ / name);
}

bool WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing here brings out write errors that the stream's destructor would swallow.
  return static_cast<bool>(out.flush());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace brindled::testing
