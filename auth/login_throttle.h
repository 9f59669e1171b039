#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace acesso {

// Thresholds and delays of the login throttle; the defaults are the program's. An attempt is
// counted from its admission on: while its password is checked, then as a failure (an accepted
// one leaves no trace, and clears its pair's failures).
struct LoginLimits {
  // Attempts within `window` are counted.
  std::chrono::milliseconds window{kDefaultWindow};
  // A user name from one address: past it, its attempts are refused unchecked.
  std::size_t pair_threshold = kDefaultPairThreshold;
  // An address, whatever the names: past it, its attempts are refused unchecked.
  std::size_t address_threshold = kDefaultAddressThreshold;
  // A user name, whatever the addresses: past it, its attempts are still checked, but their
  // answer waits (at most max_name_delay), so that guessing someone's name never locks them out.
  std::size_t name_threshold = kDefaultNameThreshold;
  // An unchecked refusal waits first_delay, doubled for each earlier refusal of its pair or
  // address within the window, up to max_delay; a slowed name doubles per attempt past its
  // threshold, up to max_name_delay.
  std::chrono::milliseconds first_delay{kDefaultFirstDelay};
  std::chrono::milliseconds max_delay{kDefaultMaxDelay};
  std::chrono::milliseconds max_name_delay{kDefaultMaxNameDelay};
  // The longest an attempt waits for others of its pair or address that are being checked.
  std::chrono::milliseconds max_open_wait{kDefaultMaxOpenWait};
  // Keys of each kind (pairs, names, addresses) counted in this process; past it the one
  // least recently counted is forgotten.
  std::size_t max_keys = kDefaultMaxKeys;

  static constexpr std::chrono::milliseconds kDefaultWindow{60'000};
  static constexpr std::size_t kDefaultPairThreshold = 5;
  static constexpr std::size_t kDefaultAddressThreshold = 100;
  static constexpr std::size_t kDefaultNameThreshold = 5;
  static constexpr std::chrono::milliseconds kDefaultFirstDelay{1'000};
  static constexpr std::chrono::milliseconds kDefaultMaxDelay{30'000};
  static constexpr std::chrono::milliseconds kDefaultMaxNameDelay{3'000};
  static constexpr std::chrono::milliseconds kDefaultMaxOpenWait{10'000};
  static constexpr std::size_t kDefaultMaxKeys = 10'000;
};

// The attempts of one key within the window, those still being checked included.
struct KeyTally {
  std::size_t attempts = 0;  // failed or still being checked
  std::size_t open = 0;      // of those, still being checked
  // With attempts at or past `threshold`: how long until fewer than that remain.
  std::chrono::milliseconds clears_in{0};
};

// What the counts hold for one attempt's keys when it asks to be admitted.
struct AttemptTally {
  KeyTally pair;         // the name from this address
  KeyTally address;      // every name from this address
  std::size_t name = 0;  // failures of this name from every address
};

// How an attempt that was admitted ended.
enum class AttemptOutcome : std::uint8_t {
  kAccepted,   // forgotten, and its pair's failures with it
  kFailed,     // counted as a failure from now on, for a window
  kAbandoned,  // no password was checked after all: forgotten
};

// Where attempts are counted: in this process, or in a database that several instances share.
class AttemptCounts {
 public:
  using Admit = std::function<bool(const AttemptTally&)>;
  virtual ~AttemptCounts() = default;
  // Tallies the keys of (`name`, `address`) over limits.window and, when `admit` says so,
  // records an open attempt, both at once against every other Open for the same address.
  // Returns the tally and the open attempt's ID (0 when none was recorded). Throws Error.
  virtual std::uint64_t Open(std::string_view name, std::string_view address,
                             const LoginLimits& limits, const Admit& admit,
                             AttemptTally& tally) = 0;
  // Ends the open attempt `id` of (`name`, `address`). Throws Error.
  virtual void Close(std::uint64_t id, std::string_view name, std::string_view address,
                     AttemptOutcome outcome) = 0;
};

// The recent attempts of one kind of key (pairs, names or addresses), the most recently counted
// key first. Not thread-safe: its owner locks it.
class KeyLog {
 public:
  KeyLog(std::size_t max_keys, std::size_t max_per_key)
      : max_keys_(max_keys), max_per_key_(max_per_key) {}
  // The attempts of `key` after `since` (at most max_per_key), and when fewer than `threshold`
  // will remain; forgets a key with none.
  KeyTally Tally(std::string_view key, Clock::time_point since, Clock::time_point now,
                 std::chrono::milliseconds window, std::size_t threshold);
  // Records attempt `id` of `key` at `at`; forgets keys with none after `since`, and the least
  // recently counted past max_keys.
  void Add(std::string_view key, std::uint64_t id, Clock::time_point at, Clock::time_point since);
  // The attempt `id` of `key` failed at `at`; nothing when it is forgotten already.
  void Fail(std::string_view key, std::uint64_t id, Clock::time_point at);
  // Forgets the attempt `id` of `key` and, with `failures_too`, every failure of the key.
  void Remove(std::string_view key, std::uint64_t id, bool failures_too);
  std::size_t Size() const { return records_.size(); }

 private:
  struct Entry {
    Clock::time_point at;
    std::uint64_t id;
    bool failed;
  };
  struct Record {
    std::string key;
    std::vector<Entry> entries;  // by time, oldest first
  };
  using Records = std::list<Record>;
  void Erase(Records::iterator it);

  std::size_t max_keys_;
  std::size_t max_per_key_;
  Records records_;
  std::unordered_map<std::string_view, Records::iterator> index_;  // views into records_
};

// The attempts counted in this process, on `clock`. Thread-safe; its mutex is a leaf.
class LocalAttemptCounts final : public AttemptCounts {
 public:
  // `clock` must outlive the counts.
  LocalAttemptCounts(const Clock& clock, const LoginLimits& limits);

  std::uint64_t Open(std::string_view name, std::string_view address, const LoginLimits& limits,
                     const Admit& admit, AttemptTally& tally) override EXCLUDES(mu_);
  void Close(std::uint64_t id, std::string_view name, std::string_view address,
             AttemptOutcome outcome) override EXCLUDES(mu_);

  // Keys remembered right now, of each kind.
  std::size_t TrackedNames() const EXCLUDES(mu_);
  std::size_t TrackedAddresses() const EXCLUDES(mu_);
  std::size_t TrackedPairs() const EXCLUDES(mu_);

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  KeyLog pairs_ GUARDED_BY(mu_);
  KeyLog names_ GUARDED_BY(mu_);
  KeyLog addresses_ GUARDED_BY(mu_);
};

// Login attempts per user name and client address within a sliding window: an attempt holds
// its place in the counts from admission to outcome, so attempts sent at once count as many.
// With shared counts (a database), every instance sees every other's attempts; when they
// fail, this process's own counts decide. Thread-safe; taken under a session's lock.
class LoginThrottle {
 public:
  using Limits = LoginLimits;

  // What to do with one attempt.
  struct Verdict {
    bool check = true;                   // false: refuse it without checking the password
    std::chrono::milliseconds delay{0};  // the answer waits this long, whatever the outcome
    // Refused: when the pair or address is checked again, counted from the answer.
    std::chrono::seconds retry_after{0};
  };

  // One admitted or refused attempt. A checked one holds its place in the counts until it is
  // settled; one destroyed unsettled is forgotten (its check did not happen).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // NOLINTNEXTLINE(readability-identifier-naming): named as its member, Verdict being the type
    const Verdict& verdict() const { return verdict_; }
    // Ends a checked attempt; never throws (a failure of the shared counts is reported to the
    // throttle's warning and the open attempt then counts until the window ends).
    void Settle(AttemptOutcome outcome);

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, AttemptCounts* counts, std::uint64_t id, std::string_view name,
            std::string_view address, Verdict verdict);

    LoginThrottle* throttle_;
    AttemptCounts* counts_;  // where it is open; null once settled or when refused
    std::uint64_t id_;
    std::string name_;
    std::string address_;
    Verdict verdict_;
  };

  using Warn = std::function<void(const std::string& message)>;

  // `clock` must outlive the throttle, and `shared` (may be null: this process only) too.
  // `warn` (may be empty) hears of a failure of the shared counts, at most once a minute; it is
  // called on a login's thread. Thresholds and max_keys are at least 1.
  LoginThrottle(const Clock& clock, Limits limits, AttemptCounts* shared = nullptr, Warn warn = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Decides an attempt for `name` (as looked up) from `address` and, when it is to be checked,
  // opens it in the counts. Past a threshold only because of attempts still being checked,
  // it waits (at most max_open_wait) for them to end rather than refuse: they may be the
  // person's own, and right.
  Attempt Admit(std::string_view name, std::string_view address) EXCLUDES(mu_);

  // NOLINTNEXTLINE(readability-identifier-naming): named as its member, Limits being the type
  const Limits& limits() const { return limits_; }
  LocalAttemptCounts& Local() { return local_; }

 private:
  // The verdict of an attempt with `tally`, admitted to a check or not; a refusal is counted
  // against its key.
  Verdict Decide(const AttemptTally& tally, bool checked, std::string_view name,
                 std::string_view address) EXCLUDES(mu_);
  void Report(const std::string& message) EXCLUDES(mu_);
  // True when the attempt was refused only because others of its pair or address are still
  // being checked: their failures alone would not refuse it.
  bool OnlyOpenAttemptsRefuse(const AttemptTally& tally) const;

  const Clock& clock_;
  const Limits limits_;
  LocalAttemptCounts local_;
  AttemptCounts* const shared_;
  const Warn warn_;
  mutable Mutex mu_;                 // a leaf
  std::condition_variable settled_;  // an attempt of this process ended
  std::uint64_t settles_ GUARDED_BY(mu_) = 0;
  // Unchecked refusals per pair and per address, for their growing delay: this process's own.
  KeyLog refusals_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> last_warning_ GUARDED_BY(mu_);
};

// Whether an attempt with this tally may be checked.
bool AdmitsCheck(const AttemptTally& tally, const LoginLimits& limits);

}  // namespace acesso
