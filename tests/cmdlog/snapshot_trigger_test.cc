// When the command log's size asks for a snapshot: past RespLogMaxSize,
// and once the log also reached SnapshotLogPercent of the last snapshot's
// size, so that a store much larger than the log is not copied again for
// every RespLogMaxSize of writes; 0 keeps RespLogMaxSize alone.
#include <gtest/gtest.h>

#include <string>

#include "cmdlog/command_log.h"
#include "tests/support/temp_dir.h"

namespace brindled {
namespace {

using brindled::testing::TempDir;

// Appends 100-byte records until the trigger ran or limit bytes went in;
// the bytes appended when it first ran (0: never).
uint64_t BytesUntilTriggered(uint32_t percent, uint64_t snapshotSize,
                             uint64_t limit) {
  TempDir dir("brindled-trigger");
  int triggered = 0;
  CommandLogSettings settings;
  settings.path = (dir.path() / "respback.log").string();
  settings.maxSize = 1000;
  settings.snapshotLogPercent = percent;
  CommandLog log(settings, nullptr, [&triggered] { ++triggered; });
  EXPECT_EQ(log.ring().Allocate(1 << 16), 1);
  log.NoteSnapshotSize(snapshotSize);
  const std::string record =
      "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$73\r\n" + std::string(73, 'v') + "\r\n";
  EXPECT_EQ(record.size(), 100u);
  for (uint64_t appended = 0; appended < limit;) {
    EXPECT_EQ(log.Append(0, record.data(), record.size()), 1);
    appended = log.sizeSinceSnapshot();
    if (triggered > 0) return appended;
  }
  return 0;
}

TEST(SnapshotTriggerTest, WaitsForItsShareOfTheLastSnapshot) {
  struct Case {
    uint32_t percent;
    uint64_t snapshotSize;
    uint64_t from, to;  // the log's size at the first trigger
  };
  const Case cases[] = {
      // Before any snapshot, and with the share off: RespLogMaxSize alone.
      {100, 0, 1001, 1200},
      {0, 1000000, 1001, 1200},
      // A snapshot smaller than RespLogMaxSize: RespLogMaxSize still holds.
      {100, 500, 1001, 1200},
      // The log must reach the share of the snapshot's size.
      {100, 50000, 50000, 50200},
      {50, 50000, 25000, 25200},
      {200, 10000, 20000, 20200},
  };
  for (const Case& c : cases) {
    const uint64_t at = BytesUntilTriggered(c.percent, c.snapshotSize, 200000);
    EXPECT_GE(at, c.from) << c.percent << "% of " << c.snapshotSize;
    EXPECT_LE(at, c.to) << c.percent << "% of " << c.snapshotSize;
  }
}

}  // namespace
}  // namespace brindled
