#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace acesso {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

LoginLimits Limits() {
  LoginLimits limits;
  limits.window = 60s;
  limits.threshold = 5;
  limits.first_delay = 1s;
  limits.max_delay = 30s;
  limits.max_name_delay = 3s;
  return limits;
}

void FailTimes(LoginThrottle& throttle, std::string_view name, std::string_view address, int n) {
  for (int i = 0; i < n; ++i) throttle.Failed(name, address);
}

TEST(LoginThrottle, AnAddressPastTheThresholdIsRefusedUncheckedAfterADoublingDelay) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  struct Case {
    bool check;
    milliseconds delay;
  };
  // Five checked failures, then attempts that keep coming while refused.
  const Case kCases[] = {
      {true, 0ms},      {true, 0ms},      {true, 0ms},      {true, 0ms},
      {true, 0ms},      {false, 1000ms},  {false, 2000ms},  {false, 4000ms},
      {false, 8000ms},  {false, 16000ms}, {false, 30000ms},  // the cap
      {false, 30000ms},
  };
  int attempt = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE("attempt " + std::to_string(++attempt));
    const LoginThrottle::Verdict verdict = throttle.Admit("maria", "192.0.2.1");
    EXPECT_EQ(verdict.check, c.check);
    EXPECT_EQ(verdict.delay, c.delay);
    if (verdict.check) throttle.Failed("maria", "192.0.2.1");
    clock.Advance(1s);
  }
  // Any name from that address: the address is throttled, not the pair.
  EXPECT_FALSE(throttle.Admit("jose", "192.0.2.1").check);
  EXPECT_EQ(throttle.Admit("jose", "192.0.2.9").delay, 0ms) << "jose is nobody's guess";
}

TEST(LoginThrottle, AGuessedNameFromAnotherAddressIsCheckedAfterABoundedDelay) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  // A spread guess: no address reaches the threshold, the name does, far past it.
  for (int i = 0; i < 40; ++i) throttle.Failed("maria", "198.51.100." + std::to_string(i % 10));
  const LoginThrottle::Verdict fresh = throttle.Admit("maria", "192.0.2.7");
  EXPECT_TRUE(fresh.check);
  EXPECT_EQ(fresh.delay, 3s) << "the name's bound, not the address's cap";
  const LoginThrottle::Verdict guesser = throttle.Admit("maria", "198.51.100.3");
  EXPECT_TRUE(guesser.check) << "4 failures of its own are under the threshold";
  EXPECT_EQ(guesser.delay, 3s);

  // Just past the threshold the name's delay starts at the first one.
  LoginThrottle other(clock, Limits());
  FailTimes(other, "ana", "203.0.113.1", 1);
  for (int i = 2; i <= 5; ++i) other.Failed("ana", "203.0.113." + std::to_string(i));
  EXPECT_EQ(other.Admit("ana", "192.0.2.7").delay, 1s);
}

TEST(LoginThrottle, FailuresSlideOutOfTheWindow) {
  ManualClock clock;
  LoginThrottle throttle(clock, Limits());
  FailTimes(throttle, "maria", "192.0.2.1", 4);
  clock.Advance(30s);
  throttle.Failed("maria", "192.0.2.1");  // the fifth, 30 s after the others
  EXPECT_FALSE(throttle.Admit("maria", "192.0.2.1").check);
  EXPECT_EQ(throttle.Admit("maria", "192.0.2.2").delay, 1s);

  clock.Advance(30s);  // the first four are exactly a window old: out
  for (const std::string address : {"192.0.2.1", "192.0.2.2"}) {
    SCOPED_TRACE(address);
    const LoginThrottle::Verdict after = throttle.Admit("maria", address);
    EXPECT_TRUE(after.check);
    EXPECT_EQ(after.delay, 0ms);
  }

  clock.Advance(31s);
  EXPECT_EQ(throttle.Admit("maria", "192.0.2.1").delay, 0ms);
  EXPECT_EQ(throttle.TrackedAddresses(), 0u) << "a key without failures is forgotten";
  EXPECT_EQ(throttle.TrackedNames(), 0u);
}

TEST(LoginThrottle, PastItsCapTheKeyThatFailedLongestAgoIsForgotten) {
  ManualClock clock;
  LoginLimits limits = Limits();
  limits.max_keys = 3;
  LoginThrottle throttle(clock, limits);
  for (const std::string address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    FailTimes(throttle, "x" + address, address, 5);
    clock.Advance(1s);
  }
  throttle.Failed("y", "10.0.0.1");  // 10.0.0.1 failed last now: 10.0.0.2 is the oldest
  FailTimes(throttle, "z", "10.0.0.4", 5);
  EXPECT_EQ(throttle.TrackedAddresses(), 3u);
  EXPECT_EQ(throttle.TrackedNames(), 3u);
  struct Case {
    std::string address;
    bool throttled;
  };
  const Case kCases[] = {
      {"10.0.0.1", true}, {"10.0.0.2", false}, {"10.0.0.3", true}, {"10.0.0.4", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(!throttle.Admit("nobody", c.address).check, c.throttled);
  }
}

}  // namespace
}  // namespace acesso
