#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace acesso {

// The log of refusals over a budget, one line per client address per interval at most, so
// that a flood from one address cannot flood the log: an address's first refusal is written
// at once, later ones as one line with their count once `interval` has passed since that
// address's last line ("Session start refused for 192.0.2.1 (MaxSessionsPerAddress): 4
// refusals since the last line"). Refusals that no later one follows stay unwritten. Past 4096
// addresses on record, those whose line is an interval old are forgotten with their count
// (looked for once an interval).
// Callable from any thread; its mutex is taken alone and released before `write` runs.
class RefusalLog {
 public:
  using Write = std::function<void(std::string line)>;
  static constexpr Clock::duration kDefaultInterval = std::chrono::minutes(1);

  // `clock` must outlive this object; `write` is called on the refusing thread.
  RefusalLog(const Clock& clock, Write write, Clock::duration interval = kDefaultInterval);

  // Counts one refusal of `what` ("Session start") for `address` by `budget` (the setting
  // that refused it) and writes the address's line when it is due.
  void Refused(std::string_view what, std::string_view address, std::string_view budget)
      EXCLUDES(mu_);

 private:
  struct Entry {
    Clock::time_point last_line;
    std::uint64_t unlogged = 0;  // refusals since that line
  };

  const Clock& clock_;
  const Write write_;
  const Clock::duration interval_;
  Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> last_prune_ GUARDED_BY(mu_);
};

}  // namespace acesso
