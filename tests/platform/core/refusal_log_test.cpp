#include "platform/core/refusal_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace acesso {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, WritesOneLinePerAddressPerIntervalWithTheRefusalsSinceTheLast) {
  ManualClock clock;
  std::vector<std::string> lines;
  RefusalLog log(clock, [&](std::string line) { lines.push_back(std::move(line)); });
  struct Step {
    std::chrono::seconds at;  // since the first refusal
    std::string_view address, budget;
    std::string_view line;  // "" when none is written
  };
  const Step kSteps[] = {
      {0s, "192.0.2.1", "Per", "Start refused for 192.0.2.1 (Per): 1 refusal since the last line"},
      {0s, "192.0.2.1", "Per", ""},
      {0s, "192.0.2.2", "Per", "Start refused for 192.0.2.2 (Per): 1 refusal since the last line"},
      {30s, "192.0.2.1", "Per", ""},
      {59s, "192.0.2.1", "All", ""},
      // The budget of the refusal that makes the line due is the one named.
      {60s, "192.0.2.1", "All",
       "Start refused for 192.0.2.1 (All): 4 refusals since the last line"},
      {61s, "192.0.2.2", "Per", "Start refused for 192.0.2.2 (Per): 1 refusal since the last line"},
      {119s, "192.0.2.1", "Per", ""},
      // A minute since the line at 60 s, not since the last refusal.
      {120s, "192.0.2.1", "Per",
       "Start refused for 192.0.2.1 (Per): 2 refusals since the last line"},
  };
  const Clock::time_point t0 = clock.Now();
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " s, " + std::string(step.address));
    clock.Advance(t0 + step.at - clock.Now());
    lines.clear();
    log.Refused("Start", step.address, step.budget);
    if (step.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], step.line);
    }
  }
}

TEST(RefusalLog, AFloodFromEverNewAddressesStillLogsEachAddressFirstRefusal) {
  ManualClock clock;
  std::size_t written = 0;
  std::string last;
  RefusalLog log(clock, [&](std::string line) {
    ++written;
    last = std::move(line);
  });
  constexpr int kAddresses = 10'000;  // more than the log keeps once they are a minute old
  auto address = [](int i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  for (int i = 0; i < kAddresses; ++i) log.Refused("X", address(i), "B");
  EXPECT_EQ(written, static_cast<std::size_t>(kAddresses));
  // Within the minute every address stays on record, and quiet.
  for (const int i : {0, kAddresses / 2, kAddresses - 1}) log.Refused("X", address(i), "B");
  EXPECT_EQ(written, static_cast<std::size_t>(kAddresses));
  // A minute on, the addresses are forgotten, counts and all, and start afresh.
  clock.Advance(60s);
  log.Refused("X", address(kAddresses - 1), "B");
  log.Refused("X", address(0), "B");
  EXPECT_EQ(written, static_cast<std::size_t>(kAddresses) + 2);
  EXPECT_EQ(last, "X refused for 10.0.0.0 (B): 1 refusal since the last line");
}

}  // namespace
}  // namespace acesso
