/*
 * Drives ManualClock with threads that sleep on it while the test moves its time. SleepUntil
 * returns true once the deadline is reached and false when a stop request ends the sleep. The
 * tests wait for the sleeper count before they act, so that the threads are really blocked by
 * then.
 */
#include "platform/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace acesso {
namespace {

using namespace std::chrono_literals;

// Waits, bounded in real time, until `clock` has `count` sleepers.
bool WaitForSleepers(const ManualClock& clock, int count) {
  // The limit uses the real clock, because the manual one stands still while this loop waits.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (clock.Sleepers() != count) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ManualClock, SleepersWakeOnlyWhenAdvancePassesTheirDeadline) {
  ManualClock clock;
  const Clock::time_point start = clock.Now();
  // -1 means still asleep; the thread stores 1 for a reached deadline and 0 for a stop. If an
  // assertion leaves the test early, the jthread destructors request a stop and join, which ends
  // the sleeps before the clock is destroyed.
  std::atomic<int> early_result = -1;
  std::atomic<int> late_result = -1;
  std::jthread early(
      [&](std::stop_token stop) { early_result = clock.SleepUntil(start + 5s, stop) ? 1 : 0; });
  std::jthread late(
      [&](std::stop_token stop) { late_result = clock.SleepUntil(start + 10s, stop) ? 1 : 0; });
  ASSERT_TRUE(WaitForSleepers(clock, 2));

  clock.Advance(5s);
  early.join();
  EXPECT_EQ(early_result, 1);
  EXPECT_EQ(clock.Now(), start + 5s);
  ASSERT_TRUE(WaitForSleepers(clock, 1));
  EXPECT_EQ(late_result, -1);

  // 5 s plus 4999 ms is 1 ms short of the late deadline.
  clock.Advance(4999ms);
  EXPECT_EQ(late_result, -1);
  clock.Advance(1ms);
  late.join();
  EXPECT_EQ(late_result, 1);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(ManualClock, StopWakesASleeperWithFalse) {
  ManualClock clock;
  std::atomic<int> result = -1;
  // Nothing advances this clock, so only the stop request can end the sleep.
  std::jthread sleeper(
      [&](std::stop_token stop) { result = clock.SleepUntil(clock.Now() + 24h, stop) ? 1 : 0; });
  ASSERT_TRUE(WaitForSleepers(clock, 1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(ManualClock, PastDeadlineReturnsAtOnce) {
  ManualClock clock;
  // No stop is ever requested and no other thread moves the clock, so a call that slept here would
  // hang.
  std::stop_source never;
  EXPECT_TRUE(clock.SleepUntil(clock.Now() - 1s, never.get_token()));
  EXPECT_TRUE(clock.SleepUntil(clock.Now(), never.get_token()));
}

}  // namespace
}  // namespace acesso
