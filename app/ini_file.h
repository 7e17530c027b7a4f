// IniFile: the settings file read the way Windows reads private-profile
// files. "[name]" begins a section; "key=value" is a setting; a line that
// begins with ';' or '#' is a comment. Section and key names match without
// regard to ASCII case; spaces and tabs around names and values are dropped; a
// value in one pair of matching quotes (' or ") loses them; a value is at most
// kIniValueMax characters. Only the first section of a name counts, and in
// it the first occurrence of a key. Lines end with LF or CR LF. A line that
// is none of these (no '=', an unclosed '[', a setting without a name) is
// not understood: the file is reported as unreadable, since whatever it was
// meant to set would silently take its default.
//
// Threading: Load is caller-serialized; Get is safe from any thread once
// Load has returned.
// Ownership: keeps its own copy of the file's entries; the file is not held
// open.
#ifndef BRINDLED_APP_INI_FILE_H_
#define BRINDLED_APP_INI_FILE_H_

#include <string>
#include <string_view>
#include <vector>

namespace brindled {

// Longest value read; a longer one is cut.
inline constexpr size_t kIniValueMax = 259;

class IniFile {
 public:
  IniFile() = default;

  // Reads the file at path. 1 when read and every line understood; 0 when
  // there is no such file (every Get gives its default); -1 when it exists
  // but cannot be read, or holds a line that is not understood; error()
  // then says why.
  [[nodiscard]] int Load(const std::string& path);
  // Takes the entries from text, as if it were the file's content. False
  // when a line is not understood (the entries of the other lines are kept).
  bool Parse(std::string_view text);

  // Why the last Load or Parse failed, e.g. "line 3 is not a comment, a
  // [section] or key=value"; empty after a success.
  const std::string& error() const { return error_; }

  // The value of key in section; defaultText when the file, the section or
  // the key is missing. A key present with an empty value gives "".
  std::string Get(std::string_view section, std::string_view key,
                  std::string_view defaultText) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  std::vector<Section> sections_;
  std::string error_;
};

}  // namespace brindled

#endif  // BRINDLED_APP_INI_FILE_H_
