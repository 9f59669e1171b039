#include "bench/report.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/src.hpp>  // Boost.JSON compiled into this one file
#include <cstdio>
#include <fstream>

#include "platform/core/error.h"

namespace acesso::bench {

boost::json::object ToJson(const LoadResult& r) {
  boost::json::object kinds;
  for (const auto& [kind, n] : r.error_kinds) kinds[kind] = n;
  return {
      {"scenario", std::string(ScenarioName(r.scenario))},
      {"concurrency", r.concurrency},
      {"seconds", r.seconds},
      {"requests", r.requests},
      {"visits", r.visits},
      {"errors", r.errors},
      {"requests_per_s", r.requests_per_s},
      {"visits_per_s", r.visits_per_s},
      {"p50_ms", r.p50_ms},
      {"p99_ms", r.p99_ms},
      {"max_ms", r.max_ms},
      {"error_kinds", std::move(kinds)},
      {"first_error", r.first_error},
      {"driver_threads", r.driver_threads},
      {"driver_busy", r.driver_busy},
  };
}

boost::json::object ToJson(const MemorySlope& s) {
  return {
      {"steps", s.steps},
      {"errors", s.errors},
      {"rss_before_kib", s.rss_before_kib},
      {"rss_after_kib", s.rss_after_kib},
      {"kib_per_step", s.kib_per_step},
      {"first_error", s.first_error},
  };
}

void WriteJson(const std::filesystem::path& file, const boost::json::value& value) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file);
  out << boost::json::serialize(value) << "\n";
  if (!out) throw Error("cannot write " + file.string());
}

std::string FormatNumber(double value, int digits) {
  char buffer[64];
  if (digits > 0) {
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  const std::string_view digits_text = buffer;
  const std::size_t sign = digits_text.find_first_of("0123456789");
  if (sign == std::string_view::npos) return std::string(digits_text);
  std::string grouped(digits_text.substr(0, sign));
  const std::string_view number = digits_text.substr(sign);
  for (std::size_t i = 0; i < number.size(); ++i) {
    if (i > 0 && (number.size() - i) % 3 == 0) grouped += ',';
    grouped += number[i];
  }
  return grouped;
}

std::string ResultHeader() {
  char line[256];
  std::snprintf(line, sizeof line, "%-10s %5s %12s %10s %9s %9s %9s %8s", "scenario", "conn",
                "requests/s", "visits/s", "p50 ms", "p99 ms", "max ms", "errors");
  return line;
}

std::string ResultLine(std::string_view label, const LoadResult& r) {
  char line[256];
  std::snprintf(line, sizeof line, "%-10.*s %5d %12s %10s %9.2f %9.2f %9.1f %8llu",
                static_cast<int>(label.size()), label.data(), r.concurrency,
                FormatNumber(r.requests_per_s).c_str(), FormatNumber(r.visits_per_s).c_str(),
                r.p50_ms, r.p99_ms, r.max_ms, static_cast<unsigned long long>(r.errors));
  std::string text = line;
  if (!r.first_error.empty() && r.errors > 0) text += "  (" + r.first_error + ")";
  return text;
}

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace acesso::bench
