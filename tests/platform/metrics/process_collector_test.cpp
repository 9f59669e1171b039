/*
 * Checks the parsing of the kernel's process statistics on fixed text, then the collector on the
 * process that runs the tests. ParseProcessStat gets both texts, the clock ticks per second and
 * the page size as arguments, so its results can be worked out by hand. The live scrape allows
 * only bounds and the difference between two scrapes.
 */
#include "platform/metrics/process_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/metrics/metrics_listener.h"
#include "tests/support/metrics_text.h"

namespace acesso {
namespace {

using test::SeriesValue;

// A line as the kernel writes it: pid, (comm), then fields 3 to 52. utime 250, stime 150,
// starttime 12345, vsize 104857600, rss 2560 pages.
constexpr std::string_view kStat =
    "4242 (ace (so) x) S 1 4242 4242 0 -1 4194560 3000 0 0 0 250 150 0 0 20 0 9 0 12345 "
    "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 4096 17000 0 0 0 17 3 0 0 0 0 0 0 0 0 "
    "0 0 0 0 0\n";
// Only btime enters the expected values: starttime counts from boot and needs it to become a time
// since the epoch.
constexpr std::string_view kSystemStat =
    "cpu  1 2 3 4\nintr 99\nctxt 1234\nbtime 1700000000\nprocesses 77\n";

TEST(ProcessStat, ReadsTheFieldsAfterACommandNameWithBlanksAndParentheses) {
  // The command name is "ace (so) x". Fields counted from the first closing parenthesis would be
  // shifted by one, so the last one has to end the name.
  const std::optional<ProcessSample> sample = ParseProcessStat(kStat, kSystemStat, 100, 4096);
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->cpu_seconds, 4.0);                   // (250 + 150) / 100
  EXPECT_DOUBLE_EQ(sample->start_time_seconds, 1700000123.45);  // btime + 12345 / 100
  EXPECT_EQ(sample->virtual_memory_bytes, 104857600u);
  EXPECT_EQ(sample->resident_memory_bytes, 2560u * 4096u);
}

TEST(ProcessStat, RefusesWhatTheKernelDoesNotWrite) {
  struct Case {
    const char* name;
    std::string stat;
    std::string system_stat;
  };
  const std::string stat(kStat), system(kSystemStat);
  // The second case ends after starttime, so vsize and rss are both missing. "btimes" begins like
  // the wanted key but is another one.
  const Case kCases[] = {
      {"no command name", "4242 S 1 2 3", system},
      {"cut short before rss", stat.substr(0, stat.find(" 104857600")), system},
      {"a field not a number",
       "4242 (a) S 1 4242 4242 0 -1 4194560 3000 0 0 0 2x5 150" + stat.substr(stat.find(" 0 0 20")),
       system},
      {"no boot time", stat, "cpu  1 2 3 4\nbtimes 1\n"},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseProcessStat(c.stat, c.system_stat, 100, 4096));
  }
}

TEST(ProcessCollector, ReportsThisProcessFromProc) {
  const auto collector = std::make_shared<ProcessCollector>();
  const std::string before = ScrapeText({collector});
  EXPECT_GE(SeriesValue(before, "process_cpu_seconds_total"), 0) << before;
  for (const char* name : {"process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds"}) {
    SCOPED_TRACE(name);
    EXPECT_GT(SeriesValue(before, name), 0) << before;
  }
  // Read after the scrape, so the start time cannot be later than this.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = SeriesValue(before, "process_start_time_seconds");
  EXPECT_LE(started, now) << before;
  EXPECT_GT(started, now - 24 * 3600) << before;

  // Stays open across the second scrape and adds exactly one. Nothing else in the process may open
  // or close a file in between.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string opened = ScrapeText({collector});
  ::close(fd);
  EXPECT_EQ(SeriesValue(opened, "process_open_fds"), SeriesValue(before, "process_open_fds") + 1);
}

}  // namespace
}  // namespace acesso
