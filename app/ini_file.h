// IniFile: the settings file read the way Windows reads private-profile
// files. "[name]" begins a section; "key=value" is a setting; a line that
// begins with ';' is a comment. Section and key names match without regard
// to ASCII case; spaces and tabs around names and values are dropped; a value
// in one pair of matching quotes (' or ") loses them; a value is at most
// kIniValueMax characters. Only the first section of a name counts, and in
// it the first occurrence of a key. Lines end with LF or CR LF.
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

// Longest value read; a longer one is cut.
inline constexpr size_t kIniValueMax = 259;

class IniFile {
 public:
  IniFile() = default;

  // Reads the file at path. False if it cannot be read; then every Get gives
  // its default.
  bool Load(const std::string& path);
  // Takes the entries from text, as if it were the file's content.
  void Parse(std::string_view text);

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
};

#endif  // BRINDLED_APP_INI_FILE_H_
