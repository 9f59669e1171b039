#include "platform/metrics/duration_histogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics_listener.h"
#include "tests/support/metrics_text.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;
using test::SeriesValue;

std::string Bucket(std::string_view le) {
  return "t_seconds_bucket{le=\"" + std::string(le) + "\"}";
}

TEST(DurationHistogram, CountsEachDurationInTheFirstBucketNotBelowIt) {
  const auto histogram =
      std::make_shared<DurationHistogram>("t_seconds", "Test.", std::vector<double>{0.01, 0.1});
  histogram->Observe(10ms);     // on a bound: that bound's bucket ("le")
  histogram->Observe(-5ms);     // a clock that went back: zero
  histogram->Observe(10001us);  // just past it: the next
  histogram->Observe(3s);       // past every bound: +Inf only
  const std::string text = ScrapeText({histogram});
  EXPECT_NE(text.find("# TYPE t_seconds histogram"), std::string::npos) << text;
  EXPECT_EQ(SeriesValue(text, Bucket("0.01")), 2) << text;
  EXPECT_EQ(SeriesValue(text, Bucket("0.1")), 3) << text;
  EXPECT_EQ(SeriesValue(text, Bucket("+Inf")), 4) << text;
  EXPECT_EQ(SeriesValue(text, "t_seconds_count"), 4) << text;
  EXPECT_NEAR(SeriesValue(text, "t_seconds_sum"), 3.020001, 1e-9) << text;
}

// Lock-free: observations from several threads at once are each counted, once.
TEST(DurationHistogram, ObservationsFromManyThreadsAreAllCounted) {
  constexpr int kThreads = 4, kEach = 10'000;
  constexpr int kHalf = kThreads / 2;  // the threads observing each of the two durations
  const auto histogram =
      std::make_shared<DurationHistogram>("t_seconds", "Test.", std::vector<double>{0.001});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&histogram, t] {
        for (int i = 0; i < kEach; ++i) histogram->Observe(t % 2 == 0 ? 1ms : 2ms);
      });
    }
  }
  const std::string text = ScrapeText({histogram});
  EXPECT_EQ(SeriesValue(text, Bucket("0.001")), kHalf * kEach) << text;
  EXPECT_EQ(SeriesValue(text, "t_seconds_count"), kThreads * kEach) << text;
  EXPECT_NEAR(SeriesValue(text, "t_seconds_sum"), kHalf * kEach * 0.003, 1e-6) << text;
}

}  // namespace
}  // namespace acesso
