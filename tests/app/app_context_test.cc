/*
 * Checks how AppContext turns a directory into settings: which defaults stand without an ini file,
 * which values are adjusted or refused, and which paths are derived from the directory. Most tests
 * go through AppContextTest, which may write brindled.ini into a temporary directory, calls
 * LoadFrom on it, and leaves the result in loaded_ and context_ for the assertions. Two tables
 * drive the parameterized suites, one for values that load and one for values that stop the load
 * with an exact error text. The last tests stand outside the fixture and cover the executable's
 * directory, the server's lifetime and the single shared instance.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using brindled::AppContext;
using brindled::CacheServer;
using brindled::testing::TempDir;

// A context loaded from a temporary module directory holding brindled.ini
// (or no file at all).
class AppContextTest : public testing::Test {
 protected:
  // A null text writes nothing, so the load sees whatever the test itself put in dir_. That is a
  // different case from an empty file, which is why the parameter is a pointer and not a string.
  void LoadWithIni(const std::string* text) {
    if (text != nullptr) dir_.Write("brindled.ini", *text);
    loaded_ = context_.LoadFrom(dir_.path().string());
  }

  // Members are destroyed in reverse order, so context_ goes while dir_ is still alive. Keep dir_
  // declared before context_.
  TempDir dir_;
  bool loaded_ = false;
  AppContext context_;
};

TEST_F(AppContextTest, NoFileGivesEveryDefault) {
  LoadWithIni(nullptr);
  EXPECT_EQ(context_.Port, 6378);
  EXPECT_EQ(context_.MaxConn, 1024);
  EXPECT_EQ(context_.TimeOutRecv, 63);
  EXPECT_EQ(context_.TimeOutSend, 65);
  EXPECT_EQ(context_.password, "");
  EXPECT_EQ(context_.TryAuthCount, 6);
  EXPECT_EQ(context_.IntervalDelExpire, 1);
  EXPECT_EQ(context_.DelExpireNum, 50);
  // The field holds bytes while the ini key counts KiB, so this default equals a RespLogMaxSize of
  // 1024: 1024 * 1024 = 1048576. LogFlushSize below works the same way.
  EXPECT_EQ(context_.RespLogMaxSize, 1048576u);
  EXPECT_EQ(context_.AutoLoadDB, 1);
  EXPECT_EQ(context_.LogFlushSize, 1048576);
  EXPECT_EQ(context_.Use, 0);
  EXPECT_EQ(context_.CertificatePathFile, "");
  EXPECT_EQ(context_.PrivateKeyPathFile, "");
  EXPECT_EQ(context_.PrivateKeyPassword, "");
  EXPECT_EQ(context_.Ciphers, "");
  EXPECT_EQ(context_.fileLogOn, 1);
  EXPECT_EQ(context_.consoleLogOn, 1);
}

struct SettingCase {
  // Becomes part of the gtest test name, so it must be unique within its table and use only
  // letters, digits and underscores.
  const char* name;
  const char* ini;
  std::function<int64_t(const AppContext&)> field;
  // 64 bits wide because the largest RespLogMaxSize, 4294966272 bytes, does not fit a signed
  // 32-bit integer.
  int64_t expected;
};

// These readers widen each field to int64_t, so one table can hold settings whose members differ
// in type; a pointer to member would tie the table to a single type.
int64_t PortOf(const AppContext& c) { return c.Port; }
int64_t MaxConnOf(const AppContext& c) { return c.MaxConn; }
int64_t TimeOutRecvOf(const AppContext& c) { return c.TimeOutRecv; }
int64_t TimeOutSendOf(const AppContext& c) { return c.TimeOutSend; }
int64_t TryAuthCountOf(const AppContext& c) { return c.TryAuthCount; }
int64_t IntervalOf(const AppContext& c) { return c.IntervalDelExpire; }
int64_t DelExpireNumOf(const AppContext& c) { return c.DelExpireNum; }
int64_t RespLogMaxSizeOf(const AppContext& c) { return c.RespLogMaxSize; }
int64_t AutoLoadDBOf(const AppContext& c) { return c.AutoLoadDB; }
int64_t LogFlushSizeOf(const AppContext& c) { return c.LogFlushSize; }
int64_t UseOf(const AppContext& c) { return c.Use; }
int64_t ProtectedModeOf(const AppContext& c) { return c.ProtectedMode; }

// Zero has no single meaning here: TryAuthCount and DelExpireNum fall back to their defaults of 6
// and 50, while MaxConn, TimeOutSend and IntervalDelExpire keep it. The log sizes are multiplied
// by 1024, so the largest RespLogMaxSize gives 4194303 * 1024 = 4294966272, the last multiple of
// 1024 below 2^32. A key under the wrong section leaves the default in place, and an empty Use
// counts as 0, unlike an empty Port, which is refused.
const SettingCase kSettingCases[] = {
    {"port", "[setting]\nPort=7001\n", PortOf, 7001},
    {"port_in_other_section_ignored", "[ssl]\nPort=1\n", PortOf, 6378},
    {"max_conn", "[setting]\nMaxConn=10\n", MaxConnOf, 10},
    {"time_out_recv", "[setting]\nTimeOutRecv=5\n", TimeOutRecvOf, 5},
    {"try_auth_count", "[setting]\nTryAuthCount=3\n", TryAuthCountOf, 3},
    {"try_auth_count_zero", "[setting]\nTryAuthCount=0\n", TryAuthCountOf, 6},
    {"interval_zero_kept", "[setting]\nIntervalDelExpire=0\n", IntervalOf, 0},
    {"del_expire_num", "[setting]\nDelExpireNum=200\n", DelExpireNumOf, 200},
    {"del_expire_num_limit", "[setting]\nDelExpireNum=1000\n", DelExpireNumOf,
     1000},
    {"del_expire_num_zero", "[setting]\nDelExpireNum=0\n", DelExpireNumOf, 50},
    {"resp_log_max_size_kib", "[setting]\nRespLogMaxSize=2\n", RespLogMaxSizeOf,
     2048},
    {"auto_load_db_off", "[setting]\nAutoLoadDB=0\n", AutoLoadDBOf, 0},
    {"log_flush_size_kib", "[setting]\nLogFlushSize=4\n", LogFlushSizeOf, 4096},
    {"port_largest", "[setting]\nPort=65535\n", PortOf, 65535},
    {"port_quoted", "[setting]\nPort=\"7005\"\n", PortOf, 7005},
    {"max_conn_zero_no_limit", "[setting]\nMaxConn=0\n", MaxConnOf, 0},
    {"time_out_send_zero", "[setting]\nTimeOutSend=0\n", TimeOutSendOf, 0},
    {"interval_largest", "[setting]\nIntervalDelExpire=3600\n", IntervalOf,
     3600},
    {"resp_log_max_size_largest", "[setting]\nRespLogMaxSize=4194303\n",
     RespLogMaxSizeOf, 4294966272},
    {"resp_log_max_size_smallest", "[setting]\nRespLogMaxSize=1\n",
     RespLogMaxSizeOf, 1024},
    {"log_flush_size_largest", "[setting]\nLogFlushSize=65536\n",
     LogFlushSizeOf, 67108864},
    {"protected_mode_default", "[setting]\n", ProtectedModeOf, 1},
    {"protected_mode_off", "[setting]\nProtectedMode=0\n", ProtectedModeOf, 0},
    {"use", "[ssl]\nUse=1\n", UseOf, 1},
    {"use_empty", "[ssl]\nUse=\n", UseOf, 0},
    {"use_in_setting_section_ignored", "[setting]\nUse=1\n", UseOf, 0},
    {"crlf_file", "[setting]\r\nPort=7003\r\n", PortOf, 7003},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SettingCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SettingCaseTest : public AppContextTest,
                        public testing::WithParamInterface<SettingCase> {};

TEST_P(SettingCaseTest, StoresAdjustedValue) {
  const SettingCase& c = GetParam();
  std::string text = c.ini;
  LoadWithIni(&text);
  // Prints the collected errors when a value is refused unexpectedly. Being an EXPECT, it still
  // lets the field be compared afterwards.
  EXPECT_TRUE(loaded_) << context_.settingsErrors;
  EXPECT_EQ(c.field(context_), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SettingCaseTest,
                         testing::ValuesIn(kSettingCases),
                         [](const testing::TestParamInfo<SettingCase>& param) {
                           return std::string(param.param.name);
                         });

// Values that are not numbers or fall outside their range refuse the start,
// each named with its key and range.
struct RefusedCase {
  const char* name;
  const char* ini;
  // The whole of settingsErrors, compared exactly: one line per refused key, each ended by CR LF.
  const char* errors;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Several rows sit one step outside a limit: 86401 against 86400, and 4194304 against 4194303. The
// message repeats the value without its leading blanks, so "Port=  7002x" is reported as
// Port=7002x, and port_huge, too large for 64 bits, must still be echoed digit for digit. In
// every_bad_key_named the file gives Port first but the expected text has MaxConn first, so the
// order of the messages is fixed by this table and does not follow the file.
const RefusedCase kRefusedCases[] = {
    {"port_not_a_number", "[setting]\nPort=abc\n",
     "Error: Port=abc in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
    {"port_empty", "[setting]\nPort=\n",
     "Error: Port= in brindled.ini is not a whole number from 1 to 65535.\r\n"},
    {"port_zero", "[setting]\nPort=0\n",
     "Error: Port=0 in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
    {"port_too_large", "[setting]\nPort=70000\n",
     "Error: Port=70000 in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
    {"port_digits_then_text", "[setting]\nPort=  7002x\n",
     "Error: Port=7002x in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
    {"port_fraction", "[setting]\nPort=6378.5\n",
     "Error: Port=6378.5 in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
    {"port_huge", "[setting]\nPort=99999999999999999999999\n",
     "Error: Port=99999999999999999999999 in brindled.ini is not a whole "
     "number from 1 to 65535.\r\n"},
    {"max_conn_negative", "[setting]\nMaxConn=-1\n",
     "Error: MaxConn=-1 in brindled.ini is not a whole number from 0 to "
     "1048576.\r\n"},
    {"time_out_recv_too_large", "[setting]\nTimeOutRecv=86401\n",
     "Error: TimeOutRecv=86401 in brindled.ini is not a whole number from 0 to "
     "86400.\r\n"},
    {"time_out_send_negative", "[setting]\nTimeOutSend=-2\n",
     "Error: TimeOutSend=-2 in brindled.ini is not a whole number from 0 to "
     "86400.\r\n"},
    {"try_auth_count_negative", "[setting]\nTryAuthCount=-1\n",
     "Error: TryAuthCount=-1 in brindled.ini is not a whole number from 0 to "
     "1000000.\r\n"},
    {"interval_negative", "[setting]\nIntervalDelExpire=-1\n",
     "Error: IntervalDelExpire=-1 in brindled.ini is not a whole number from 0 "
     "to 3600.\r\n"},
    {"del_expire_num_above_limit", "[setting]\nDelExpireNum=5000\n",
     "Error: DelExpireNum=5000 in brindled.ini is not a whole number from 0 to "
     "1000.\r\n"},
    {"del_expire_num_text", "[setting]\nDelExpireNum=many\n",
     "Error: DelExpireNum=many in brindled.ini is not a whole number from 0 to "
     "1000.\r\n"},
    {"resp_log_max_size_zero", "[setting]\nRespLogMaxSize=0\n",
     "Error: RespLogMaxSize=0 in brindled.ini is not a whole number from 1 to "
     "4194303.\r\n"},
    {"resp_log_max_size_too_large", "[setting]\nRespLogMaxSize=4194304\n",
     "Error: RespLogMaxSize=4194304 in brindled.ini is not a whole number from "
     "1 to 4194303.\r\n"},
    {"log_flush_size_too_large", "[setting]\nLogFlushSize=99999999\n",
     "Error: LogFlushSize=99999999 in brindled.ini is not a whole number from "
     "1 to 65536.\r\n"},
    {"log_flush_size_negative", "[setting]\nLogFlushSize=-5\n",
     "Error: LogFlushSize=-5 in brindled.ini is not a whole number from 1 to "
     "65536.\r\n"},
    {"auto_load_db_two", "[setting]\nAutoLoadDB=2\n",
     "Error: AutoLoadDB=2 in brindled.ini is not a whole number from 0 to "
     "1.\r\n"},
    {"protected_mode_text", "[setting]\nProtectedMode=yes\n",
     "Error: ProtectedMode=yes in brindled.ini is not a whole number from 0 to "
     "1.\r\n"},
    {"use_two", "[ssl]\nUse=2\n",
     "Error: Use=2 in brindled.ini is not a whole number from 0 to 1.\r\n"},
    {"every_bad_key_named", "[setting]\nPort=x\nMaxConn=-1\n",
     "Error: MaxConn=-1 in brindled.ini is not a whole number from 0 to "
     "1048576.\r\n"
     "Error: Port=x in brindled.ini is not a whole number from 1 to "
     "65535.\r\n"},
};

class RefusedSettingTest : public AppContextTest,
                           public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettingTest, RefusesNamingKeyAndRange) {
  std::string text = GetParam().ini;
  LoadWithIni(&text);
  EXPECT_FALSE(loaded_);
  // loaded_ starts out false, so the check above would also pass if nothing had been loaded; the
  // exact text proves that the value was read and refused.
  EXPECT_EQ(context_.settingsErrors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSettingTest,
                         testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& param) {
                           return std::string(param.param.name);
                         });

// A settings file that is there but cannot be read or understood refuses
// the start; a missing one keeps the defaults.
TEST_F(AppContextTest, UnreadableFileIsRefused) {
  // A directory under the ini's name exists but fails to read with EISDIR, the source of "Is a
  // directory" in the message. Unlike a file without read permission, it fails for root too.
  std::filesystem::create_directory(dir_.File("brindled.ini"));
  LoadWithIni(nullptr);
  EXPECT_FALSE(loaded_);
  EXPECT_EQ(context_.settingsErrors, "Error: Read " +
                                         dir_.File("brindled.ini") +
                                         " failed: Is a directory.\r\n");
}

TEST_F(AppContextTest, FileNotUnderstoodIsRefused) {
  // The third line lacks its equals sign. The expected message gives only the line number, so no
  // text from the file, such as the password above it, reaches the error.
  std::string text = "[setting]\npassword=s3cret\nPort 7001\n";
  LoadWithIni(&text);
  EXPECT_FALSE(loaded_);
  EXPECT_EQ(context_.settingsErrors,
            "Error: Read " + dir_.File("brindled.ini") +
                " failed: line 3 is not a comment, a [section] or "
                "key=value.\r\n");
}

TEST_F(AppContextTest, MissingFileIsNoError) {
  LoadWithIni(nullptr);
  EXPECT_TRUE(loaded_);
  EXPECT_EQ(context_.settingsErrors, "");
}

TEST_F(AppContextTest, TextSettingsAreRead) {
  // Covers blanks around the equals sign and both kinds of quotes: the quotes are removed, but the
  // blank inside the quoted password stays.
  std::string text =
      "[setting]\npassword = \"s3cret pw\"\n"
      "[ssl]\nCertificatePathFile=/etc/b/cert.pem\n"
      "PrivateKeyPathFile='/etc/b/key.pem'\nPrivateKeyPassword=kp\n"
      "Ciphers=HIGH:!aNULL\n";
  LoadWithIni(&text);
  EXPECT_EQ(context_.password, "s3cret pw");
  EXPECT_EQ(context_.CertificatePathFile, "/etc/b/cert.pem");
  EXPECT_EQ(context_.PrivateKeyPathFile, "/etc/b/key.pem");
  EXPECT_EQ(context_.PrivateKeyPassword, "kp");
  EXPECT_EQ(context_.Ciphers, "HIGH:!aNULL");
}

TEST_F(AppContextTest, PathsSitBesideTheExecutable) {
  LoadWithIni(nullptr);
  const std::string m = dir_.path().string();
  EXPECT_EQ(context_.moduleDirectory, m);
  EXPECT_EQ(context_.iniPath, m + "/brindled.ini");
  EXPECT_EQ(context_.backlogDirectory, m + "/backlog");
  EXPECT_EQ(context_.respLogPath, m + "/backlog/respback.log");
  EXPECT_EQ(context_.logPath, m + "/brindled.log");
  // Nothing in the test makes this directory, so loading must have created it.
  EXPECT_TRUE(std::filesystem::is_directory(m + "/backlog"));
}

TEST_F(AppContextTest, ExistingBacklogIsKept) {
  std::filesystem::create_directory(dir_.File("backlog"));
  dir_.Write("backlog/respback.log", "kept");
  LoadWithIni(nullptr);
  EXPECT_EQ(dir_.Read("backlog/respback.log"), "kept");
}

// With a plain file in its place the backlog directory cannot be created. The load must neither
// replace the file nor change the path it reports, and the settings still get their defaults.
TEST_F(AppContextTest, BacklogThatIsAFileIsLeftAlone) {
  dir_.Write("backlog", "a file");
  LoadWithIni(nullptr);
  EXPECT_EQ(context_.backlogDirectory, dir_.path().string() + "/backlog");
  EXPECT_EQ(dir_.Read("backlog"), "a file");
  EXPECT_EQ(context_.Port, 6378);
}

TEST_F(AppContextTest, LongModuleDirectoryIsNotCut) {
  std::string deep = dir_.path().string();
  // Adds 6 * 61 = 366 characters to the path while each component stays at 60, well under the
  // usual 255-byte limit on a single name.
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(60, 'd');
  std::filesystem::create_directories(deep);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before LoadFrom reads it.
  std::ofstream(deep + "/brindled.ini") << "[setting]\nPort=7004\n";
  // Called directly because LoadWithIni loads only from the top of dir_.
  context_.LoadFrom(deep);
  EXPECT_EQ(context_.iniPath, deep + "/brindled.ini");
  EXPECT_EQ(context_.Port, 7004);
  EXPECT_TRUE(std::filesystem::is_directory(deep + "/backlog"));
}

TEST(AppContextPathTest, ExecutableDirectoryHoldsThisTest) {
  std::string dir = AppContext::ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_NE(dir.back(), '/');
  // Ties the test to its binary's name: it fails if the executable is built as anything but
  // app_tests.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/app_tests"));
}

TEST(AppContextServerTest, OneServerUntilReleased) {
  AppContext context;
  CacheServer* first = context.GetServer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(context.GetServer(), first);
  context.ReleaseServer();
  context.ReleaseServer();  // none left: nothing to do
  // Only checked for null, not compared with first: a new server may be given the address of the
  // released one.
  EXPECT_NE(context.GetServer(), nullptr);
  context.ReleaseServer();
}

TEST(AppContextServerTest, InstanceIsOneObject) {
  EXPECT_EQ(&AppContext::Instance(), &AppContext::Instance());
}

}  // namespace
