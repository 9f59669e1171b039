#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace acesso {

// A histogram of durations, reported in seconds, as one metric family without labels.
// Observe() is lock-free (an atomic add for the bucket and one for the sum), so that an I/O
// thread may call it; Collect() reads the counts as they are, so a scrape during an
// observation may see its bucket before its sum.
class DurationHistogram final : public prometheus::Collectable {
 public:
  // `bounds`: the buckets' upper bounds in seconds, ascending and positive; the +Inf bucket
  // is added. `name` and `help` as Prometheus takes them (checked by assert).
  DurationHistogram(std::string name, std::string help, std::vector<double> bounds);

  // A negative duration counts as zero. Never blocks, never throws.
  void Observe(std::chrono::nanoseconds duration) noexcept;

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<double> bounds_;
  std::vector<std::int64_t> bound_ns_;  // the bounds in nanoseconds, compared exactly
  // Observations per bucket, not cumulative; the last one is +Inf's own.
  std::vector<std::atomic<std::uint64_t>> counts_;
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace acesso
