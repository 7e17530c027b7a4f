// The command log's lanes: records of one shard staged in its lane, drained
// for all lanes at one moment, in the file before the replies; a record of
// the shared path goes behind what the lanes staged before it.
#include "cmdlog/log_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmdlog/command_log.h"
#include "tests/support/temp_dir.h"

namespace brindled {
namespace {

using brindled::testing::TempDir;

// One thread stages numbered records round the lanes, 1 in lane 1, 2 in
// lane 2, ...; another takes everything now and then. Every take holds
// exactly the records after the last take's and up to some number: never
// a later record without an earlier one, as a connection's pipelined
// writes on different shards reach the file in the order they were made.
TEST(LogLanesTest, TakeAllIsOneMomentForEveryLane) {
  constexpr int kRecords = 100000;
  LogLanes lanes;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kRecords; ++i) {
      const std::string record = std::to_string(i) + ";";
      const LogPart part = {0, record.data(), record.size()};
      lanes.Append(i % LogLanes::kCount, &part, 1);
    }
    done = true;
  });
  std::vector<LaneRecords> taken(LogLanes::kCount);
  int highest = 0;
  int gaps = 0;
  bool last = false;
  while (!last) {
    last = done.load();
    if (!lanes.TakeAll(taken.data())) continue;
    std::set<int> numbers;
    for (LaneRecords& records : taken) {
      size_t from = 0;
      for (size_t at; (at = records.bytes.find(';', from)) != std::string::npos;
           from = at + 1) {
        numbers.insert(std::stoi(records.bytes.substr(from, at - from)));
      }
      records.Clear();
    }
    // The numbers after the last take, without a hole.
    if (*numbers.begin() != highest + 1 ||
        *numbers.rbegin() != highest + static_cast<int>(numbers.size())) {
      ++gaps;
    }
    highest = *numbers.rbegin();
  }
  writer.join();
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(highest, kRecords);
}

std::string Set(const std::string& key) {
  return "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key +
         "\r\n$1\r\nv\r\n";
}

std::string Select(int db) {
  return "*2\r\n$6\r\nSELECT\r\n$1\r\n" + std::to_string(db) + "\r\n";
}

// What reaches the file, for appends to lanes and to the shared path: the
// records in the order they were appended, across lanes too (so a write cut
// short by a kill still holds a prefix of every connection's records),
// SELECT records wherever the database changes, and the lanes drained
// before a shared record, which concerns their shards too.
TEST(LogLanesTest, LanesReachTheFileInOrderWithTheirDatabases) {
  struct Append {
    int lane;  // -1: the shared path
    int db;
    std::string key;
  };
  struct Case {
    const char* name;
    std::vector<Append> appends;
    std::string file;
  };
  const Case cases[] = {
      {"one lane", {{3, 0, "a"}, {3, 0, "b"}}, Select(0) + Set("a") + Set("b")},
      {"across lanes in the order of the appends",
       {{5, 0, "a"}, {2, 0, "b"}, {5, 0, "c"}},
       Select(0) + Set("a") + Set("b") + Set("c")},
      {"databases within a lane",
       {{1, 0, "a"}, {1, 2, "b"}, {1, 0, "c"}},
       Select(0) + Set("a") + Select(2) + Set("b") + Select(0) + Set("c")},
      {"databases across lanes",
       {{1, 1, "a"}, {4, 1, "b"}, {6, 0, "c"}},
       Select(1) + Set("a") + Set("b") + Select(0) + Set("c")},
      {"the shared path after the lanes",
       {{7, 0, "a"}, {-1, 0, "m"}, {2, 0, "b"}},
       Select(0) + Set("a") + Set("m") + Set("b")},
      {"a lane past the last takes the shared path",
       {{CommandLog::kLanes, 0, "a"}, {0, 0, "b"}},
       Select(0) + Set("a") + Set("b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("brindled-lanes");
    CommandLogSettings settings;
    settings.path = (dir.path() / "respback.log").string();
    settings.maxSize = 1 << 30;
    settings.flushSize = 1 << 16;
    CommandLog log(settings, nullptr, nullptr);
    ASSERT_EQ(log.ring().Allocate(1 << 16), 1);
    for (const Append& append : c.appends) {
      const std::string record = Set(append.key);
      const LogPart part = {append.db, record.data(), record.size()};
      if (append.lane < 0) {
        ASSERT_EQ(log.AppendParts(&part, 1), 1);
      } else {
        ASSERT_EQ(log.AppendInLane(append.lane, &part, 1), 1);
      }
    }
    ASSERT_EQ(log.WriteThrough(), 1);
    EXPECT_EQ(brindled::testing::ReadFile(settings.path), c.file);
    // The console's backlog shows the same records.
    EXPECT_EQ(log.BacklogText(), c.file);
  }
}

}  // namespace
}  // namespace brindled
