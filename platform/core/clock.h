#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "platform/core/mutex.h"

namespace acesso {

// Time source of the session machinery; tests drive a ManualClock instead of sleeping.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Blocks until Now() >= deadline or stop is requested; returns false when stopped.
  virtual bool SleepUntil(time_point deadline, std::stop_token stop) = 0;
};

// The steady system clock.
class SteadyClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(time_point deadline, std::stop_token stop) override;
};

// A clock that moves only when told to. Sleepers wake when Advance() passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point Now() const override EXCLUDES(mu_);
  bool SleepUntil(time_point deadline, std::stop_token stop) override EXCLUDES(mu_);
  void Advance(duration by) EXCLUDES(mu_);
  // Number of threads blocked in SleepUntil right now (lets tests wait for a sleeper).
  int Sleepers() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ GUARDED_BY(mu_);
  int sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace acesso
