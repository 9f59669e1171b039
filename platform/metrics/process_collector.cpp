/*
 * Reads this process's CPU time, start time, memory and descriptor counts from the kernel and
 * reports them as Prometheus metrics. Collect() passes the text of two /proc files to
 * ParseProcessStat, which works on text alone and so can be called with any sample. The descriptor
 * count and the limit are fetched apart from that, so one source failing does not take the others
 * with it. Nothing is kept between scrapes.
 */
#include "platform/metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace acesso {
namespace {

// Fields of /proc/PID/stat counted from 1, as proc(5) numbers them.
constexpr std::size_t kUtime = 14, kStime = 15, kStartTime = 22, kVsize = 23, kRss = 24;
// The fields after the command's name, which may hold blanks and parentheses, start with the
// third.
constexpr std::size_t kFirstAfterName = 3;

// The whole text must be digits: "", "-1", "12x" and a value past 64 bits all give nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The blank-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \n", at)) != std::string_view::npos) {
    // The last word may have no blank after it; min turns the npos of that search into the end of
    // the text.
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The value of /proc/stat's "btime" line: the boot time, in seconds since the epoch.
std::optional<std::uint64_t> BootTime(std::string_view system_stat) {
  constexpr std::string_view kKey = "btime ";
  std::size_t at = 0;
  while (at < system_stat.size()) {
    const std::size_t end = std::min(system_stat.find('\n', at), system_stat.size());
    const std::string_view line = system_stat.substr(at, end - at);
    // The first line with the key decides, even when its number is bad. The blank in the key keeps
    // a longer word that starts with "btime" from matching.
    if (line.starts_with(kKey)) return Number(line.substr(kKey.size()));
    at = end + 1;
  }
  return std::nullopt;
}

std::string FileText(const char* path) {
  // Read to the end of the stream, since files in /proc report a size of 0. A file that cannot be
  // opened gives an empty text, which ParseProcessStat answers with nullopt.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Open descriptors, the one this count opens left out; nullopt when /proc cannot be listed.
std::optional<std::uint64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // Listing the directory takes a descriptor, which shows up in the list itself.
  const int own = ::dirfd(dir);
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<std::uint64_t> fd = Number(entry->d_name);
    // "." and ".." are not numbers and so drop out here.
    if (fd && *fd != static_cast<std::uint64_t>(own)) ++count;
  }
  ::closedir(dir);
  return count;
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  // The value must go into the member that belongs to the type, because the serializer reads the
  // one the type names.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {std::move(metric)}};
}

}  // namespace

std::optional<ProcessSample> ParseProcessStat(std::string_view stat, std::string_view system_stat,
                                              long ticks_per_second, long page_bytes) {
  // The last parenthesis ends the name, since the name may hold some of its own: in "42 (a) b) S
  // 1" the fields start at S. What follows the name has none.
  const std::size_t close = stat.rfind(')');
  // sysconf gives -1 on failure, and a tick rate of 0 would divide by zero below.
  if (close == std::string_view::npos || ticks_per_second <= 0 || page_bytes <= 0) {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields = Words(stat.substr(close + 1));
  const auto field = [&fields](std::size_t number) -> std::optional<std::uint64_t> {
    // Field 14 is at index 11. A number below 3 would wrap round, so `field` takes only fields
    // after the name.
    const std::size_t index = number - kFirstAfterName;
    return index < fields.size() ? Number(fields[index]) : std::nullopt;
  };
  const auto utime = field(kUtime), stime = field(kStime), start = field(kStartTime);
  const auto vsize = field(kVsize), rss = field(kRss);
  const auto boot = BootTime(system_stat);
  if (!utime || !stime || !start || !vsize || !rss || !boot) return std::nullopt;
  const auto ticks = static_cast<double>(ticks_per_second);
  ProcessSample sample;
  // At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
  sample.cpu_seconds = static_cast<double>(*utime + *stime) / ticks;
  // The kernel gives the start in ticks since boot, so the boot time is added: 12345 ticks at 100
  // a second is 123.45 s after it.
  sample.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(*start) / ticks;
  sample.virtual_memory_bytes = *vsize;
  // Resident memory comes in pages, unlike the virtual size, which is in bytes already: 1000 pages
  // of 4096 are 4096000 bytes.
  sample.resident_memory_bytes = *rss * static_cast<std::uint64_t>(page_bytes);
  return sample;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  const std::optional<ProcessSample> sample =
      ParseProcessStat(FileText("/proc/self/stat"), FileText("/proc/stat"), ::sysconf(_SC_CLK_TCK),
                       ::sysconf(_SC_PAGESIZE));
  // These four stand or fall together: one bad field leaves all of them out.
  if (sample) {
    families.push_back(Family("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, sample->cpu_seconds));
    families.push_back(Family("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.",
                              MetricType::Gauge, sample->start_time_seconds));
    families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge,
                              static_cast<double>(sample->virtual_memory_bytes)));
    families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge,
                              static_cast<double>(sample->resident_memory_bytes)));
  }
  if (const std::optional<std::uint64_t> open = OpenDescriptors()) {
    families.push_back(Family("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(*open)));
  }
  rlimit limit{};
  // An unlimited soft limit has no number to report, so the metric is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace acesso
