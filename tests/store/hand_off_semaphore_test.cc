/*
 * Checks a counting semaphore that has timed and unlimited waits and passes a unit straight to a
 * waiter that has queued for too long. The tests watch it from outside: a TryAcquireFor with no
 * wait serves as a probe for a free unit. Results that other threads write to plain variables are
 * read after join, which orders the write before the read.
 */
#include "store/hand_off_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using brindled::HandOffSemaphore;
using std::chrono::milliseconds;

TEST(HandOffSemaphoreTest, CountsUnits) {
  HandOffSemaphore semaphore(2);
  EXPECT_TRUE(semaphore.TryAcquireFor(milliseconds(0)));
  EXPECT_TRUE(semaphore.TryAcquireFor(milliseconds(0)));
  EXPECT_FALSE(semaphore.TryAcquireFor(milliseconds(0)));
  EXPECT_FALSE(semaphore.TryAcquireFor(milliseconds(5)));
  semaphore.Release();
  EXPECT_TRUE(semaphore.TryAcquireFor(milliseconds(0)));
}

TEST(HandOffSemaphoreTest, ReleaseWakesAnUnlimitedWaiter) {
  HandOffSemaphore semaphore(1);
  semaphore.Acquire();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    semaphore.Acquire();
    done = true;
    semaphore.Release();
  });
  // This gives the waiter time to block. If it arrives later it finds the released unit free, so
  // the test passes in either order.
  std::this_thread::sleep_for(milliseconds(1));
  semaphore.Release();
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(semaphore.TryAcquireFor(milliseconds(0)));
}

TEST(HandOffSemaphoreTest, OverdueWaiterIsNotOvertaken) {
  HandOffSemaphore semaphore(1);
  semaphore.Acquire();
  std::atomic<bool> started{false};
  bool got = false;
  std::thread waiter([&] {
    started = true;
    got = semaphore.TryAcquireFor(milliseconds(5000));
  });
  while (!started) std::this_thread::yield();
  // The flag is set just before the wait begins, so the sleep covers both entering the queue and
  // becoming overdue there.
  std::this_thread::sleep_for(HandOffSemaphore::kHandOffAfter * 3);
  semaphore.Release();
  // The unit went to the waiter, not to this arrival.
  EXPECT_FALSE(semaphore.TryAcquireFor(milliseconds(0)));
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(HandOffSemaphoreTest, TimedOutWaiterLeavesTheQueue) {
  HandOffSemaphore semaphore(1);
  semaphore.Acquire();
  std::vector<std::thread> waiters;
  std::atomic<int> timedOut{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!semaphore.TryAcquireFor(milliseconds(20))) ++timedOut;
    });
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(timedOut.load(), 3);
  // A timed-out waiter still in the queue could be handed this unit, and the probe below would
  // then find none.
  semaphore.Release();
  EXPECT_TRUE(semaphore.TryAcquireFor(milliseconds(0)));
}

// Threads that take and give back in a tight loop must not keep a sleeping
// waiter out until its wait ends.
TEST(HandOffSemaphoreTest, NoWaiterStarvesUnderSteadyLoad) {
  HandOffSemaphore semaphore(5);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // With 16 threads and 5 units, at least 11 threads are without one at any moment. Units are held
  // for about 4 microseconds, so a failed wait of a full second means a thread was passed over.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        if (!semaphore.TryAcquireFor(milliseconds(1000))) {
          ++failures;
          continue;
        }
        const auto busyUntil =
            std::chrono::steady_clock::now() + std::chrono::microseconds(4);
        while (std::chrono::steady_clock::now() < busyUntil) {
        }
        semaphore.Release();
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(1500));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
