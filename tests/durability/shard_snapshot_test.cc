// Snapshots and restores over the store's shards, for one shard and for
// sixteen: a writer's increasing sequence of keys is held as a prefix by
// every snapshot (console and size-triggered, read straight from backup.db)
// and by a restart after SIGKILL; a backup.db in the schema earlier releases
// wrote restores whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/durability/restart_fixture.h"
#include "tests/support/temp_dir.h"

namespace durability_test {
namespace {

using brindled::NowMs;
using brindled::testing::ServerProcess;
using brindled::testing::TempDir;

#ifdef BRINDLED_DURABILITY_SANITIZED
constexpr long long kMaxKeys = 20000;
constexpr int kOldRows = 1000;
#else
constexpr long long kMaxKeys = 100000;
constexpr int kOldRows = 3000;
#endif
// The writer's keys per pipelined batch. Within a batch the store may apply
// the writes in any order (they are on different shards); a batch is sent
// only once every reply of the one before it came back.
constexpr long long kBatch = 32;
constexpr long long kWritesBeforeSnapshots = 2000;
constexpr int kConsoleBackups = 3;

std::string SequenceKey(long long i) { return Cat("k:", std::to_string(i)); }

// Writes k:<i> = i for i = 0, 1, 2, ... in pipelined batches until told to
// stop, the server is gone or kMaxKeys are written. Threading: Run on a
// thread of its own; the counters are read from any thread.
class SequenceWriter {
 public:
  void Run(uint16_t port) {
    Client client;
    if (!client.Connect(port)) {
      failure_ = "cannot connect";
      return;
    }
    while (!stop_.load()) {
      const long long first = acknowledged_.load();
      if (first >= kMaxKeys) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::vector<std::vector<std::string>> batch;
      for (long long i = first; i < first + kBatch; ++i) {
        batch.push_back({"SET", SequenceKey(i), std::to_string(i)});
      }
      sent_.store(first + kBatch);
      for (const std::string& reply : client.Pipeline(batch)) {
        if (reply != "+OK") {
          // After the kill the connection simply ends.
          if (reply != "<no reply>") failure_ = reply;
          return;
        }
      }
      acknowledged_.store(first + kBatch);
    }
  }

  void Stop() { stop_.store(true); }
  // Keys below it were acknowledged, keys from it on were never sent.
  long long acknowledged() const { return acknowledged_.load(); }
  long long sent() const { return sent_.load(); }
  // A reply other than +OK while the server ran; read after Run ended.
  const std::string& failure() const { return failure_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> acknowledged_{0};
  std::atomic<long long> sent_{0};
  std::string failure_;
};

// Expects the keys to be a prefix of the writer's sequence: every key of a
// batch before the last one present is there, each with its own value;
// none was never sent; all below `atLeast` are there.
void ExpectPrefix(const std::map<long long, std::string>& keys,
                  long long atLeast, long long sent, const std::string& what) {
  SCOPED_TRACE(what);
  long long last = -1;
  for (const auto& [i, value] : keys) {
    EXPECT_EQ(value, std::to_string(i)) << SequenceKey(i);
    last = std::max(last, i);
  }
  EXPECT_LT(last, sent) << "a key that was never sent";
  const long long whole = std::max((last / kBatch) * kBatch, atLeast);
  long long missing = 0;
  for (long long i = 0; i < whole; ++i) {
    if (keys.count(i) == 0 && ++missing <= 5) {
      ADD_FAILURE() << SequenceKey(i) << " is missing, " << SequenceKey(last)
                    << " is there";
    }
  }
  EXPECT_EQ(missing, 0);
}

// The sequence keys of database 0 in a server's state.
std::map<long long, std::string> SequenceOf(const State& state) {
  std::map<long long, std::string> keys;
  for (const auto& [name, key] : state) {
    if (name.first == 0 && name.second.rfind("k:", 0) == 0) {
      keys[std::stoll(name.second.substr(2))] = key.value;
    }
  }
  return keys;
}

// Runs one statement without results; fails the test when it fails.
void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
}

// The sequence keys a snapshot file holds, read with SQLite from a copy
// (the server may rename a newer snapshot over the file meanwhile).
std::map<long long, std::string> ReadSnapshotSequence(
    const std::filesystem::path& path) {
  std::map<long long, std::string> keys;
  TempDir copy("brindled-snapshot-copy");
  const std::filesystem::path file = copy.path() / "backup.db";
  std::error_code error;
  std::filesystem::copy_file(path, file, error);
  EXPECT_FALSE(error) << path << ": " << error.message();
  if (error) return keys;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT rkey, rvalue, expire_time FROM kvcache "
                               "WHERE dbno = 0",
                               -1, &select, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
    const std::string key(
        reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
        static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    const char* value =
        static_cast<const char*>(sqlite3_column_blob(select, 1));
    EXPECT_EQ(sqlite3_column_int64(select, 2), 0) << key;
    if (key.rfind("k:", 0) != 0) continue;
    keys[std::stoll(key.substr(2))] =
        value == nullptr
            ? std::string()
            : std::string(value,
                          static_cast<size_t>(sqlite3_column_bytes(select, 1)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return keys;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

class ShardSnapshotTest : public RestartTest,
                          public ::testing::WithParamInterface<int> {
 protected:
  ShardSnapshotTest() { options_.Set("Shards", std::to_string(GetParam())); }

  // Waits (bounded) until the writer has acknowledged count more keys.
  bool WaitForWrites(const SequenceWriter& writer, long long count) {
    const long long target = std::min(writer.acknowledged() + count, kMaxKeys);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer.acknowledged() < target) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_P(ShardSnapshotTest, SnapshotsAndAKilledRestartHoldAPrefixOfTheWrites) {
  // A log of 8 KiB triggers a snapshot: they follow one another under the
  // writer's load.
  options_.Set("RespLogMaxSize", "8").Set("SnapshotLogPercent", "0");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SequenceWriter writer;
  std::thread writing([&] { writer.Run(server_->port()); });
  ASSERT_TRUE(WaitForWrites(writer, kWritesBeforeSnapshots));

  for (int backup = 1; backup <= kConsoleBackups; ++backup) {
    const long long before = writer.acknowledged();
    ASSERT_TRUE(server_->Console("backup"));
    ASSERT_TRUE(WaitForConsole("Backup ok, elapse ", backup));
    // The file first, then what was sent: a snapshot the log's size started
    // meanwhile may have replaced the console's with newer writes.
    const std::map<long long, std::string> keys =
        ReadSnapshotSequence(Backlog("backup.db"));
    ExpectPrefix(keys, before, writer.sent(),
                 "console backup " + std::to_string(backup));
    ASSERT_TRUE(WaitForWrites(writer, 500));
  }
  // Snapshots the log's size started, beyond the console's.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountOf(FileLog(), "Backup finished.\r\n") <= kConsoleBackups &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(CountOf(FileLog(), "Backup finished.\r\n"), kConsoleBackups);
  const std::map<long long, std::string> keys =
      ReadSnapshotSequence(Backlog("backup.db"));
  ExpectPrefix(keys, 0, writer.sent(), "snapshot the log's size started");

  // Killed in the middle of the writes.
  KillServer();
  writer.Stop();
  writing.join();
  EXPECT_EQ(writer.failure(), "");
  const long long acknowledged = writer.acknowledged();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectPrefix(SequenceOf(Connect()->ReadState()), acknowledged, writer.sent(),
               "after the restart");
  std::printf("[ SNAPSHOT ] %lld keys acknowledged\n", acknowledged);
  ASSERT_NO_FATAL_FAILURE(ExitServer());
}

// One row of a backup.db as an earlier release wrote it.
struct OldRow {
  int db = 0;
  std::string key;
  std::string value;
  int64_t expireAt = 0;
};

// A backup.db of the schema earlier releases wrote: table, key and index as
// they made them, rows bound as they bound them.
void WriteOldSnapshot(const std::filesystem::path& path,
                      const std::vector<OldRow>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Exec(db,
       "CREATE TABLE kvcache (  dbno INTEGER,   rkey TEXT,   rvalue BLOB,   "
       "expire_time INTEGER DEFAULT 0,  PRIMARY KEY(dbno, rkey));");
  Exec(db, "CREATE INDEX idx_kv_expire ON kvcache(expire_time);");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO kvcache(dbno, rkey, rvalue, "
                               "expire_time) VALUES (?, ?, ?, ?)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  for (const OldRow& row : rows) {
    sqlite3_bind_int(insert, 1, row.db);
    sqlite3_bind_text(insert, 2, row.key.data(),
                      static_cast<int>(row.key.size()), SQLITE_STATIC);
    // A non-null pointer: an empty value is an empty blob, not NULL.
    sqlite3_bind_blob(insert, 3, row.value.data(),
                      static_cast<int>(row.value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, row.expireAt);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

// Rows over several databases: keys of text and of raw bytes, binary values
// (empty to 4 KiB), without expiry, expiring later, and expired.
std::vector<OldRow> OldRows(int64_t now) {
  std::mt19937_64 random(12);
  auto below = [&random](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  };
  const int databases[] = {0, 1, 2, 5, 9, 15};
  std::set<std::pair<int, std::string>> used;
  std::vector<OldRow> rows;
  while (static_cast<int>(rows.size()) < kOldRows) {
    OldRow row;
    row.db = databases[below(6)];
    const bool rawKey = below(5) == 0;
    const int keyLength = 1 + below(60);
    for (int i = 0; i < keyLength; ++i) {
      row.key += rawKey ? static_cast<char>(1 + below(255))
                        : static_cast<char>('!' + below(94));
    }
    if (!used.insert({row.db, row.key}).second) continue;
    const int valueLength = below(50) == 0 ? 4096 : below(300);
    for (int i = 0; i < valueLength; ++i) {
      row.value += static_cast<char>(below(256));
    }
    switch (below(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        break;
      case 4:
      case 5:
      case 6:
        row.expireAt = now + 3600000 + below(86400000);
        break;
      case 7:
        row.expireAt = 1;
        break;
      default:
        row.expireAt = now - 1 - below(86400000);
        break;
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_P(ShardSnapshotTest, BackupOfTheEarlierSchemaRestores) {
  const int64_t written = NowMs();
  const std::vector<OldRow> rows = OldRows(written);
  server_ = std::make_unique<ServerProcess>(options_);
  const std::filesystem::path backlog = server_->dir() / "backlog";
  ASSERT_TRUE(std::filesystem::create_directory(backlog));
  ASSERT_NO_FATAL_FAILURE(WriteOldSnapshot(backlog / "backup.db", rows));
  ASSERT_TRUE(server_->Start()) << server_->error();

  std::unique_ptr<Client> client = Connect();
  const int64_t readFrom = NowMs();
  const State state = client->ReadState();
  const int64_t readTo = NowMs();
  size_t live = 0;
  std::map<int, std::vector<const OldRow*>> expired;
  for (const OldRow& row : rows) {
    const auto found = state.find({row.db, row.key});
    if (row.expireAt != 0 && row.expireAt < written) {
      EXPECT_EQ(found, state.end()) << "expired key listed in " << row.db;
      expired[row.db].push_back(&row);
      continue;
    }
    ++live;
    ASSERT_NE(found, state.end()) << "db " << row.db << " key " << row.key;
    EXPECT_EQ(found->second.value, row.value) << row.key;
    if (row.expireAt == 0) {
      EXPECT_EQ(found->second.pttl, -1) << row.key;
    } else {
      EXPECT_GE(found->second.pttl, row.expireAt - readTo) << row.key;
      EXPECT_LE(found->second.pttl, row.expireAt - readFrom) << row.key;
    }
  }
  EXPECT_EQ(state.size(), live);

  // Every expired row is absent to each read.
  for (const auto& [db, gone] : expired) {
    std::vector<std::vector<std::string>> reads = {
        {"SELECT", std::to_string(db)}};
    for (const OldRow* row : gone) {
      reads.push_back({"GET", row->key});
      reads.push_back({"EXISTS", row->key});
      reads.push_back({"TTL", row->key});
    }
    const std::vector<std::string> replies = client->Pipeline(reads);
    ASSERT_EQ(replies.size(), reads.size());
    EXPECT_EQ(replies[0], "+OK");
    for (size_t i = 1; i + 2 < replies.size(); i += 3) {
      EXPECT_EQ(replies[i], "nil") << reads[i][1];
      EXPECT_EQ(replies[i + 1], ":0") << reads[i][1];
      EXPECT_EQ(replies[i + 2], ":-2") << reads[i][1];
    }
  }

  // The snapshot the server writes at its stop restores the same.
  client.reset();
  ASSERT_NO_FATAL_FAILURE(ExitServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectSameState(state, Connect()->ReadState());
  ASSERT_NO_FATAL_FAILURE(ExitServer());
}

INSTANTIATE_TEST_SUITE_P(Shards, ShardSnapshotTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Shards" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace durability_test
