#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace acesso {

// What /proc says of a process, in the units of the process collector's standard metrics.
struct ProcessSample {
  double cpu_seconds = 0;         // user and system time
  double start_time_seconds = 0;  // since the Unix epoch
  std::uint64_t virtual_memory_bytes = 0;
  std::uint64_t resident_memory_bytes = 0;
};

// Reads `stat` (the text of /proc/PID/stat) with `system_stat` (of /proc/stat, for its boot
// time), clock ticks of `ticks_per_second` and pages of `page_bytes`. nullopt when either is
// not what the kernel writes (a field missing or not a number).
std::optional<ProcessSample> ParseProcessStat(std::string_view stat, std::string_view system_stat,
                                              long ticks_per_second, long page_bytes);

// The process collector's standard metrics for this process, read from /proc/self at each
// scrape: process_cpu_seconds_total, process_start_time_seconds,
// process_virtual_memory_bytes, process_resident_memory_bytes, process_open_fds and
// process_max_fds. What cannot be read is left out of that scrape. Thread-safe.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace acesso
