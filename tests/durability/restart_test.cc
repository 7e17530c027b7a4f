// Restarts of the real server: what the clients were told comes back after
// an orderly stop, after SIGKILL once the log was written, across
// size-triggered and console snapshots; AutoLoadDB 0; the console's backup
// and backlog; a torn log met at start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/durability/restart_fixture.h"

namespace durability_test {
namespace {

using brindled::testing::ReadFile;
using brindled::testing::WriteFile;
using Commands = std::vector<std::vector<std::string>>;

// Uses the system clock because PXAT, PEXPIREAT and EXPIREAT take points in wall-clock time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every write command, from three connections in different databases, one
// of them in two.
void WriteEveryCommand(
    const std::function<std::unique_ptr<Client>()>& connect) {
  std::unique_ptr<Client> a = connect();
  std::unique_ptr<Client> b = connect();
  std::unique_ptr<Client> c = connect();
  // One hour ahead, so these keys outlive the test's restarts.
  const std::string later = std::to_string(NowMs() + 3600000);
  // Written and then flushed away.
  EXPECT_EQ(a->Run({"SET", "flushed", "x"}), "+OK");
  // Comes first so that a replay shows both sides of it: "flushed" must stay away and everything
  // written later must stay.
  EXPECT_EQ(a->Run({"FLUSHALL"}), "+OK");
  const std::vector<std::string> replies = a->Pipeline({
      {"SET", "plain", "a0"},
      {"SET", "ex", "a1", "EX", "1000"},
      {"SET", "px", "a2", "PX", "900000"},
      {"SET", "pxat", "a3", "PXAT", later},
      {"SET", "short", "gone", "PX", "1"},
      {"SETNX", "nx", "a4"},
      {"SET", "persisted", "a5", "EX", "100"},
      {"PERSIST", "persisted"},
      {"SET", "deleted", "a6"},
      {"DEL", "deleted"},
  });
  // Only errors are ruled out here, since the commands answer differently. A reply has at least
  // one character, so reply[0] exists.
  for (const std::string& reply : replies) EXPECT_NE(reply[0], '-') << reply;
  EXPECT_EQ(b->Run({"SELECT", "7"}), "+OK");
  EXPECT_EQ(c->Run({"SELECT", "9"}), "+OK");
  // Interleaved: each record must land in its client's database.
  for (int i = 0; i < 20; ++i) {
    // Both clients use the same key names with different values, so a record replayed into the
    // wrong database shows up: k3 must be "b3" in 7 and "c3" in 9.
    EXPECT_EQ(b->Run({"SET", Cat("k", std::to_string(i)),
                      Cat("b", std::to_string(i))}),
              "+OK");
    EXPECT_EQ(c->Run({"SET", Cat("k", std::to_string(i)),
                      Cat("c", std::to_string(i))}),
              "+OK");
  }
  // Replay must not start the 5000 seconds afresh: the key would then have more time left than
  // ReadState saw before the stop, which ExpectSameState rejects.
  EXPECT_EQ(b->Run({"EXPIRE", "k1", "5000"}), ":1");
  EXPECT_EQ(b->Run({"PEXPIRE", "k2", "5000000"}), ":1");
  // EXPIREAT counts in seconds, hence the division; PEXPIREAT below takes milliseconds.
  EXPECT_EQ(b->Run({"EXPIREAT", "k3", std::to_string(NowMs() / 1000 + 7200)}),
            ":1");
  EXPECT_EQ(b->Run({"PEXPIREAT", "k4", later}), ":1");
  EXPECT_EQ(b->Run({"LOCK", "lock", "owner-b", "EX", "600"}), "+OK");
  EXPECT_EQ(b->Run({"LOCK", "held", "owner-b"}), "+OK");
  EXPECT_EQ(b->Run({"LOCK", "released", "owner-b", "PX", "60000"}), "+OK");
  // The release has to survive as well: after the restart another owner must be able to take this
  // lock.
  EXPECT_EQ(b->Run({"UNLOCK", "released", "owner-b"}), ":1");
  EXPECT_EQ(b->Run({"RENEWEX", "lock", "900", "owner-b"}), ":1");
  // The same key from two connections: the last change wins after replay.
  EXPECT_EQ(c->Run({"SELECT", "7"}), "+OK");
  EXPECT_EQ(c->Run({"SET", "k5", "from-c"}), "+OK");
  EXPECT_EQ(b->Run({"SET", "k6", "from-b"}), "+OK");
  // Database 7 ends with k6 as "from-c". Replaying the two connections' records in another order
  // would leave "from-b".
  EXPECT_EQ(c->Run({"SET", "k6", "from-c"}), "+OK");
  EXPECT_EQ(c->Run({"SELECT", "9"}), "+OK");
  // Run in database 9 only: c's twenty keys go, b's keys of the same names in 7 stay, and
  // "after-flush" is all that 9 holds.
  EXPECT_EQ(c->Run({"FLUSHDB"}), "+OK");
  EXPECT_EQ(c->Run({"SET", "after-flush", "c"}), "+OK");
}

// The cases that restore a whole store, on one shard and on sixteen.
class ShardedRestartTest : public RestartTest,
                           public ::testing::WithParamInterface<int> {
 protected:
  ShardedRestartTest() { options_.Set("Shards", std::to_string(GetParam())); }
};

TEST_P(ShardedRestartTest, OrderlyStopKeepsEveryDatabase) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  WriteEveryCommand([this] { return Connect(); });
  // The temporary client lives until the end of this statement, so its connection is closed before
  // the server is stopped.
  const State before = Connect()->ReadState();
  // ExpectSameState only shows that nothing changed; these two checks show that the state was
  // right to begin with. "short" had 1 ms to live, and k0 of database 9 was flushed.
  EXPECT_EQ(before.count({0, "short"}), 0u);
  EXPECT_EQ(before.count({9, "k0"}), 0u);
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(before, Connect()->ReadState());
  // Restored locks are still held by their owner alone.
  std::unique_ptr<Client> client = Connect();
  EXPECT_EQ(client->Run({"SELECT", "7"}), "+OK");
  EXPECT_EQ(client->Run({"LOCK", "lock", "someone-else"}), "nil");
  // Succeeds because of the UNLOCK before the stop. It also changes the store, so the state for
  // the next restart is read after it.
  EXPECT_EQ(client->Run({"LOCK", "released", "someone-else"}), "+OK");
  const State after = client->ReadState();
  client.reset();
  // backup.db holds no shard numbers: a start on another count has it all.
  options_.Set("Shards", GetParam() == 1 ? "16" : "1");
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(after, Connect()->ReadState());
}

// Puts changes on both sides of a snapshot: "before" is in it and deleted afterwards, "after" is
// written only later. A restart that lost the later part would bring "before" back and miss
// "after".
TEST_P(ShardedRestartTest, SnapshotsBetweenWritesLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Client> client = Connect();
  EXPECT_EQ(client->Run({"SET", "before", "1"}), "+OK");
  ASSERT_TRUE(server_->Console("backup"));
  // The writes below must come after the snapshot is finished, not while it is being made.
  ASSERT_TRUE(WaitForConsole("Backup ok, elapse "));
  EXPECT_EQ(client->Run({"SELECT", "3"}), "+OK");
  EXPECT_EQ(client->Run({"SET", "after", "2"}), "+OK");
  EXPECT_EQ(client->Run({"SELECT", "0"}), "+OK");
  EXPECT_EQ(client->Run({"DEL", "before"}), ":1");
  const State before = client->ReadState();
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(before, Connect()->ReadState());
}

// A restored server never grants a token it granted before, whether its
// grants come back from the log, from a snapshot, or from both, and a held
// lock keeps its token; a start on another shard count too.
TEST_P(ShardedRestartTest, LockTokensOnlyGrowAcrossRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The token of a held lock, read through a script (LOCKINFO's second
  // element).
  const std::vector<std::string> tokenOf = {
      "EVAL", "return redis.call('LOCKINFO', KEYS[1])[2]", "1"};
  const auto token = [&](Client& client, const std::string& key) {
    std::vector<std::string> words = tokenOf;
    words.push_back(key);
    return client.Run(words);
  };
  const auto grant = [](Client& client, const std::string& key) {
    const std::string reply = client.Run({"LOCK", key, "o", "FENCE"});
    EXPECT_EQ(reply[0], ':') << reply;
    return reply[0] == ':' ? std::stoll(reply.substr(1)) : 0;
  };
  int64_t last = 0;
  std::unique_ptr<Client> client = Connect();
  const int64_t held = grant(*client, "held");
  EXPECT_GT(held, 0);
  for (int i = 0; i < 5; ++i) {
    const int64_t next = grant(*client, "released");
    EXPECT_GT(next, std::max(held, last));
    last = next;
    EXPECT_EQ(client->Run({"UNLOCK", "released", "o"}), ":1");
  }
  const std::string heldToken = token(*client, "held");
  EXPECT_EQ(heldToken, std::string(":") + std::to_string(held));
  client.reset();

  // From the log alone, then from a snapshot with no log after it, then
  // from a snapshot and the log behind it; last on another shard count.
  for (int round = 0; round < 4; ++round) {
    if (round == 1 || round == 2) {
      ASSERT_TRUE(server_->Console("backup"));
      ASSERT_TRUE(WaitForConsole("Backup ok, elapse "));
    }
    if (round == 2) {
      client = Connect();
      last = grant(*client, "after-snapshot");
      EXPECT_EQ(client->Run({"UNLOCK", "after-snapshot", "o"}), ":1");
      client.reset();
    }
    if (round == 3) options_.Set("Shards", GetParam() == 1 ? "16" : "1");
    ASSERT_NO_FATAL_FAILURE(KillServer());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    client = Connect();
    // What the replay granted again is not counted as granted since start.
    EXPECT_NE(client->Run({"INFO", "locks"}).find("lock_grants:0\r\n"),
              std::string::npos)
        << "round " << round;
    EXPECT_EQ(token(*client, "held"), heldToken) << "round " << round;
    const int64_t next = grant(*client, "released");
    EXPECT_GT(next, last) << "round " << round;
    last = next;
    EXPECT_EQ(client->Run({"UNLOCK", "released", "o"}), ":1");
    client.reset();
  }
}

// SIGKILL loses at most the records not yet written: once the sweeper has
// flushed the log (or a console backup has), everything is back.
TEST_F(RestartTest, KillAfterTheLogWasWrittenLosesNothing) {
  // Turns on the sweeper, which the fixture leaves off by default.
  options_.Set("IntervalDelExpire", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  WriteEveryCommand([this] { return Connect(); });
  const State before = Connect()->ReadState();
  // This line in the output tells that the sweeper is at work. If it has not been printed, the
  // console backup is used to get the data into files instead.
  if (server_->Stdout().find("Try deleting") != std::string::npos) {
    // Two sweeps, each of which writes the log's buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  } else {
    ASSERT_TRUE(server_->Console("backup"));
    ASSERT_TRUE(WaitForConsole("Backup ok, elapse "));
  }
  // Nothing is saved on SIGKILL, so what the next start finds comes from the files written so far.
  ASSERT_NO_FATAL_FAILURE(KillServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(before, Connect()->ReadState());
}

TEST_P(ShardedRestartTest, SizeTriggeredSnapshotsUnderLoadLoseNothing) {
  options_.Set("RespLogMaxSize", "1")
      .Set("LogFlushSize", "1")
      .Set("SnapshotLogPercent", "0");
  ASSERT_NO_FATAL_FAILURE(StartServer());
#ifdef BRINDLED_DURABILITY_SANITIZED
  constexpr int kRounds = 10;
#else
  constexpr int kRounds = 40;
#endif
  constexpr int kWriters = 4;
  std::vector<std::thread> writers;
  std::vector<std::unique_ptr<Client>> clients;
  for (int w = 0; w < kWriters; ++w) clients.push_back(Connect());
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Client& client = *clients[static_cast<size_t>(w)];
      for (int round = 0; round < kRounds; ++round) {
        Commands batch;
        // Two writers share each database, and the keys.
        batch.push_back({"SELECT", std::to_string(w % 2)});
        for (int i = 0; i < 100; ++i) {
          batch.push_back(
              {"SET", Cat("key", std::to_string(i)),
               std::to_string(w) + Cat(":", std::to_string(round))});
        }
        for (const std::string& reply : client.Pipeline(batch)) {
          ASSERT_EQ(reply, "+OK");
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(server_->Console("backup"));
  ASSERT_TRUE(WaitForConsole("Backup ok, elapse "));
  const std::string fileLog = FileLog();
  EXPECT_NE(fileLog.find("Backup finished.\r\n"), std::string::npos);
  EXPECT_EQ(fileLog.find("Backup failed.\r\n"), std::string::npos);
  const State before = Connect()->ReadState();
  EXPECT_EQ(before.size(), 200u);
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(before, Connect()->ReadState());
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardedRestartTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Shards";
                         });

TEST_F(RestartTest, AutoLoadDbZeroStartsEmpty) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Connect()->Run({"SET", "old", "1"}), "+OK");
  // Leaves "old" in the backlog directory, so the next start is empty by its option and not for
  // lack of files.
  ASSERT_NO_FATAL_FAILURE(ExitServer());

  options_.Set("AutoLoadDB", "0");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Client> client = Connect();
  EXPECT_TRUE(client->ReadState().empty());
  EXPECT_EQ(client->Run({"SET", "new", "2"}), "+OK");
  client.reset();
  ASSERT_NO_FATAL_FAILURE(ExitServer());

  // The first snapshot of that run replaced the old one.
  options_.Set("AutoLoadDB", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The number of keys is compared too, so "old" coming back would fail here.
  ExpectSameState({{{0, "new"}, {"2", -1}}}, Connect()->ReadState());
}

TEST_F(RestartTest, ConsoleBackupAndBacklog) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Marks the end of the output so far; each wait below then accepts only text printed after its
  // command.
  size_t from = server_->StdoutSize();
  ASSERT_TRUE(server_->Console("backlog"));
  EXPECT_TRUE(server_->WaitForStdout("Not data need backup.\r\n", from));
  std::unique_ptr<Client> client = Connect();
  EXPECT_EQ(client->Run({"SELECT", "12"}), "+OK");
  // The percent sign shows that the console prints the log's bytes as they are: used as a format
  // string, "%d" would turn into something else.
  EXPECT_EQ(client->Run({"SET", "k", "50%d"}), "+OK");
  from = server_->StdoutSize();
  ASSERT_TRUE(server_->Console("backlog"));
  // The SELECT record comes first because the write was made in database 12; $4 is the length of
  // "50%d".
  EXPECT_TRUE(server_->WaitForStdout(
      "*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\n"
      "50%d\r\n",
      from));
  // The blanks around the word must not keep the console from knowing the command.
  ASSERT_TRUE(server_->Console("  backup  "));
  ASSERT_TRUE(WaitForConsole("Backup ok, elapse "));
  EXPECT_TRUE(std::filesystem::exists(Backlog("backup.db")));
  // The finished snapshot holds the logged write, so the log is gone and "backlog" has nothing to
  // show again.
  EXPECT_FALSE(std::filesystem::exists(Backlog("respback.log")));
  from = server_->StdoutSize();
  ASSERT_TRUE(server_->Console("backlog"));
  EXPECT_TRUE(server_->WaitForStdout("Not data need backup.\r\n", from));
  // Neither prints the prompt.
  EXPECT_EQ(server_->Stdout().find(">>"), std::string::npos);
}

TEST_F(RestartTest, BackupThatCannotBeWrittenKeepsTheData) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A directory at this path keeps the finished copy from being put in place, so each snapshot of
  // this run fails.
  std::filesystem::create_directory(Backlog("backup.db"));
  EXPECT_EQ(Connect()->Run({"SET", "k", "v"}), "+OK");
  ASSERT_TRUE(server_->Console("backup"));
  ASSERT_TRUE(WaitForConsole("Backup failed.\r\n"));
  // A failed backup must not stop the server from taking writes; this one also has to survive the
  // restart.
  EXPECT_EQ(Connect()->Run({"SET", "j", "w"}), "+OK");
  const State before = Connect()->ReadState();
  // The snapshot at shutdown fails as well: the stop says so and exits 1.
  ASSERT_NO_FATAL_FAILURE(ExitServer(1));
  EXPECT_NE(server_->Stdout().find("Error: Saving at stop failed: the command "
                                   "log or the snapshot could not be "
                                   "written; the files in "),
            std::string::npos);
  // The directory moves along with the backlog, so there is still no snapshot to read: both keys
  // have to come from the logs.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(before, Connect()->ReadState());
}

TEST_F(RestartTest, TornLogIsCutBackAtStart) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The first run only provides a backlog directory; killing it avoids the work of an orderly stop
  // before the log is put there.
  ASSERT_NO_FATAL_FAILURE(KillServer());
  const std::string whole =
      "*2\r\n$6\r\nSELECT\r\n$1\r\n4\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$"
      "1\r\nv\r\n";
  // The last bulk announces 9 bytes and only the 4 of "half" follow. The whole piece is 28 bytes
  // long, which is the count the message must give.
  const std::string torn = "*3\r\n$3\r\nSET\r\n$1\r\nj\r\n$9\r\nhalf";
  ASSERT_TRUE(WriteFile(Backlog("respback.log"), whole + torn));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_NE(
      server_->Stdout().find(Cat("Command log: ", std::to_string(torn.size())) +
                             " bytes after the last whole record moved "
                             "to "),
      std::string::npos);
  // Read before the first write, while the file should hold the whole records and nothing more.
  EXPECT_EQ(ReadFile(Backlog("respback.log")), whole);
  std::unique_ptr<Client> client = Connect();
  EXPECT_EQ(client->Run({"SELECT", "4"}), "+OK");
  EXPECT_EQ(client->Run({"SET", "after", "1"}), "+OK");
  const State before = client->ReadState();
  // k comes from the whole records, "after" was added behind them, and j from the torn record must
  // be absent.
  ExpectSameState({{{4, "after"}, {"1", -1}}, {{4, "k"}, {"v", -1}}}, before);
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The second start shows that the record written after the cut can be restored as well.
  ExpectSameState(before, Connect()->ReadState());
}

}  // namespace
}  // namespace durability_test
