#include "platform/app/drain_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace acesso {
namespace {

using namespace std::chrono_literals;

TEST(DrainReport, LogsTheStartChangesAtMostEveryIntervalAndTheEndAtOnce) {
  const Clock::time_point t0{};
  DrainReport report(2s);
  EXPECT_EQ(report.Started(3, t0), "Drain started: 3 sessions left");
  struct Step {
    Clock::duration at;
    std::size_t left;
    std::optional<std::string> line;
  };
  const Step kSteps[] = {
      {1s, 3, std::nullopt},                   // no change
      {1500ms, 2, std::nullopt},               // a change, too soon after the last line
      {2s, 2, "Drain: 2 sessions left"},       // the interval is up: the change shows
      {3s, 2, std::nullopt},                   // shown already
      {10s, 1, "Drain: 1 session left"},       // one, in the singular
      {10500ms, 0, "Drain: 0 sessions left"},  // the end is never held back
      {20s, 0, std::nullopt},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(
        std::to_string(s.left) + " at " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count()));
    EXPECT_EQ(report.Update(s.left, t0 + s.at), s.line);
  }
}

TEST(DrainReport, ADrainWithNoSessionShowsOnlyItsStart) {
  DrainReport report;
  const Clock::time_point t0{};
  EXPECT_EQ(report.Started(0, t0), "Drain started: 0 sessions left");
  EXPECT_EQ(report.Update(0, t0 + 1s), std::nullopt);
}

}  // namespace
}  // namespace acesso
