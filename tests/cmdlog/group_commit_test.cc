// GroupCommit: a caller returns only after a write that started after its
// call (its own or another thread's) wrote; a failed write is reported to
// the callers it covered, and a later write that succeeds covers them.
#include "cmdlog/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace brindled {
namespace {

// Many threads "append" (bump a counter) and then ask for a write, which
// notes what had been appended when it started: every caller's append is
// in the write its call returned after.
TEST(GroupCommitTest, EveryCallerIsCoveredByAWriteThatStartedAfterIt) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  GroupCommit commits;
  std::atomic<uint64_t> appended{0};
  std::atomic<uint64_t> writtenUpTo{0};
  std::atomic<int> writes{0};
  std::atomic<int> uncovered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t mine = appended.fetch_add(1) + 1;
        const bool written = commits.Run([&] {
          writes.fetch_add(1);
          // Only one write at a time: a plain store would do.
          const uint64_t now = appended.load();
          if (now > writtenUpTo.load()) writtenUpTo.store(now);
          return true;
        });
        if (!written || writtenUpTo.load() < mine) uncovered.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(uncovered.load(), 0);
  EXPECT_LE(writes.load(), kThreads * kRounds);
}

TEST(GroupCommitTest, AFailedWriteIsReportedUntilOneSucceeds) {
  GroupCommit commits;
  bool fail = true;
  int calls = 0;
  const auto write = [&] {
    ++calls;
    return !fail;
  };
  EXPECT_FALSE(commits.Run(write));
  EXPECT_FALSE(commits.Run(write));
  fail = false;
  EXPECT_TRUE(commits.Run(write));
  EXPECT_TRUE(commits.Run(write));
  // Alone, every call runs its own write.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace brindled
