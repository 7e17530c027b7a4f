/*
 * Writes small INI texts into a temporary directory, loads them with IniFile and compares what Get
 * returns with what is expected. Load answers 1 for a file that was read, 0 for one that is absent
 * and -1 for one that cannot be read or understood, with the reason in error(). Two tables drive
 * most of the checks, one of values and one of bad lines, and each row runs as a test of its own
 * with a new directory and a new IniFile. The remaining tests cover an absent file, a directory in
 * place of the file, and a second Load on the same object.
 */
#include "app/ini_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using brindled::IniFile;
using brindled::testing::TempDir;

struct IniCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  // What Get gives back when the key is not found. The rows use "d", which no file text has as a
  // value, so a fallback cannot be mistaken for a value read.
  const char* defaultText;
  std::string expected;
};

// Longer than the 259 characters a value may keep. It must stand above the table, because objects
// of one file are initialised in order and a row copies it.
const std::string kLong(300, 'v');

// The rows pin rules that are easy to break. A key with nothing after "=" gives "", while a key
// that is absent gives the default. Of two sections with the same name only the first is searched,
// so MaxConn in the second is not found. Blanks are dropped before quotes, and just one matching
// pair of quotes goes: ""z"" becomes "z" with its inner quotes, and " x " in quotes keeps its
// blanks. A value of 300 characters is cut to 259, one of exactly 259 stays whole.
const IniCase kIniCases[] = {
    {"plain", "[setting]\nPort=7000\n", "setting", "Port", "d", "7000"},
    {"missing_key", "[setting]\nPort=7000\n", "setting", "MaxConn", "d", "d"},
    {"missing_section", "[setting]\nPort=7000\n", "ssl", "Port", "d", "d"},
    {"empty_value_is_not_missing", "[setting]\nPort=\n", "setting", "Port", "d",
     ""},
    {"blank_value_is_empty", "[setting]\nPort= \t \n", "setting", "Port", "d",
     ""},
    {"empty_file", "", "setting", "Port", "d", "d"},
    {"key_before_any_section", "Port=1\n[setting]\n", "setting", "Port", "d",
     "d"},
    {"comment_line", "[setting]\n;Port=1\nPort=2\n", "setting", "Port", "d",
     "2"},
    {"indented_comment_line", "[setting]\n  ;Port=1\n", "setting", "Port", "d",
     "d"},
    {"semicolon_inside_value", "[setting]\npassword=a;b\n", "setting",
     "password", "d", "a;b"},
    {"section_name_any_case", "[SeTTing]\nPort=3\n", "setting", "Port", "d",
     "3"},
    {"key_name_any_case", "[setting]\nPORT=4\n", "setting", "port", "d", "4"},
    {"value_keeps_its_case", "[setting]\npassword=AbC\n", "setting", "password",
     "d", "AbC"},
    {"first_occurrence_wins", "[setting]\nPort=1\nport=2\n", "setting", "Port",
     "d", "1"},
    {"first_section_of_a_name_counts",
     "[setting]\nPort=1\n[setting]\nMaxConn=9\n", "setting", "MaxConn", "d",
     "d"},
    {"spaces_and_tabs_dropped", "[setting]\n \tPort \t= \t 55 \t\n", "setting",
     "Port", "d", "55"},
    {"spaces_inside_value_kept", "[setting]\npassword= a b \n", "setting",
     "password", "d", "a b"},
    {"spaced_section_line", "  [ setting ]  \nPort=6\n", "setting", "Port", "d",
     "6"},
    {"double_quotes_removed", "[setting]\npassword=\" x \"\n", "setting",
     "password", "d", " x "},
    {"single_quotes_removed", "[setting]\npassword='y'\n", "setting",
     "password", "d", "y"},
    {"one_pair_only", "[setting]\npassword=\"\"z\"\"\n", "setting", "password",
     "d", "\"z\""},
    {"unmatched_quotes_kept", "[setting]\npassword=\"z'\n", "setting",
     "password", "d", "\"z'"},
    {"lone_quote_kept", "[setting]\npassword=\"\n", "setting", "password", "d",
     "\""},
    {"empty_quotes", "[setting]\npassword=''\n", "setting", "password", "d",
     ""},
    {"value_cut_to_259", "[setting]\npassword=" + kLong + "\n", "setting",
     "password", "d", std::string(259, 'v')},
    {"value_of_259_whole", "[setting]\npassword=" + std::string(259, 'w'),
     "setting", "password", "d", std::string(259, 'w')},
    {"crlf_lines", "[setting]\r\nPort=8\r\nMaxConn=9\r\n", "setting", "MaxConn",
     "d", "9"},
    {"crlf_empty_value", "[setting]\r\nPort=\r\n", "setting", "Port", "d", ""},
    {"last_line_without_end", "[setting]\nPort=10", "setting", "Port", "d",
     "10"},
    {"equals_inside_value", "[setting]\npassword=a=b\n", "setting", "password",
     "d", "a=b"},
    {"hash_comment_line", "[setting]\n# Port=1\n", "setting", "Port", "d", "d"},
    {"text_after_section_name", "[setting] ; main\nPort=13\n", "setting",
     "Port", "d", "13"},
    {"utf8_mark_before_first_section", "\xEF\xBB\xBF[setting]\nPort=12\n",
     "setting", "Port", "d", "12"},
    {"second_section", "[setting]\nUse=0\n[ssl]\nUse=1\n", "ssl", "Use", "d",
     "1"},
};

// googletest finds this through the namespace of IniCase and shows the row's name; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

class IniFileCaseTest : public testing::TestWithParam<IniCase> {};

TEST_P(IniFileCaseTest, ReadsValue) {
  const IniCase& c = GetParam();
  TempDir dir;
  dir.Write("brindled.ini", c.text);
  IniFile ini;
  // Even the empty file must give 1 here: 0 is kept for a file that does not exist.
  ASSERT_EQ(ini.Load(dir.File("brindled.ini")), 1) << ini.error();
  EXPECT_EQ(ini.Get(c.section, c.key, c.defaultText), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniFileCaseTest, testing::ValuesIn(kIniCases),
                         [](const testing::TestParamInfo<IniCase>& param) {
                           // Gives names such as Cases/IniFileCaseTest.ReadsValue/plain in place
                           // of a row number, so a test keeps its name when rows are inserted.
                           return std::string(param.param.name);
                         });

// An absent file is no failure: Load gives 0, not -1, and each Get falls back to its default.
TEST(IniFileTest, MissingFileGivesDefaults) {
  TempDir dir;
  IniFile ini;
  EXPECT_EQ(ini.Load(dir.File("absent.ini")), 0);
  EXPECT_EQ(ini.Get("setting", "Port", "6378"), "6378");
  EXPECT_EQ(ini.Get("setting", "password", ""), "");
}

TEST(IniFileTest, DirectoryInPlaceOfFileIsUnreadable) {
  TempDir dir;
  IniFile ini;
  // The path exists, so this must not pass for an absent file. The reason is the system's own
  // error text, and defaults still work after the failed load.
  EXPECT_EQ(ini.Load(dir.path()), -1);
  EXPECT_EQ(ini.error(), "Is a directory");
  EXPECT_EQ(ini.Get("setting", "Port", "6378"), "6378");
}

// Lines that are no comment, section or setting: the file is not
// understood, and the first such line is named.
struct BadLineCase {
  const char* name;
  std::string text;
  // The complete text of error(), line number included; lines count from 1.
  const char* error;
};

void PrintTo(const BadLineCase& c, std::ostream* os) { *os << c.name; }

const BadLineCase kBadLines[] = {
    {"line_without_equals", "[setting]\nPort\nPort=11\n",
     "line 2 is not a comment, a [section] or key=value"},
    {"unclosed_section", "[setting\nPort=11\n",
     "line 1 is not a comment, a [section] or key=value"},
    {"setting_without_name", "[setting]\n\n =5\n",
     "line 3 is not a comment, a [section] or key=value"},
    {"junk_before_any_section", "garbage\n[setting]\n",
     "line 1 is not a comment, a [section] or key=value"},
    {"first_of_two_named", "[setting]\r\nPort=1\r\nx\r\ny\r\n",
     "line 3 is not a comment, a [section] or key=value"},
    {"binary_junk",
     std::string("\x7f"
                 "ELF\x02\x01\x00\x00",
                 8),
     "line 1 is not a comment, a [section] or key=value"},
};

class IniFileBadLineTest : public testing::TestWithParam<BadLineCase> {};

// Good lines around the bad one do not save the file: "Port=11" follows in two rows and Load still
// gives -1.
TEST_P(IniFileBadLineTest, IsNotUnderstood) {
  TempDir dir;
  dir.Write("brindled.ini", GetParam().text);
  IniFile ini;
  EXPECT_EQ(ini.Load(dir.File("brindled.ini")), -1);
  EXPECT_EQ(ini.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniFileBadLineTest,
                         testing::ValuesIn(kBadLines),
                         [](const testing::TestParamInfo<BadLineCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(IniFileTest, ReloadForgetsEarlierFile) {
  TempDir dir;
  dir.Write("a.ini", "[setting]\nPort=1\n");
  IniFile ini;
  ASSERT_EQ(ini.Load(dir.File("a.ini")), 1);
  // b.ini was never written, so this load finds nothing, yet it must still drop the Port=1 read
  // from a.ini.
  EXPECT_EQ(ini.Load(dir.File("b.ini")), 0);
  EXPECT_EQ(ini.Get("setting", "Port", "d"), "d");
}

}  // namespace
