// The SCAN cursor registry: numbers below 2^53, places kept, and the order
// in which a full registry gives entries up.
#include "commands/scan_cursors.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using brindled::ScanCursors;
using brindled::ScanPlace;

TEST(ScanCursorsTest, CursorsAreDistinctAndBelow2To53) {
  // The bound equals the number of saves, so no entry is given up and the final size must be
  // exactly 1000.
  ScanCursors cursors(1000);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t cursor = cursors.Save({1, i, "k"});
    EXPECT_GT(cursor, 0u);
    EXPECT_LT(cursor, ScanCursors::kCursorLimit);
    EXPECT_TRUE(seen.insert(cursor).second);
  }
  EXPECT_EQ(cursors.size(), 1000u);
}

TEST(ScanCursorsTest, FindGivesThePlaceAgainAndAgain) {
  ScanCursors cursors;
  const uint64_t cursor = cursors.Save({3, 7, std::string("a\0b", 3)});
  // The second pass shows that a lookup leaves the entry in place.
  for (int i = 0; i < 2; ++i) {
    ScanPlace place;
    ASSERT_EQ(cursors.Find(cursor, &place), 1);
    EXPECT_EQ(place.db, 3);
    EXPECT_EQ(place.shard, 7);
    EXPECT_EQ(place.lastKey, std::string("a\0b", 3));
  }
  ScanPlace place;
  EXPECT_EQ(cursors.Find(0, &place), 0);
  // Flipping the lowest bit gives a number that differs from the one cursor saved here.
  EXPECT_EQ(cursors.Find(cursor ^ 1, &place), 0);
}

// Answered entries go first, oldest first; then those still waiting, the
// oldest first.
TEST(ScanCursorsTest, FullRegistryGivesUpAnsweredEntriesFirst) {
  ScanCursors cursors(3);
  const uint64_t a = cursors.Save({0, 0, "a"});
  const uint64_t b = cursors.Save({0, 0, "b"});
  const uint64_t c = cursors.Save({0, 0, "c"});
  ScanPlace place;
  // This lookup marks b as answered, so b goes before a, though a is older.
  ASSERT_EQ(cursors.Find(b, &place), 1);
  const uint64_t d = cursors.Save({0, 0, "d"});
  EXPECT_EQ(cursors.Find(b, &place), 0);
  EXPECT_EQ(cursors.size(), 3u);
  // With b gone, a, c and d are all still waiting, so the oldest, a, makes room. Looking up c or d
  // before this save would mark it answered and change which entry goes.
  const uint64_t e = cursors.Save({0, 0, "e"});
  EXPECT_EQ(cursors.Find(a, &place), 0);
  EXPECT_EQ(cursors.Find(c, &place), 1);
  EXPECT_EQ(cursors.Find(d, &place), 1);
  EXPECT_EQ(cursors.Find(e, &place), 1);
  EXPECT_EQ(place.lastKey, "e");
}

TEST(ScanCursorsTest, SafeFromManyThreads) {
  ScanCursors cursors(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cursors, t] {
      for (int i = 0; i < 2000; ++i) {
        const uint64_t cursor = cursors.Save({t, i, "key"});
        ScanPlace place;
        // Other threads may push this entry out between Save and Find, since 16000 saves share 64
        // places. A miss is therefore allowed, but a hit must give back this thread's own i.
        if (cursors.Find(cursor, &place) == 1) {
          EXPECT_EQ(place.shard, i);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cursors.size(), 64u);
}

}  // namespace
