// The real server killed, starved of disk and doubled: a SIGKILL loses no
// acknowledged write, however often it comes and whatever snapshot runs; a
// full file system refuses writes instead of losing them and the stop says
// it could not save; a second server on the same backlog/ refuses to start.
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/durability/restart_fixture.h"
#include "tests/support/temp_dir.h"

namespace durability_test {
namespace {

using brindled::testing::Duration;
using brindled::testing::ServerOptions;
using brindled::testing::ServerProcess;
using brindled::testing::TempDir;

// The sanitizers slow every cycle down many times over: fewer cycles there.
#ifdef BRINDLED_DURABILITY_SANITIZED
constexpr int kKillCycles = 10;
#else
constexpr int kKillCycles = 50;
#endif
constexpr int kWriters = 8;
constexpr int kKeysPerWriter = 16;
// Clients writing in transactions: each sets its keys, half in database 0
// and half in database 1, to one number per MULTI ... EXEC.
constexpr int kTransactionWriters = 4;
constexpr int kKeysPerTransaction = 8;
// Clients writing by scripts: each sets its keys to one number per EVAL.
constexpr int kScriptWriters = 2;
constexpr int kKeysPerScript = 8;
const char kSetEveryKey[] =
    "for i = 1, #KEYS do redis.call('set', KEYS[i], ARGV[1]) end "
    "return #KEYS";

// prefix followed by n.
std::string Numbered(const char* prefix, long long n) {
  return Cat(prefix, std::to_string(n));
}

std::string Key(int writer, int key) {
  return Numbered("w", writer) + Numbered("k", key);
}

// What one writer knows of one key: the last value sent and the last one
// acknowledged (-1: none yet). Values of a key only grow.
struct KeyHistory {
  long long sent = -1;
  long long acknowledged = -1;
  // What the key held when the cycle began (-1: nothing), as read back
  // after the last restart.
  long long held = -1;
};

// One writer's keys and its next value; value n goes to key n % 16.
struct Writer {
  std::vector<KeyHistory> keys = std::vector<KeyHistory>(kKeysPerWriter);
  long long next = 0;
  // The first value sent in this cycle.
  long long cycleStart = 0;
  long long acknowledgedThisCycle = 0;
};

// Writes pipelined batches of SETs until the connection fails (the kill).
void WriteUntilKilled(uint16_t port, int index, Writer* writer,
                      const std::atomic<bool>* stop) {
  Client client;
  if (!client.Connect(port)) return;
  while (!stop->load()) {
    std::vector<std::vector<std::string>> batch;
    std::vector<long long> values;
    // Batches as long as the server's groups, so that a batch spans
    // several shards and their order shows.
    for (int i = 0; i < 16; ++i) {
      const long long value = writer->next++;
      const int key = static_cast<int>(value % kKeysPerWriter);
      writer->keys[static_cast<size_t>(key)].sent = value;
      values.push_back(value);
      batch.push_back({"SET", Key(index, key), std::to_string(value)});
    }
    const std::vector<std::string> replies = client.Pipeline(batch);
    for (size_t i = 0; i < replies.size(); ++i) {
      if (replies[i] != "+OK") return;
      const int key = static_cast<int>(values[i] % kKeysPerWriter);
      writer->keys[static_cast<size_t>(key)].acknowledged = values[i];
      ++writer->acknowledgedThisCycle;
    }
  }
}

std::string TransactionKey(int writer, int key) {
  return Numbered("x", writer) + Numbered("k", key);
}

// What one transaction writer sent and had acknowledged (-1: none).
struct TransactionWriter {
  long long next = 0;
  long long acknowledged = -1;
  // The number its keys held when the cycle began (-1: none).
  long long held = -1;
};

// The requests of transaction value of writer index: MULTI, the SETs with
// a SELECT between the databases, EXEC.
std::vector<std::vector<std::string>> TransactionOf(int index,
                                                    long long value) {
  std::vector<std::vector<std::string>> requests = {{"MULTI"}};
  for (int k = 0; k < kKeysPerTransaction; ++k) {
    if (k == kKeysPerTransaction / 2) requests.push_back({"SELECT", "1"});
    requests.push_back(
        {"SET", TransactionKey(index, k), std::to_string(value)});
  }
  requests.push_back({"SELECT", "0"});
  requests.push_back({"EXEC"});
  return requests;
}

// Sends one transaction at a time, pipelined, until the kill.
void WriteTransactionsUntilKilled(uint16_t port, int index,
                                  TransactionWriter* writer,
                                  const std::atomic<bool>* stop) {
  Client client;
  if (!client.Connect(port)) return;
  const std::string executed =
      Cat("*", std::to_string(kKeysPerTransaction + 2));
  while (!stop->load()) {
    const long long value = writer->next++;
    const std::vector<std::string> replies =
        client.Pipeline(TransactionOf(index, value));
    if (replies.empty() || replies.back() != executed) return;
    writer->acknowledged = value;
  }
}

std::string ScriptKey(int writer, int key) {
  return Numbered("s", writer) + Numbered("k", key);
}

// Sends one script at a time until the kill; the script's writers are
// TransactionWriters too.
void WriteScriptsUntilKilled(uint16_t port, int index,
                             TransactionWriter* writer,
                             const std::atomic<bool>* stop) {
  Client client;
  if (!client.Connect(port)) return;
  const std::string wrote = Cat(":", std::to_string(kKeysPerScript));
  while (!stop->load()) {
    const long long value = writer->next++;
    std::vector<std::string> request = {"EVAL", kSetEveryKey,
                                        std::to_string(kKeysPerScript)};
    for (int k = 0; k < kKeysPerScript; ++k) {
      request.push_back(ScriptKey(index, k));
    }
    request.push_back(std::to_string(value));
    const std::vector<std::string> replies = client.Pipeline({request});
    if (replies.empty() || replies.back() != wrote) return;
    writer->acknowledged = value;
  }
}

class CrashSafetyTest : public RestartTest {
 protected:
  // What a writer's keys hold is its requests applied in the order it sent
  // them, up to one of them: a prefix of everything it sent, acknowledged
  // or not, at least up to its last acknowledged request. Value n being
  // the writer's nth request, the newest value found names the prefix; then
  // every key holds the newest value of that prefix that went to it, or
  // what it held before the cycle.
  void ExpectWritersHeld(std::vector<Writer>& writers, int cycle) {
    std::unique_ptr<Client> client = Connect();
    std::vector<std::vector<std::string>> reads;
    for (int w = 0; w < kWriters; ++w) {
      for (int k = 0; k < kKeysPerWriter; ++k)
        reads.push_back({"GET", Key(w, k)});
    }
    const std::vector<std::string> values = client->Pipeline(reads);
    ASSERT_EQ(values.size(), reads.size());
    for (int w = 0; w < kWriters; ++w) {
      Writer& writer = writers[static_cast<size_t>(w)];
      std::vector<long long> got(kKeysPerWriter, -1);
      long long acknowledged = writer.cycleStart - 1;
      for (int k = 0; k < kKeysPerWriter; ++k) {
        const std::string& reply =
            values[static_cast<size_t>(w * kKeysPerWriter + k)];
        SCOPED_TRACE("cycle " + std::to_string(cycle) + " key " + Key(w, k) +
                     " got " + reply);
        if (reply != "nil") {
          ASSERT_EQ(reply[0], '$');
          got[static_cast<size_t>(k)] = std::stoll(reply.substr(1));
        }
        acknowledged = std::max(
            acknowledged, writer.keys[static_cast<size_t>(k)].acknowledged);
      }
      long long prefix = writer.cycleStart - 1;
      for (long long value : got) prefix = std::max(prefix, value);
      SCOPED_TRACE("cycle " + std::to_string(cycle) + " writer " +
                   std::to_string(w) + " sent " +
                   std::to_string(writer.cycleStart) + ".." +
                   std::to_string(writer.next - 1) + " prefix " +
                   std::to_string(prefix) + " acknowledged " +
                   std::to_string(acknowledged));
      ASSERT_GE(prefix, acknowledged);
      ASSERT_LT(prefix, writer.next);
      for (int k = 0; k < kKeysPerWriter; ++k) {
        KeyHistory& history = writer.keys[static_cast<size_t>(k)];
        long long expected = history.held;
        for (long long v = prefix; v >= writer.cycleStart; --v) {
          if (v % kKeysPerWriter == k) {
            expected = v;
            break;
          }
        }
        EXPECT_EQ(got[static_cast<size_t>(k)], expected) << "key " << Key(w, k);
        history.held = got[static_cast<size_t>(k)];
      }
      writer.cycleStart = writer.next;
    }
  }

  // Every transaction writer's keys hold one number, in both databases:
  // a transaction is there whole or not at all; at least the last one
  // acknowledged, at most the last one sent.
  void ExpectTransactionsWhole(std::vector<TransactionWriter>& writers,
                               int cycle) {
    std::unique_ptr<Client> client = Connect();
    std::vector<std::vector<std::string>> reads;
    for (int w = 0; w < kTransactionWriters; ++w) {
      for (int k = 0; k < kKeysPerTransaction; ++k) {
        if (k == kKeysPerTransaction / 2) reads.push_back({"SELECT", "1"});
        reads.push_back({"GET", TransactionKey(w, k)});
      }
      reads.push_back({"SELECT", "0"});
    }
    const std::vector<std::string> replies = client->Pipeline(reads);
    ASSERT_EQ(replies.size(), reads.size());
    size_t at = 0;
    for (int w = 0; w < kTransactionWriters; ++w) {
      TransactionWriter& writer = writers[static_cast<size_t>(w)];
      std::vector<std::string> values;
      for (size_t i = 0; i < static_cast<size_t>(kKeysPerTransaction) + 2;
           ++i, ++at) {
        if (reads[at][0] == "GET") values.push_back(replies[at]);
      }
      ASSERT_NO_FATAL_FAILURE(
          ExpectWhole("transaction", w, values, cycle, &writer));
    }
  }

  // The same for the script writers' keys: a script is there whole or not
  // at all.
  void ExpectScriptsWhole(std::vector<TransactionWriter>& writers, int cycle) {
    std::unique_ptr<Client> client = Connect();
    for (int w = 0; w < kScriptWriters; ++w) {
      std::vector<std::vector<std::string>> reads;
      for (int k = 0; k < kKeysPerScript; ++k) {
        reads.push_back({"GET", ScriptKey(w, k)});
      }
      const std::vector<std::string> values = client->Pipeline(reads);
      ASSERT_EQ(values.size(), reads.size());
      ASSERT_NO_FATAL_FAILURE(ExpectWhole("script", w, values, cycle,
                                          &writers[static_cast<size_t>(w)]));
    }
  }

  // The values one writer's keys hold (GET replies) are one number: the
  // writer's what (a transaction, a script) is there whole or not at all;
  // at least the last one acknowledged, at most the last one sent.
  static void ExpectWhole(const char* what, int index,
                          const std::vector<std::string>& values, int cycle,
                          TransactionWriter* writer) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + " " + what + " writer " +
                 std::to_string(index) + " sent up to " +
                 std::to_string(writer->next - 1) + ", acknowledged " +
                 std::to_string(writer->acknowledged));
    for (const std::string& value : values) {
      ASSERT_EQ(value, values[0]) << "half a " << what;
    }
    const long long held =
        values[0] == "nil" ? -1 : std::stoll(values[0].substr(1));
    EXPECT_GE(held, writer->acknowledged);
    EXPECT_GE(held, writer->held);
    EXPECT_LT(held, writer->next);
    writer->held = held;
  }
};

// SIGKILL at a random moment under a write load of eight clients, four
// writing in transactions and two by scripts, with snapshots running all
// the time (a log of 4 KiB triggers one, whatever the store's size), again
// and again.
TEST_F(CrashSafetyTest, KillLoopLosesNoAcknowledgedWrite) {
  options_.Set("RespLogMaxSize", "4").Set("SnapshotLogPercent", "0");
  std::vector<Writer> writers(kWriters);
  std::vector<TransactionWriter> transactionWriters(kTransactionWriters);
  std::vector<TransactionWriter> scriptWriters(kScriptWriters);
  std::mt19937 random(20261231);
  int snapshots = 0;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (int cycle = 0; cycle < kKillCycles; ++cycle) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      writers[static_cast<size_t>(w)].acknowledgedThisCycle = 0;
      threads.emplace_back(WriteUntilKilled, server_->port(), w,
                           &writers[static_cast<size_t>(w)], &stop);
    }
    for (int w = 0; w < kTransactionWriters; ++w) {
      threads.emplace_back(WriteTransactionsUntilKilled, server_->port(), w,
                           &transactionWriters[static_cast<size_t>(w)], &stop);
    }
    for (int w = 0; w < kScriptWriters; ++w) {
      threads.emplace_back(WriteScriptsUntilKilled, server_->port(), w,
                           &scriptWriters[static_cast<size_t>(w)], &stop);
    }
    // A little load, then the kill in the middle of it. Until one snapshot
    // has finished under the load, the kill waits (bounded) for one: a
    // snapshot over many shards may take longer than the little load.
    std::this_thread::sleep_for(std::chrono::milliseconds(
        40 + std::uniform_int_distribution<int>(0, 40)(random)));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int finished = 0;
    for (;;) {
      const std::string logged = FileLog();
      finished = 0;
      for (size_t at = logged.find("Backup finished.\r\n");
           at != std::string::npos;
           at = logged.find("Backup finished.\r\n", at + 1)) {
        ++finished;
      }
      if (snapshots + finished > 0 ||
          std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    snapshots += finished;
    KillServer();
    stop = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(ExpectWritersHeld(writers, cycle));
    ASSERT_NO_FATAL_FAILURE(ExpectTransactionsWhole(transactionWriters, cycle));
    ASSERT_NO_FATAL_FAILURE(ExpectScriptsWhole(scriptWriters, cycle));
  }
  long long acknowledged = 0;
  for (const Writer& writer : writers) {
    for (const KeyHistory& key : writer.keys) {
      acknowledged += key.acknowledged >= 0 ? 1 : 0;
    }
  }
  // The load reached every key.
  EXPECT_EQ(acknowledged, kWriters * kKeysPerWriter);
  for (const TransactionWriter& writer : transactionWriters) {
    EXPECT_GE(writer.acknowledged, 0);
  }
  for (const TransactionWriter& writer : scriptWriters) {
    EXPECT_GE(writer.acknowledged, 0);
  }
  // Snapshots ran under the load.
  EXPECT_GT(snapshots, 0);
}

// Acknowledged a moment before the kill, still in the log's buffer before:
// all there after the restart.
TEST_F(CrashSafetyTest, KillRightAfterAcknowledgedWritesLosesNone) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<std::vector<std::string>> batch;
  for (int i = 0; i < 2000; ++i) {
    batch.push_back({"SET", Numbered("k", i), std::to_string(i)});
  }
  const std::vector<std::string> replies = Connect()->Pipeline(batch);
  ASSERT_EQ(std::count(replies.begin(), replies.end(), "+OK"), 2000);
  KillServer();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const State state = Connect()->ReadState();
  ASSERT_EQ(state.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    const auto found = state.find({0, Numbered("k", i)});
    ASSERT_NE(found, state.end()) << i;
    EXPECT_EQ(found->second.value, std::to_string(i));
  }
}

// Two servers on one backlog/: the second refuses to start, naming the
// directory, and the first keeps serving.
TEST_F(CrashSafetyTest, SecondServerOnTheBacklogRefuses) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(Connect()->Run({"SET", "first", "1"}), "+OK");
  ServerProcess second(options_);
  std::filesystem::create_directory_symlink(server_->dir() / "backlog",
                                            second.dir() / "backlog");
  ASSERT_TRUE(second.Spawn()) << second.error();
  EXPECT_EQ(second.WaitExitCode(Duration(20000)), 1);
  EXPECT_NE(
      second.Stdout().find("Error: " + (second.dir() / "backlog").string() +
                           " is in use by another Brindled server"),
      std::string::npos)
      << second.Stdout();
  EXPECT_EQ(second.Stdout().find("Brindled start at port"), std::string::npos);

  std::unique_ptr<Client> client = Connect();
  EXPECT_EQ(client->Run({"GET", "first"}), "$1");
  EXPECT_EQ(client->Run({"SET", "again", "2"}), "+OK");
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Connect()->Run({"GET", "again"}), "$2");
}

// A small file system of its own, unmounted at the end.
class SmallFileSystem {
 public:
  // 0 mounted, else the errno of the refusal.
  int Mount(const char* size) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, size) != 0) {
      return errno;
    }
    mounted_ = true;
    return 0;
  }
  int Resize(const char* size) {
    return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT, size) == 0
               ? 0
               : errno;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"brindled-tmpfs"};
  bool mounted_ = false;
};

// The backlog on a full 2 MiB file system: writes answered with the log's
// error, reads going on, the stop exiting 1 with every file kept, and a
// restart with space holding every acknowledged write.
TEST_F(CrashSafetyTest, FullFileSystemRefusesWritesAndLosesNoneAcknowledged) {
  SmallFileSystem disk;
  const int refused = disk.Mount("size=2m");
  if (refused != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: "
                 << std::strerror(refused);
  }
  // No snapshot while it fills: only the log takes the space.
  options_.Set("RespLogMaxSize", "65536");
  server_ = std::make_unique<ServerProcess>(options_);
  std::filesystem::create_directory_symlink(disk.path(),
                                            server_->dir() / "backlog");
  ASSERT_TRUE(server_->Start()) << server_->error();

  std::unique_ptr<Client> client = Connect();
  const std::string value(16 * 1024, 'v');
  int acknowledged = 0;
  std::string reply;
  for (int i = 0; i < 1000; ++i) {
    reply = client->Run({"SET", Numbered("k", i), value});
    if (reply != "+OK") break;
    ++acknowledged;
  }
  EXPECT_EQ(reply, "-ERR command log cannot be written.");
  ASSERT_GT(acknowledged, 0);
  EXPECT_LT(acknowledged, 200);
  EXPECT_EQ(client->Run({"SET", "more", "1"}),
            "-ERR command log cannot be written.");
  EXPECT_EQ(client->Run({"GET", "k0"}), Cat("$", value));
  EXPECT_EQ(client->Run({"GET", "more"}), "nil");
  ASSERT_TRUE(WaitForConsole(
      "Command log: writing respback.log failed: No space left on device "
      "(28); writes are refused until it can be written.\r\n"));
  const std::uintmax_t logSize =
      std::filesystem::file_size(disk.path() / "respback.log");
  client.reset();

  ASSERT_NO_FATAL_FAILURE(ExitServer(1));
  EXPECT_TRUE(WaitForConsole("Error: Saving at stop failed: "));
  EXPECT_GE(std::filesystem::file_size(disk.path() / "respback.log"), logSize);

  ASSERT_EQ(disk.Resize("size=64m"), 0);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  client = Connect();
  for (int i = 0; i < acknowledged; ++i) {
    ASSERT_EQ(client->Run({"GET", Numbered("k", i)}), Cat("$", value)) << i;
  }
  EXPECT_EQ(client->Run({"SET", "more", "1"}), "+OK");
  ASSERT_NO_FATAL_FAILURE(ExitServer());
}

}  // namespace
}  // namespace durability_test
