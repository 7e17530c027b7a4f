// The register of watched keys: a touch sets the flag of every connection
// watching that key of that database and no other; a flush touches the
// keys of its database that were present when watched; a removed watch is
// touched no more; writers and watchers on many threads at once.
#include "commands/watched_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using brindled::WatchedKeys;

struct TouchCase {
  const char* name;
  void (*touch)(WatchedKeys& keys);
  // Which of the watches below were touched: k in 0 (present), k in 1
  // (present), j in 0 (absent when watched).
  bool touched[3];
};

const TouchCase kTouchCases[] = {
    {"KeyOfItsDatabase",
     [](WatchedKeys& w) { w.Touch(0, "k"); },
     {true, false, false}},
    {"SameKeyOtherDatabase",
     [](WatchedKeys& w) { w.Touch(1, "k"); },
     {false, true, false}},
    {"OtherKey",
     [](WatchedKeys& w) { w.Touch(0, "kk"); },
     {false, false, false}},
    {"AbsentKeyWritten",
     [](WatchedKeys& w) { w.Touch(0, "j"); },
     {false, false, true}},
    {"FlushOfDatabase0",
     [](WatchedKeys& w) { w.TouchFlushed(0); },
     {true, false, false}},
    {"FlushOfDatabase2",
     [](WatchedKeys& w) { w.TouchFlushed(2); },
     {false, false, false}},
    {"FlushOfAll",
     [](WatchedKeys& w) { w.TouchFlushed(WatchedKeys::kEveryDatabase); },
     {true, true, false}},
};

class WatchedKeysTouchTest : public ::testing::TestWithParam<TouchCase> {};

TEST_P(WatchedKeysTouchTest, TouchesExactlyItsWatches) {
  WatchedKeys keys;
  WatchedKeys::Watcher watchers[3];
  keys.Add(&watchers[0], 0, "k", true);
  keys.Add(&watchers[1], 1, "k", true);
  keys.Add(&watchers[2], 0, "j", false);
  EXPECT_EQ(keys.count(), 3);
  GetParam().touch(keys);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(watchers[i].touched.load(), GetParam().touched[i]) << i;
  }
  keys.Remove(&watchers[0], 0, "k");
  keys.Remove(&watchers[1], 1, "k");
  keys.Remove(&watchers[2], 0, "j");
  EXPECT_EQ(keys.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Touches, WatchedKeysTouchTest,
                         ::testing::ValuesIn(kTouchCases),
                         [](const auto& info) { return info.param.name; });

TEST(WatchedKeysTest, RemovedWatchIsTouchedNoMoreAndOthersStay) {
  WatchedKeys keys;
  WatchedKeys::Watcher gone;
  WatchedKeys::Watcher stays;
  keys.Add(&gone, 0, "k", true);
  keys.Add(&stays, 0, "k", true);
  keys.Remove(&gone, 0, "k");
  keys.Touch(0, "k");
  EXPECT_FALSE(gone.touched.load());
  EXPECT_TRUE(stays.touched.load());
  // Removing what is not there does nothing.
  keys.Remove(&gone, 0, "k");
  keys.Remove(&gone, 5, "none");
  EXPECT_EQ(keys.count(), 1);
}

// Keys with bytes of every kind, zero included, are names of their own.
TEST(WatchedKeysTest, KeysAreTheirBytes) {
  WatchedKeys keys;
  WatchedKeys::Watcher watcher;
  keys.Add(&watcher, 0, std::string("a\0b", 3), true);
  keys.Touch(0, "a");
  EXPECT_FALSE(watcher.touched.load());
  keys.Touch(0, std::string("a\0b", 3));
  EXPECT_TRUE(watcher.touched.load());
  keys.Remove(&watcher, 0, std::string("a\0b", 3));
}

TEST(WatchedKeysTest, ManyThreadsWatchTouchAndRemove) {
  WatchedKeys keys;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> touchedSeen{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&keys, &touchedSeen, t] {
      for (int round = 0; round < 2000; ++round) {
        WatchedKeys::Watcher watcher;
        const std::string key =
            std::string("k").append(std::to_string((round + t) % 8));
        keys.Add(&watcher, 0, key, true);
        if (watcher.touched.load()) ++touchedSeen;
        keys.Remove(&watcher, 0, key);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&keys, &stop] {
      for (int n = 0; !stop.load(); ++n) {
        keys.Touch(0, std::string("k").append(std::to_string(n % 8)));
        if (n % 100 == 0) keys.TouchFlushed(0);
      }
    });
  }
  for (int t = 0; t < 4; ++t) threads[static_cast<size_t>(t)].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(keys.count(), 0);
}

}  // namespace
