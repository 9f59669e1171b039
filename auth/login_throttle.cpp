#include "auth/login_throttle.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

#include "platform/core/error.h"

namespace acesso {
namespace {

using std::chrono::milliseconds;

// Doublings of first_delay before it reaches `cap`: more refusals than that cannot make a
// delay longer, so older ones need not be kept.
std::size_t Doublings(milliseconds first, milliseconds cap) {
  std::size_t doublings = 0;
  for (milliseconds delay = first; delay < cap && doublings < 62; delay *= 2) ++doublings;
  return doublings;
}

// first_delay doubled `times`, at most `cap`.
milliseconds Doubled(milliseconds first, std::size_t times, milliseconds cap) {
  milliseconds delay = first;
  for (std::size_t i = 0; i < times && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

// What one key's kind must keep of its attempts: a check is admitted only below the pair's
// and the address's thresholds, so those never hold more; a name only needs enough for its
// longest delay.
std::size_t KeptPerKey(std::size_t threshold, const LoginLimits& limits) {
  return threshold + Doublings(limits.first_delay, limits.max_delay) + 1;
}

constexpr std::string_view kPairPrefix = "p:";
constexpr std::string_view kAddressPrefix = "a:";

// The name and address of a pair as one key; the address (IPv4 text) holds no NUL.
std::string PairKey(std::string_view name, std::string_view address) {
  std::string key(address);
  key += '\0';
  key += name;
  return key;
}

std::chrono::seconds CeilSeconds(milliseconds d) {
  return std::chrono::ceil<std::chrono::seconds>(std::max(d, milliseconds(0)));
}

}  // namespace

bool AdmitsCheck(const AttemptTally& tally, const LoginLimits& limits) {
  return tally.address.attempts < limits.address_threshold &&
         tally.pair.attempts < limits.pair_threshold;
}

// --- KeyLog ---

KeyTally KeyLog::Tally(std::string_view key, Clock::time_point since, Clock::time_point now,
                       milliseconds window, std::size_t threshold) {
  const auto found = index_.find(key);
  if (found == index_.end()) return {};
  std::vector<Entry>& entries = found->second->entries;
  std::erase_if(entries, [since](const Entry& e) { return e.at <= since; });
  if (entries.empty()) {
    Erase(found->second);
    return {};
  }
  KeyTally tally{entries.size(),
                 static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                        [](const Entry& e) { return !e.failed; })),
                 milliseconds(0)};
  if (threshold > 0 && entries.size() >= threshold) {
    // Fewer than `threshold` remain once every attempt up to the threshold-th youngest is out.
    const Entry& last_out = entries[entries.size() - threshold];
    tally.clears_in = std::chrono::ceil<milliseconds>(last_out.at + window - now);
  }
  return tally;
}

void KeyLog::Add(std::string_view key, std::uint64_t id, Clock::time_point at,
                 Clock::time_point since) {
  // The least recently counted come last, so the stale ones are found from the back.
  while (!records_.empty() && records_.back().entries.back().at <= since) {
    Erase(std::prev(records_.end()));
  }
  const auto found = index_.find(key);
  if (found == index_.end()) {
    records_.push_front(Record{std::string(key), {}});
    index_.emplace(records_.front().key, records_.begin());
  } else {
    records_.splice(records_.begin(), records_, found->second);
  }
  std::vector<Entry>& entries = records_.front().entries;
  entries.push_back(Entry{at, id, false});
  if (entries.size() > max_per_key_) {
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - max_per_key_));
  }
  while (records_.size() > max_keys_) Erase(std::prev(records_.end()));
}

void KeyLog::Fail(std::string_view key, std::uint64_t id, Clock::time_point at) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  std::vector<Entry>& entries = found->second->entries;
  const auto entry =
      std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
  if (entry == entries.end()) return;
  // It counts a window from its failure, so it moves to the young end.
  entries.erase(entry);
  entries.push_back(Entry{at, id, true});
  records_.splice(records_.begin(), records_, found->second);
}

void KeyLog::Remove(std::string_view key, std::uint64_t id, bool failures_too) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  std::vector<Entry>& entries = found->second->entries;
  std::erase_if(entries, [id, failures_too](const Entry& e) {
    return e.id == id || (failures_too && e.failed);
  });
  if (entries.empty()) Erase(found->second);
}

void KeyLog::Erase(Records::iterator it) {
  index_.erase(it->key);
  records_.erase(it);
}

// --- LocalAttemptCounts ---

LocalAttemptCounts::LocalAttemptCounts(const Clock& clock, const LoginLimits& limits)
    : clock_(clock),
      pairs_(limits.max_keys, KeptPerKey(limits.pair_threshold, limits)),
      names_(limits.max_keys, KeptPerKey(limits.name_threshold, limits)),
      addresses_(limits.max_keys, KeptPerKey(limits.address_threshold, limits)) {}

std::uint64_t LocalAttemptCounts::Open(std::string_view name, std::string_view address,
                                       const LoginLimits& limits, const Admit& admit,
                                       AttemptTally& tally) {
  const Clock::time_point now = clock_.Now();
  const Clock::time_point since = now - limits.window;
  const std::string pair = PairKey(name, address);
  MutexLock lock(mu_);
  tally.pair = pairs_.Tally(pair, since, now, limits.window, limits.pair_threshold);
  tally.address = addresses_.Tally(address, since, now, limits.window, limits.address_threshold);
  const KeyTally named = names_.Tally(name, since, now, limits.window, 0);
  tally.name = named.attempts - named.open;
  if (!admit(tally)) return 0;
  const std::uint64_t id = next_id_++;
  pairs_.Add(pair, id, now, since);
  addresses_.Add(address, id, now, since);
  names_.Add(name, id, now, since);
  return id;
}

void LocalAttemptCounts::Close(std::uint64_t id, std::string_view name, std::string_view address,
                               AttemptOutcome outcome) {
  const Clock::time_point now = clock_.Now();
  const std::string pair = PairKey(name, address);
  MutexLock lock(mu_);
  switch (outcome) {
    case AttemptOutcome::kFailed:
      pairs_.Fail(pair, id, now);
      addresses_.Fail(address, id, now);
      names_.Fail(name, id, now);
      return;
    case AttemptOutcome::kAccepted:
    case AttemptOutcome::kAbandoned: {
      // A right password ends its pair's failures: a person who mistyped starts afresh. The
      // address and the name keep theirs, so a guesser's own logins do not clear its guesses.
      const bool accepted = outcome == AttemptOutcome::kAccepted;
      pairs_.Remove(pair, id, accepted);
      addresses_.Remove(address, id, false);
      names_.Remove(name, id, false);
      return;
    }
  }
}

std::size_t LocalAttemptCounts::TrackedNames() const {
  MutexLock lock(mu_);
  return names_.Size();
}

std::size_t LocalAttemptCounts::TrackedAddresses() const {
  MutexLock lock(mu_);
  return addresses_.Size();
}

std::size_t LocalAttemptCounts::TrackedPairs() const {
  MutexLock lock(mu_);
  return pairs_.Size();
}

// --- LoginThrottle ---

LoginThrottle::Attempt::Attempt(LoginThrottle* throttle, AttemptCounts* counts, std::uint64_t id,
                                std::string_view name, std::string_view address, Verdict verdict)
    : throttle_(throttle),
      counts_(counts),
      id_(id),
      name_(name),
      address_(address),
      verdict_(verdict) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(other.throttle_),
      counts_(std::exchange(other.counts_, nullptr)),
      id_(other.id_),
      name_(std::move(other.name_)),
      address_(std::move(other.address_)),
      verdict_(other.verdict_) {}

LoginThrottle::Attempt::~Attempt() { Settle(AttemptOutcome::kAbandoned); }

void LoginThrottle::Attempt::Settle(AttemptOutcome outcome) {
  AttemptCounts* const counts = std::exchange(counts_, nullptr);
  if (counts == nullptr) return;
  try {
    counts->Close(id_, name_, address_, outcome);
  } catch (const std::exception& e) {
    throttle_->Report(std::string("contagem de tentativas de login: ") + e.what());
  }
  {
    MutexLock lock(throttle_->mu_);
    ++throttle_->settles_;
  }
  throttle_->settled_.notify_all();
}

LoginThrottle::LoginThrottle(const Clock& clock, Limits limits, AttemptCounts* shared, Warn warn)
    : clock_(clock),
      limits_(limits),
      local_(clock, limits),
      shared_(shared),
      warn_(std::move(warn)),
      refusals_(2 * limits.max_keys, Doublings(limits.first_delay, limits.max_delay) + 1) {
  assert(limits_.pair_threshold > 0 && limits_.address_threshold > 0 &&
         limits_.name_threshold > 0 && limits_.max_keys > 0);
}

LoginThrottle::Attempt LoginThrottle::Admit(std::string_view name, std::string_view address) {
  const auto admit = [this](const AttemptTally& tally) { return AdmitsCheck(tally, limits_); };
  // Real time, not the throttle's clock: this waits for other threads' checks to end.
  const auto give_up = std::chrono::steady_clock::now() + limits_.max_open_wait;
  for (;;) {
    std::uint64_t settles = 0;
    {
      MutexLock lock(mu_);
      settles = settles_;
    }
    AttemptTally tally;
    AttemptCounts* counts = shared_;
    std::uint64_t id = 0;
    if (counts != nullptr) {
      try {
        id = counts->Open(name, address, limits_, admit, tally);
      } catch (const std::exception& e) {
        // Without the shared counts this instance's own still hold every attempt it admits:
        // the throttle stays on, and the login goes on as it would have.
        Report(std::string("contagem de tentativas de login: ") + e.what() +
               " (contando só nesta instância)");
        counts = nullptr;
        tally = {};
      }
    }
    if (counts == nullptr) {
      counts = &local_;
      id = local_.Open(name, address, limits_, admit, tally);
    }
    const bool checked = id != 0;
    if (!checked && OnlyOpenAttemptsRefuse(tally) && std::chrono::steady_clock::now() < give_up) {
      // Another instance's attempts end unheard of here: look again now and then.
      MutexLock lock(mu_);
      mu_.AwaitFor(settled_, std::chrono::milliseconds(50),
                   [&]() REQUIRES(mu_) { return settles_ != settles; });
      continue;
    }
    const Verdict verdict = Decide(tally, checked, name, address);
    return Attempt(this, checked ? counts : nullptr, id, name, address, verdict);
  }
}

bool LoginThrottle::OnlyOpenAttemptsRefuse(const AttemptTally& tally) const {
  const auto failed = [](const KeyTally& key) { return key.attempts - key.open; };
  return failed(tally.address) < limits_.address_threshold &&
         failed(tally.pair) < limits_.pair_threshold;
}

LoginThrottle::Verdict LoginThrottle::Decide(const AttemptTally& tally, bool checked,
                                             std::string_view name, std::string_view address) {
  if (checked) {
    if (tally.name < limits_.name_threshold) return Verdict{};
    const milliseconds cap = std::min(limits_.max_name_delay, limits_.max_delay);
    return Verdict{true, Doubled(limits_.first_delay, tally.name - limits_.name_threshold, cap),
                   std::chrono::seconds(0)};
  }
  // The address as a whole first: past its threshold no name from it is checked.
  const bool whole_address = tally.address.attempts >= limits_.address_threshold;
  milliseconds clears_in(0);  // until both the address and the pair are under their thresholds
  if (whole_address) clears_in = tally.address.clears_in;
  if (tally.pair.attempts >= limits_.pair_threshold) {
    clears_in = std::max(clears_in, tally.pair.clears_in);
  }
  std::string key(whole_address ? kAddressPrefix : kPairPrefix);
  key += whole_address ? std::string(address) : PairKey(name, address);
  const Clock::time_point now = clock_.Now();
  const Clock::time_point since = now - limits_.window;
  std::size_t earlier = 0;
  {
    MutexLock lock(mu_);
    earlier = refusals_.Tally(key, since, now, limits_.window, 0).attempts;
    refusals_.Add(key, 0, now, since);
  }
  // A refusal is unchecked, so waiting past the moment checks resume would only hold a
  // connection: the delay ends by then at the latest.
  const milliseconds delay =
      std::min(Doubled(limits_.first_delay, earlier, limits_.max_delay), clears_in);
  return Verdict{false, delay, std::max(std::chrono::seconds(1), CeilSeconds(clears_in - delay))};
}

void LoginThrottle::Report(const std::string& message) {
  if (!warn_) return;
  const Clock::time_point now = clock_.Now();
  {
    MutexLock lock(mu_);
    if (last_warning_ && now - *last_warning_ < std::chrono::minutes(1)) return;
    last_warning_ = now;
  }
  warn_(message);
}

}  // namespace acesso
