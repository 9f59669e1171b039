#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace acesso {

// Thresholds and delays of the login throttle; the defaults are the program's.
struct LoginLimits {
  // Failures within `window` past which a key is throttled.
  std::chrono::milliseconds window{kDefaultWindow};
  std::size_t threshold = kDefaultThreshold;
  // The answer to the first attempt past the threshold waits first_delay; each further
  // failure within the window doubles it, up to max_delay.
  std::chrono::milliseconds first_delay{kDefaultFirstDelay};
  std::chrono::milliseconds max_delay{kDefaultMaxDelay};
  // For a throttled name from an address that is not: the most its answer waits before the
  // password is checked for real, so that guessing someone's name never locks them out.
  std::chrono::milliseconds max_name_delay{kDefaultMaxNameDelay};
  // Names and addresses remembered, each; past it the one that failed longest ago goes.
  std::size_t max_keys = kDefaultMaxKeys;

  static constexpr std::chrono::milliseconds kDefaultWindow{60'000};
  static constexpr std::size_t kDefaultThreshold = 5;
  static constexpr std::chrono::milliseconds kDefaultFirstDelay{1'000};
  static constexpr std::chrono::milliseconds kDefaultMaxDelay{30'000};
  static constexpr std::chrono::milliseconds kDefaultMaxNameDelay{3'000};
  static constexpr std::size_t kDefaultMaxKeys = 10'000;
};

// Failed logins per user name and per client address within a sliding window. Thread-safe; its
// mutex is a leaf, taken under a session's lock.
class LoginThrottle {
 public:
  using Limits = LoginLimits;

  // What to do with one attempt.
  struct Verdict {
    bool check = true;                   // false: refuse it without checking the password
    std::chrono::milliseconds delay{0};  // the answer waits this long, whatever the outcome
  };

  // `clock` must outlive the throttle. The threshold and max_keys are at least 1.
  explicit LoginThrottle(const Clock& clock, Limits limits = Limits());
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Decides an attempt for `name` (as looked up) from `address`. An address past the threshold
  // is refused unchecked after its growing delay, and that refusal counts as one more failure
  // of the address; a name past it alone is checked after at most max_name_delay.
  Verdict Admit(std::string_view name, std::string_view address) EXCLUDES(mu_);
  // Counts a checked attempt whose password was wrong against both keys.
  void Failed(std::string_view name, std::string_view address) EXCLUDES(mu_);

  // Names and addresses remembered right now.
  std::size_t TrackedNames() const EXCLUDES(mu_);
  std::size_t TrackedAddresses() const EXCLUDES(mu_);

 private:
  // The recent failures of one kind of key, most recently failed first.
  class FailureLog {
   public:
    FailureLog(std::size_t max_keys, std::size_t max_per_key)
        : max_keys_(max_keys), max_per_key_(max_per_key) {}
    // Failures of `key` after `since` (at most max_per_key); forgets a key with none.
    std::size_t Count(std::string_view key, Clock::time_point since);
    // Records a failure of `key` at `now`; forgets keys with none after `since`, and the
    // longest failed past max_keys.
    void Add(std::string_view key, Clock::time_point now, Clock::time_point since);
    std::size_t Size() const { return records_.size(); }

   private:
    struct Record {
      std::string key;
      std::vector<Clock::time_point> failures;  // oldest first
    };
    using Records = std::list<Record>;
    void Erase(Records::iterator it);

    std::size_t max_keys_;
    std::size_t max_per_key_;
    Records records_;
    std::unordered_map<std::string_view, Records::iterator> index_;  // views into records_
  };

  std::chrono::milliseconds DelayFor(std::size_t failures, std::chrono::milliseconds cap) const;

  const Clock& clock_;
  const Limits limits_;
  mutable Mutex mu_;
  FailureLog names_ GUARDED_BY(mu_);
  FailureLog addresses_ GUARDED_BY(mu_);
};

}  // namespace acesso
