#include "platform/core/log_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace acesso {
namespace {

using namespace std::chrono_literals;
using Kind = ConsoleEvent::Kind;

TEST(LogQueue, HandsOverLinesInOrderThenEachCountAddedUp) {
  LogQueue queue;
  queue.Post({Kind::kSessionStarted, {}, 1});
  queue.Log("first");
  queue.Post({Kind::kBytesSent, {}, 100});
  queue.Post({Kind::kSessionStarted, {}, 1});
  queue.Post({Kind::kSessionEnded, {}, 1});
  queue.Log("second");
  queue.Post({Kind::kBytesSent, {}, 23});

  const std::vector<ConsoleEvent> events = queue.Drain(0ms);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].text, "first");
  EXPECT_EQ(events[1].text, "second");
  const struct {
    Kind kind;
    std::uint64_t count;
  } kCounts[] = {{Kind::kSessionStarted, 2}, {Kind::kSessionEnded, 1}, {Kind::kBytesSent, 123}};
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[2 + i].kind, kCounts[i].kind);
    EXPECT_EQ(events[2 + i].count, kCounts[i].count);
  }
  // Handed over once: nothing is left, and a count that did not grow is not sent.
  EXPECT_TRUE(queue.Drain(0ms).empty());
  queue.Post({Kind::kBytesSent, {}, 7});
  const std::vector<ConsoleEvent> later = queue.Drain(0ms);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].kind, Kind::kBytesSent);
  EXPECT_EQ(later[0].count, 7u);
}

TEST(LogQueue, ALineWakesAWaitingDrainAndACountDoesNot) {
  LogQueue queue;
  std::atomic<bool> got_line = false;
  std::jthread drainer([&] {
    for (const ConsoleEvent& event : queue.Drain(std::chrono::minutes(5))) {
      if (event.kind == Kind::kLog) got_line = true;
    }
  });
  queue.Post({Kind::kSessionStarted, {}, 1});
  queue.Log("wake up");
  drainer.join();  // returns well before the five minutes only because of the line
  EXPECT_TRUE(got_line);
}

// The console keeps the live sessions as starts minus ends: however the drains fall between
// threads that start and end sessions, it never sees an end before its start.
TEST(LogQueue, NoDrainHandsOverAnEndBeforeItsStart) {
  constexpr int kThreads = 4;
  constexpr int kSessionsEach = 20'000;
  LogQueue queue;
  std::atomic<int> running = kThreads;
  std::vector<std::jthread> sessions;
  for (int t = 0; t < kThreads; ++t) {
    sessions.emplace_back([&] {
      for (int i = 0; i < kSessionsEach; ++i) {
        queue.Post({Kind::kSessionStarted, {}, 1});
        queue.Post({Kind::kSessionEnded, {}, 1});
      }
      --running;
    });
  }
  std::int64_t live = 0, lowest = 0;
  std::uint64_t started = 0;
  auto apply = [&] {
    for (const ConsoleEvent& event : queue.Drain(0ms)) {
      if (event.kind == Kind::kSessionStarted) {
        live += static_cast<std::int64_t>(event.count);
        started += event.count;
      }
      if (event.kind == Kind::kSessionEnded) live -= static_cast<std::int64_t>(event.count);
      lowest = std::min(lowest, live);
    }
  };
  while (running > 0) apply();
  sessions.clear();
  apply();
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(started, std::uint64_t{kThreads} * kSessionsEach);
}

}  // namespace
}  // namespace acesso
