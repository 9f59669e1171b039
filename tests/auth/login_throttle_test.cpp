#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Attempt = LoginThrottle::Attempt;

LoginLimits Limits() {
  LoginLimits limits;
  limits.window = 60s;
  limits.pair_threshold = 5;
  limits.address_threshold = 20;
  limits.name_threshold = 5;
  limits.first_delay = 1s;
  limits.max_delay = 30s;
  limits.max_name_delay = 3s;
  limits.max_open_wait = 0ms;  // one thread: nobody else would end the open attempts
  return limits;
}

// `n` checked attempts of the pair that each fail; returns how many were admitted.
int FailTimes(LoginThrottle& throttle, std::string_view name, std::string_view address, int n) {
  int checked = 0;
  for (int i = 0; i < n; ++i) {
    Attempt attempt = throttle.Admit(name, address);
    if (!attempt.verdict().check) continue;
    ++checked;
    attempt.Settle(AttemptOutcome::kFailed);
  }
  return checked;
}

TEST(LoginThrottle, AttemptsSentAtOnceCountFromTheirAdmission) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  std::vector<Attempt> at_once;
  for (int i = 0; i < 40; ++i) at_once.push_back(throttle.Admit("maria", "192.0.2.1"));
  int checked = 0;
  for (const Attempt& attempt : at_once) checked += attempt.verdict().check ? 1 : 0;
  EXPECT_EQ(checked, 5) << "no more checks than the threshold, however many come at once";
  for (Attempt& attempt : at_once) attempt.Settle(AttemptOutcome::kFailed);
  EXPECT_FALSE(throttle.Admit("maria", "192.0.2.1").verdict().check);

  // Attempts that end without a check (a storage failure) give their place back.
  LoginThrottle other(clock, Limits());
  for (int i = 0; i < 5; ++i) {
    Attempt attempt = other.Admit("jose", "192.0.2.2");
    EXPECT_TRUE(attempt.verdict().check);
  }
  EXPECT_TRUE(other.Admit("jose", "192.0.2.2").verdict().check);
}

// Past the threshold only by attempts still being checked, an attempt waits for them: one that
// succeeds makes room, failures refuse it, with the time that they set.
TEST(LoginThrottle, AnAttemptPastTheThresholdOnlyByOpenOnesWaitsForThem) {
  ManualClock clock;
  LoginLimits limits = Limits();
  limits.max_open_wait = 60s;
  LoginThrottle throttle(clock, limits);
  for (const AttemptOutcome outcome : {AttemptOutcome::kAccepted, AttemptOutcome::kFailed}) {
    SCOPED_TRACE(outcome == AttemptOutcome::kAccepted ? "accepted" : "failed");
    std::vector<Attempt> open;
    for (int i = 0; i < 5; ++i) open.push_back(throttle.Admit("maria", "192.0.2.1"));
    std::optional<LoginThrottle::Verdict> waited;
    std::atomic<bool> answered{false};
    std::jthread sixth([&] {
      waited = throttle.Admit("maria", "192.0.2.1").verdict();
      answered = true;
    });
    // A refusal would have come at once; the sixth is still waiting for the others.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(answered.load());
    for (Attempt& attempt : open) attempt.Settle(outcome);
    sixth.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->check, outcome == AttemptOutcome::kAccepted);
    if (!waited->check) {
      EXPECT_EQ(waited->retry_after, 59s);
    }
  }
}

TEST(LoginThrottle, FailuresOfANameFromManyAddressesSlowItNotItsAttemptsAtOnce) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  std::vector<Attempt> open;
  for (int i = 0; i < 10; ++i)
    open.push_back(throttle.Admit("maria", "10.0.0." + std::to_string(i)));
  const Attempt next = throttle.Admit("maria", "10.0.1.1");
  EXPECT_TRUE(next.verdict().check);
  EXPECT_EQ(next.verdict().delay, 0ms) << "ten people logging in as one account at once";
}

// An office behind one address: colleagues who mistype lock out neither each other nor
// themselves; only the pair that keeps failing is refused, and told for how long.
TEST(LoginThrottle, APairIsRefusedUncheckedWhileTheAddresssOtherNamesAreChecked) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(FailTimes(throttle, "colega" + std::to_string(i), "192.0.2.1", 1), 1);
  }
  EXPECT_EQ(FailTimes(throttle, "maria", "192.0.2.1", 5), 5);
  clock.Advance(10s);
  struct Case {
    milliseconds delay;
    std::chrono::seconds retry_after;
  };
  const Attempt colleague = throttle.Admit("colega0", "192.0.2.1");
  EXPECT_TRUE(colleague.verdict().check);
  EXPECT_EQ(colleague.verdict().delay, 0ms);
  EXPECT_TRUE(throttle.Admit("maria", "192.0.2.9").verdict().check) << "from elsewhere";

  // Refusals of the pair keep coming: each waits twice the last, but never past the moment its
  // five failures leave the window (60 s after them), which the message counts down to.
  const Case kCases[] = {{1s, 49s}, {2s, 47s}, {4s, 43s}, {8s, 35s}, {16s, 19s}, {19s, 1s}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.delay.count());
    const Attempt refused = throttle.Admit("maria", "192.0.2.1");
    EXPECT_FALSE(refused.verdict().check);
    EXPECT_EQ(refused.verdict().delay, c.delay);
    EXPECT_EQ(refused.verdict().retry_after, c.retry_after);
    clock.Advance(c.delay);
  }
  EXPECT_TRUE(throttle.Admit("maria", "192.0.2.1").verdict().check) << "refusals add no time";
}

TEST(LoginThrottle, AnAddressTryingManyNamesIsRefusedForAnyName) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  for (int i = 0; i < 20; ++i) FailTimes(throttle, "nome" + std::to_string(i), "192.0.2.1", 1);
  clock.Advance(5s);
  const Attempt refused = throttle.Admit("maria", "192.0.2.1");
  EXPECT_FALSE(refused.verdict().check) << "a name never tried from it, the right password too";
  EXPECT_EQ(refused.verdict().delay, 1s);
  EXPECT_EQ(refused.verdict().retry_after, 54s);
  EXPECT_TRUE(throttle.Admit("maria", "192.0.2.2").verdict().check);
}

TEST(LoginThrottle, ANameGuessedFromManyAddressesIsCheckedAfterABoundedDelay) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  for (int i = 0; i < 40; ++i) FailTimes(throttle, "maria", "198.51.100." + std::to_string(i), 1);
  const Attempt fresh = throttle.Admit("maria", "192.0.2.7");
  EXPECT_TRUE(fresh.verdict().check);
  EXPECT_EQ(fresh.verdict().delay, 3s) << "the name's bound, not the address's cap";

  LoginThrottle other(clock, Limits());
  for (int i = 0; i < 5; ++i) FailTimes(other, "ana", "203.0.113." + std::to_string(i), 1);
  EXPECT_EQ(other.Admit("ana", "192.0.2.7").verdict().delay, 1s) << "just past the threshold";
}

TEST(LoginThrottle, ARightPasswordClearsItsPairButNotTheAddressOrTheName) {
  ManualClock clock;
  LoginLimits limits = Limits();
  limits.address_threshold = 6;
  LoginThrottle throttle(clock, limits);
  EXPECT_EQ(FailTimes(throttle, "maria", "192.0.2.1", 4), 4);
  throttle.Admit("maria", "192.0.2.1").Settle(AttemptOutcome::kAccepted);
  EXPECT_EQ(FailTimes(throttle, "maria", "192.0.2.1", 2), 2) << "the pair starts afresh";
  EXPECT_FALSE(throttle.Admit("jose", "192.0.2.1").verdict().check)
      << "the address keeps its six failures";
}

TEST(LoginThrottle, FailuresSlideOutOfTheWindowAndIdleKeysAreForgotten) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  FailTimes(throttle, "maria", "192.0.2.1", 4);
  clock.Advance(30s);
  FailTimes(throttle, "maria", "192.0.2.1", 1);  // the fifth, 30 s after the others
  EXPECT_FALSE(throttle.Admit("maria", "192.0.2.1").verdict().check);
  clock.Advance(30s);  // the first four are exactly a window old: out
  EXPECT_TRUE(throttle.Admit("maria", "192.0.2.1").verdict().check);
  clock.Advance(61s);
  EXPECT_TRUE(throttle.Admit("ana", "192.0.2.2").verdict().check);
  EXPECT_EQ(throttle.Local().TrackedAddresses(), 0u) << "a key without attempts is forgotten";
  EXPECT_EQ(throttle.Local().TrackedPairs(), 0u);
  EXPECT_EQ(throttle.Local().TrackedNames(), 0u);
}

TEST(LoginThrottle, PastItsCapTheKeyCountedLeastRecentlyIsForgotten) {
  ManualClock clock;
  LoginLimits limits = Limits();
  limits.max_keys = 3;
  LoginThrottle throttle(clock, limits);
  for (const std::string address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    FailTimes(throttle, "x", address, 5);
    clock.Advance(1s);
  }
  FailTimes(throttle, "y", "10.0.0.1", 1);  // 10.0.0.1 counted last now: 10.0.0.2 is the oldest
  FailTimes(throttle, "x", "10.0.0.4", 5);
  EXPECT_EQ(throttle.Local().TrackedPairs(), 3u);
  struct Case {
    std::string address;
    bool throttled;
  };
  // The refused first: a checked attempt is counted, and its key would push out another.
  const Case kCases[] = {
      {"10.0.0.3", true}, {"10.0.0.4", true}, {"10.0.0.1", false}, {"10.0.0.2", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(!throttle.Admit("x", c.address).verdict().check, c.throttled);
  }
}

// Shared counts that fail: the throttle goes on with this process's own, and says so once a
// minute.
class BrokenCounts final : public AttemptCounts {
 public:
  std::uint64_t Open(std::string_view, std::string_view, const LoginLimits&, const Admit&,
                     AttemptTally&) override {
    ++calls;
    throw Error("erro no banco de dados: sem conexão.");
  }
  void Close(std::uint64_t, std::string_view, std::string_view, AttemptOutcome) override {}
  int calls = 0;
};

TEST(LoginThrottle, WhenTheSharedCountsFailThisProcessCountsAlone) {
  ManualClock clock;
  BrokenCounts broken;
  std::vector<std::string> warnings;
  LoginThrottle throttle(clock, Limits(), &broken,
                         [&](const std::string& message) { warnings.push_back(message); });
  EXPECT_EQ(FailTimes(throttle, "maria", "192.0.2.1", 8), 5) << "still throttled";
  EXPECT_EQ(broken.calls, 8) << "the shared counts are asked every time";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("sem conexão"), std::string::npos) << warnings[0];
  clock.Advance(61s);
  FailTimes(throttle, "ana", "192.0.2.2", 1);
  EXPECT_EQ(warnings.size(), 2u);
}

}  // namespace
}  // namespace acesso
