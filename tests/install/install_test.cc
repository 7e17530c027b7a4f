// `cmake --install` of the build tree into a fresh prefix, checked the way
// an operator meets it: one directory with the server, its library and its
// settings, a server that runs there as the unit starts it, and a unit file
// systemd accepts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "tests/support/free_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace brindled::testing {
namespace {

namespace fs = std::filesystem;

// Bounds for the slow steps; a sanitizer build starts and stops slowly.
constexpr Duration kInstallWait{120000};
constexpr Duration kServerWait{60000};

// Each test gets an install of its own, so a test may rewrite brindled.ini without affecting the
// others.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(prefix_.path().empty());
    ASSERT_NO_FATAL_FAILURE(Install());
  }

  // Runs `cmake --install` of the build tree into the prefix.
  void Install() {
    // SetUp calls this once, and a test may call it again to install over the same prefix. A
    // failed assertion returns only from here, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    const ProgramResult result =
        RunProgram({BRINDLED_CMAKE_COMMAND, "--install", BRINDLED_BUILD_DIR,
                    "--prefix", prefix_.path().string()},
                   {}, kInstallWait);
    ASSERT_TRUE(result.exited && result.exit_code == 0)
        << Printable(result.out) << Printable(result.err);
  }

  // The install and unit directories must be relative: joining an absolute path with operator/
  // drops the prefix, and the tests would then read and overwrite files outside the temporary
  // directory.
  fs::path dir() const { return prefix_.path() / BRINDLED_INSTALL_DIR; }
  fs::path unit() const {
    return prefix_.path() / BRINDLED_UNIT_DIR / "brindled.service";
  }

  TempDir prefix_{"brindled-install"};
};

// Directories carry execute bits too, hence the check for a regular file. stat follows symbolic
// links, and only the owner's execute bit counts.
bool IsExecutableFile(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         (status.st_mode & S_IXUSR) != 0;
}

// Newlines are dropped and a final one adds no empty line: "a\nb\n" gives "a" and "b". A carriage
// return would stay in its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so a commented-out setting or one with extra spaces does not count.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

// rvalue of one row of backup.db; nullopt when the file, the table or the
// row is missing.
std::optional<std::string> SnapshotValue(const fs::path& file, int db,
                                         const std::string& key) {
  sqlite3* handle = nullptr;
  // Read-only mode without the create flag makes a missing file an error instead of a new, empty
  // database.
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed; closing
    // a null one does nothing.
    sqlite3_close(handle);
    return std::nullopt;
  }
  std::optional<std::string> value;
  sqlite3_stmt* statement = nullptr;
  // A missing table makes this fail and leaves the statement null, which sqlite3_finalize accepts.
  if (sqlite3_prepare_v2(handle,
                         "SELECT rvalue FROM kvcache WHERE dbno = ? AND "
                         "rkey = ?",
                         -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_int(statement, 1, db);
    sqlite3_bind_text(statement, 2, key.data(), static_cast<int>(key.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // The bytes belong to the statement, so they are copied into value before it is finalized.
      // The explicit length keeps any zero bytes in them.
      const void* bytes = sqlite3_column_blob(statement, 0);
      const int length = sqlite3_column_bytes(statement, 0);
      value.emplace(static_cast<const char*>(bytes),
                    static_cast<size_t>(length));
    }
  }
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return value;
}

TEST_F(InstallTest, PutsServerLibraryAndSettingsInOneDirectory) {
  EXPECT_TRUE(IsExecutableFile(dir() / "brindled"));
  EXPECT_TRUE(fs::is_regular_file(dir() / "libnetloom.so"));
  EXPECT_TRUE(fs::is_regular_file(dir() / "brindled.ini"));
  EXPECT_TRUE(fs::is_regular_file(unit()));
}

TEST_F(InstallTest, ExampleSettingsHoldTheDefaults) {
  AppContext defaults;
  // No file has this name, so the context keeps its built-in defaults; ReadSettings must count a
  // missing file as success.
  defaults.iniPath = (prefix_.path() / "no-such.ini").string();
  ASSERT_TRUE(defaults.ReadSettings()) << defaults.settingsErrors;
  AppContext example;
  example.iniPath = (dir() / "brindled.ini").string();
  ASSERT_TRUE(example.ReadSettings()) << example.settingsErrors;

  // The fields are compared one by one, so a new setting is checked only once it has a line here.
  EXPECT_EQ(example.Port, defaults.Port);
  EXPECT_EQ(example.TimeOutRecv, defaults.TimeOutRecv);
  EXPECT_EQ(example.TimeOutSend, defaults.TimeOutSend);
  EXPECT_EQ(example.MaxConn, defaults.MaxConn);
  EXPECT_EQ(example.password, defaults.password);
  EXPECT_EQ(example.TryAuthCount, defaults.TryAuthCount);
  EXPECT_EQ(example.IntervalDelExpire, defaults.IntervalDelExpire);
  EXPECT_EQ(example.DelExpireNum, defaults.DelExpireNum);
  EXPECT_EQ(example.RespLogMaxSize, defaults.RespLogMaxSize);
  EXPECT_EQ(example.AutoLoadDB, defaults.AutoLoadDB);
  EXPECT_EQ(example.LogFlushSize, defaults.LogFlushSize);
  EXPECT_EQ(example.ProtectedMode, defaults.ProtectedMode);
  EXPECT_EQ(example.Use, defaults.Use);
  EXPECT_EQ(example.CertificatePathFile, defaults.CertificatePathFile);
  EXPECT_EQ(example.PrivateKeyPathFile, defaults.PrivateKeyPathFile);
  EXPECT_EQ(example.PrivateKeyPassword, defaults.PrivateKeyPassword);
  EXPECT_EQ(example.Ciphers, defaults.Ciphers);
}

TEST_F(InstallTest, SecondInstallKeepsEditedSettings) {
  // The port differs from the 6378 of the installed file, so an overwrite would show in the
  // byte-for-byte comparison.
  const std::string edited = "[setting]\nPort=6390\n";
  ASSERT_TRUE(WriteFile(dir() / "brindled.ini", edited));
  ASSERT_NO_FATAL_FAILURE(Install());
  EXPECT_EQ(ReadFile(dir() / "brindled.ini"), edited);
}

// The installed server in its own directory, standard input from /dev/null
// as the unit gives it: it answers, stops on SIGTERM with status 0 and
// leaves its shutdown snapshot in backlog/.
TEST_F(InstallTest, InstalledServerRunsInPlaceAndStopsOnSigterm) {
  const std::string example = ReadFile(dir() / "brindled.ini");
  // The newlines on both sides tie the match to a whole line, so neither "#Port=6378" nor
  // "Port=63780" is taken for it.
  const std::string portLine = "\nPort=6378\n";
  const size_t at = example.find(portLine);
  ASSERT_NE(at, std::string::npos);

  Subprocess server;
  uint16_t port = 0;
  // A port found free may be taken before the server binds it.
  for (int attempt = 0; attempt < 3 && !server.running(); ++attempt) {
    server.Reset();
    port = PickFreePort();
    ASSERT_NE(port, 0);
    // Each attempt starts from the untouched text, because the offset found above is valid only
    // there.
    std::string ini = example;
    ini.replace(at, portLine.size(), "\nPort=" + std::to_string(port) + "\n");
    ASSERT_TRUE(WriteFile(dir() / "brindled.ini", ini));
    ASSERT_TRUE(server.Spawn({{(dir() / "brindled").string()}, dir(), true}))
        << server.error();
    const std::string started =
        "Brindled start at port " + std::to_string(port) + "......\r\n";
    // Without the kill, a server that runs but never reports its start would end the loop as if it
    // had succeeded.
    if (!server.WaitForStdout(started, 0, kServerWait)) server.Kill();
  }
  ASSERT_TRUE(server.running()) << Printable(server.Stdout());

  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.Exchange("*1\r\n$4\r\nPING\r\n", "+PONG\r\n"), "+PONG\r\n");
  EXPECT_EQ(client.Exchange("*3\r\n$3\r\nSET\r\n$9\r\ninstalled\r\n$3\r\nyes"
                            "\r\n",
                            "+OK\r\n"),
            "+OK\r\n");
  client.Close();

  ASSERT_TRUE(server.Signal(SIGTERM));
  const std::optional<int> status = server.WaitExit(kServerWait);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  // This is a raw wait status. A server killed by SIGTERM without handling it would give 15, for
  // which WIFEXITED is false; a clean exit with status 0 gives 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << "\n"
      << Printable(server.Stderr());
  EXPECT_EQ(server.Stderr().find("Sanitizer"), std::string::npos)
      << Printable(server.Stderr(), 8000);
  // No SELECT was sent, so the key is in database 0. The file is read only after the server has
  // exited, when the snapshot is finished.
  EXPECT_EQ(SnapshotValue(dir() / "backlog" / "backup.db", 0, "installed"),
            std::optional<std::string>("yes"));
}

TEST_F(InstallTest, UnitRunsTheInstalledServerAsAService) {
  const std::vector<std::string> lines = Lines(ReadFile(unit()));
  const std::string installed = dir().string();
  // The std::string wrappers give the list one element type, which the loop needs to deduce it.
  for (const std::string& line : {
           "ExecStart=" + installed + "/brindled",
           "WorkingDirectory=" + installed,
           std::string("StandardInput=null"),
           std::string("KillSignal=SIGTERM"),
           std::string("Restart=on-failure"),
           std::string("User=brindled"),
       }) {
    // EXPECT rather than ASSERT, so one run names every missing line.
    EXPECT_TRUE(HasLine(lines, line)) << "missing: " << line;
  }
}

TEST_F(InstallTest, UnitPassesSystemdVerify) {
  if (!ProgramInPath("systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed; the unit file is not "
                    "verified";
  }
  // The verification also looks for the program named in ExecStart, which exists because the unit
  // points into this test's install.
  const ProgramResult result = RunProgram(
      {"systemd-analyze", "verify", unit().string()}, {}, kServerWait);
  ASSERT_TRUE(result.exited) << "systemd-analyze did not finish";
  EXPECT_EQ(result.exit_code, 0)
      << Printable(result.out) << Printable(result.err);
  // systemd-analyze can print a complaint, such as an unknown key, and still exit with 0, so its
  // error output must be empty too.
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace brindled::testing
