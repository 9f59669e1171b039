/*
 * Counts durations into buckets with relaxed atomics and turns them into a Prometheus histogram on
 * demand. The constructor fixes the bounds in nanoseconds, Observe() adds to one bucket and to the
 * sum, and Collect() does the adding up across buckets, which keeps the observing side cheap.
 */
#include "platform/metrics/duration_histogram.h"

#include <prometheus/check_names.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

namespace acesso {

DurationHistogram::DurationHistogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      counts_(bounds_.size() + 1) {
  assert(prometheus::CheckMetricName(name_));
  assert(std::is_sorted(bounds_.begin(), bounds_.end()));
  bound_ns_.reserve(bounds_.size());
  for (const double bound : bounds_) {
    assert(bound > 0);
    // Rounded, not cut off, so a product just under a whole number still gives the exact bound:
    // 0.0025 s becomes 2500000 ns.
    bound_ns_.push_back(std::llround(bound * 1e9));
  }
}

void DurationHistogram::Observe(std::chrono::nanoseconds duration) noexcept {
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  // "le": a duration on a bound counts in that bound's bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bound_ns_.begin(), bound_ns_.end(), ns) - bound_ns_.begin());
  // With bounds of 1 ms and 2.5 ms, 2500000 ns goes to bucket 1 and 2500001 ns to bucket 2, the
  // +Inf one.
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> DurationHistogram::Collect() const {
  prometheus::ClientMetric metric;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    // Counts of 3, 2 and 1 are reported as 3, 5 and 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    prometheus::ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    bucket.upper_bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back(bucket);
  }
  // The count is the +Inf bucket's, read once, so the two always agree.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Histogram;
  family.metric.push_back(std::move(metric));
  return {std::move(family)};
}

}  // namespace acesso
