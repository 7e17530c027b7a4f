// A fresh directory under $TMPDIR (or /tmp) for one test.
#ifndef BRINDLED_TESTS_SUPPORT_TEMP_DIR_H_
#define BRINDLED_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace brindled::testing {

// Creates a uniquely named directory and removes it with everything inside
// when destroyed; set BRINDLED_KEEP_TEMP=1 to keep it for a post-mortem.
// Threading: caller serializes. Ownership: owns the directory tree.
class TempDir {
 public:
  // prefix names the directory ("<prefix>-XXXXXX"). path() is empty when
  // the directory could not be created.
  explicit TempDir(std::string_view prefix = "brindled-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the directory, and that file's whole text or
  // its replacement (WriteFile and ReadFile below).
  std::string File(std::string_view name) const {
    return (path_ / name).string();
  }
  bool Write(std::string_view name, std::string_view text) const;
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Writes text to a file, replacing it. Returns false on any failure.
bool WriteFile(const std::filesystem::path& path, std::string_view text);

// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_TEMP_DIR_H_
