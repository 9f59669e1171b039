#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace acesso {

// Why a session ended.
enum class SessionEnd : std::size_t {
  kExpired,      // idle past its time-out, or never posted back (the expiry thread)
  kReset,        // Reset Sessions: the console's R, SIGHUP
  kEvicted,      // made room for a new one over MaxSessionsPerAddress or MaxSessions
  kDrain,        // ended at shutdown, once the drain has stopped new ones
  kStartFailed,  // its start threw, so it had no usable page
};
inline constexpr std::size_t kSessionEndCount = 5;
// Each reason's name in the metrics, by its value.
inline constexpr std::array<std::string_view, kSessionEndCount> kSessionEndNames = {
    "expired", "reset", "evicted", "drain", "start_failed"};

// Hears of every session start and end (the metrics). Called on the thread that starts or
// ends the session, with the session's lock held: it must be cheap, never block and never
// throw.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // A session entered the list and began its start.
  virtual void SessionStarted() noexcept = 0;
  virtual void SessionEnded(SessionEnd reason) noexcept = 0;
};

}  // namespace acesso
