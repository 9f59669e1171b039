/*
 * Turns recent failed logins into a verdict: refuse unchecked, check after a wait, or check at
 * once. Admit() consults the address log, then the name log, before the password is checked;
 * Failed() writes to both after a wrong one. Each log pairs a list ordered by latest failure with
 * an index into it, and takes no lock itself, so callers hold the one mutex that covers both.
 */
#include "auth/login_throttle.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace acesso {
namespace {

// Failures of one key worth keeping: past the threshold, enough doublings to reach the cap;
// older ones could not make any delay longer.
std::size_t FailuresWorthKeeping(const LoginThrottle::Limits& limits) {
  std::size_t doublings = 0;
  auto delay = limits.first_delay;
  // A first_delay of zero never grows, so the bound of 62 is what ends the loop. With the
  // defaults, 1,000 ms doubles five times to 32,000, giving 5 + 5 + 1 = 11 failures kept.
  while (delay < limits.max_delay && doublings < 62) {
    delay *= 2;
    ++doublings;
  }
  return limits.threshold + doublings + 1;
}

}  // namespace

std::size_t LoginThrottle::FailureLog::Count(std::string_view key, Clock::time_point since) {
  const auto found = index_.find(key);
  if (found == index_.end()) return 0;
  std::vector<Clock::time_point>& failures = found->second->failures;
  std::erase_if(failures, [since](Clock::time_point t) { return t <= since; });
  // No record may stay with an empty vector, because Add() calls failures.back() on records
  // unchecked.
  if (failures.empty()) {
    Erase(found->second);
    return 0;
  }
  return failures.size();
}

void LoginThrottle::FailureLog::Add(std::string_view key, Clock::time_point now,
                                    Clock::time_point since) {
  // The least recently failed come last, so the stale ones are found from the back.
  while (!records_.empty() && records_.back().failures.back() <= since) {
    Erase(std::prev(records_.end()));
  }
  const auto found = index_.find(key);
  if (found == index_.end()) {
    records_.push_front(Record{std::string(key), {}});
    // The view must refer to the key inside the list node, which outlives the caller's text and
    // keeps its address when spliced.
    index_.emplace(records_.front().key, records_.begin());
  } else {
    records_.splice(records_.begin(), records_, found->second);
  }
  std::vector<Clock::time_point>& failures = records_.front().failures;
  failures.push_back(now);
  if (failures.size() > max_per_key_) {
    failures.erase(failures.begin(),
                   failures.begin() + static_cast<std::ptrdiff_t>(failures.size() - max_per_key_));
  }
  while (records_.size() > max_keys_) Erase(std::prev(records_.end()));
}

void LoginThrottle::FailureLog::Erase(Records::iterator it) {
  // The index goes first: its view reads the key that erasing the record destroys.
  index_.erase(it->key);
  records_.erase(it);
}

LoginThrottle::LoginThrottle(const Clock& clock, Limits limits)
    : clock_(clock),
      limits_(limits),
      names_(limits.max_keys, FailuresWorthKeeping(limits)),
      addresses_(limits.max_keys, FailuresWorthKeeping(limits)) {
  assert(limits_.threshold > 0 && limits_.max_keys > 0);
}

std::chrono::milliseconds LoginThrottle::DelayFor(std::size_t failures,
                                                  std::chrono::milliseconds cap) const {
  auto delay = limits_.first_delay;
  // With the defaults, 5 failures give 1,000 ms, 7 give 4,000, and 10 reach 32,000, cut to a cap
  // of 30,000.
  for (std::size_t past = limits_.threshold; past < failures && delay < cap; ++past) delay *= 2;
  return std::min(delay, cap);
}

LoginThrottle::Verdict LoginThrottle::Admit(std::string_view name, std::string_view address) {
  const Clock::time_point now = clock_.Now();
  const Clock::time_point since = now - limits_.window;
  MutexLock lock(mu_);
  const std::size_t by_address = addresses_.Count(address, since);
  if (by_address >= limits_.threshold) {
    // An address that keeps trying while throttled stays throttled, and its waits grow.
    addresses_.Add(address, now, since);
    // Uses the count taken before this refusal was added, so the first refusal waits just
    // first_delay.
    return Verdict{false, DelayFor(by_address, limits_.max_delay)};
  }
  const std::size_t by_name = names_.Count(name, since);
  if (by_name >= limits_.threshold) {
    return Verdict{true, DelayFor(by_name, std::min(limits_.max_name_delay, limits_.max_delay))};
  }
  return Verdict{};
}

void LoginThrottle::Failed(std::string_view name, std::string_view address) {
  const Clock::time_point now = clock_.Now();
  const Clock::time_point since = now - limits_.window;
  MutexLock lock(mu_);
  names_.Add(name, now, since);
  addresses_.Add(address, now, since);
}

std::size_t LoginThrottle::TrackedNames() const {
  MutexLock lock(mu_);
  // May include names whose failures have all expired, until a later Count() or Add() drops them.
  return names_.Size();
}

std::size_t LoginThrottle::TrackedAddresses() const {
  MutexLock lock(mu_);
  return addresses_.Size();
}

}  // namespace acesso
