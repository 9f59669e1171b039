/*
 * Sleeps until a deadline on two clocks, the system's steady one and one moved by hand, with a
 * stop request ending either early.
 */
#include "platform/core/clock.h"

namespace acesso {

bool SteadyClock::SleepUntil(time_point deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so spurious wake-ups go back to waiting and only the deadline or
  // a stop ends it.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock::time_point ManualClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(time_point deadline, std::stop_token stop) {
  MutexLock lock(mu_);
  ++sleepers_;
  mu_.Await(cv_, stop, [&]() REQUIRES(mu_) { return now_ >= deadline; });
  --sleepers_;
  return !stop.stop_requested();
}

void ManualClock::Advance(duration by) {
  {
    MutexLock lock(mu_);
    now_ += by;
  }
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  MutexLock lock(mu_);
  return sleepers_;
}

}  // namespace acesso
