#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/core/clock.h"

namespace acesso {

// The log lines of a drain: one when it starts, with the live sessions left, then one when
// that count has changed, at most one per `interval`, and always one when none is left.
class DrainReport {
 public:
  explicit DrainReport(Clock::duration interval = std::chrono::seconds(2)) : interval_(interval) {}

  // The line of the drain's start at `now` with `left` live sessions.
  std::string Started(std::size_t left, Clock::time_point now);
  // The line to log for `left` live sessions at `now`, or nullopt.
  std::optional<std::string> Update(std::size_t left, Clock::time_point now);

 private:
  Clock::duration interval_;
  std::size_t shown_ = 0;  // the count of the last line
  Clock::time_point last_line_{};
};

}  // namespace acesso
