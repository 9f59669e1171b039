/*
 * Feeds request records, session events and load figures to the metrics classes and reads the
 * results back from scraped text. ServerMetrics accumulates: Observe, SessionStarted and
 * SessionEnded add to counters that ScrapeText reaches through Collectables. ServerLoadCollector
 * instead calls its function when it is scraped. Each test builds its own objects, so its counts
 * start from zero.
 */
#include "platform/metrics/server_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/metrics/metrics_listener.h"
#include "tests/support/metrics_text.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;
using test::SeriesValue;

// The default of 2 ms lies between the bucket bounds 0.001 and 0.0025, which is why the first of
// them must hold 0 records and the second all 7. An empty refusal is counted under no cause.
RequestRecord Answered(int status, std::string refusal = {},
                       std::chrono::nanoseconds duration = 2ms) {
  RequestRecord record;
  record.status = status;
  record.duration = duration;
  record.note.Refusal = std::move(refusal);
  return record;
}

TEST(ServerMetrics, CountsRequestsByStatusAndRefusalsByCause) {
  ServerMetrics metrics;
  metrics.Observe(Answered(200));
  metrics.Observe(Answered(200));
  metrics.Observe(Answered(503, std::string(refusal_cause::kConnectionBudget)));
  metrics.Observe(Answered(503, std::string(refusal_cause::kSessionBudget)));
  metrics.Observe(Answered(403, std::string(refusal_cause::kCrossSite)));
  metrics.Observe(Answered(400, "a_cause_of_its_own"));
  metrics.Observe(Answered(0));  // no status: never a label of its own
  const std::string text = ScrapeText(metrics.Collectables());

  struct Case {
    std::string series;
    double value;
  };
  // The statuses add up to 2 + 2 + 1 + 1 + 1 = 7, the count of the duration histogram. A value of
  // -1 stands for a series missing from the text, as opposed to one that is present with 0.
  const Case kCases[] = {
      {R"(acesso_http_requests_total{status="200"})", 2},
      {R"(acesso_http_requests_total{status="503"})", 2},
      {R"(acesso_http_requests_total{status="403"})", 1},
      {R"(acesso_http_requests_total{status="400"})", 1},
      {R"(acesso_http_requests_total{status="other"})", 1},
      {R"(acesso_http_requests_total{status="404"})", -1},  // never answered: no series
      {R"(acesso_refusals_total{cause="connection_budget"})", 1},
      {R"(acesso_refusals_total{cause="session_budget"})", 1},
      {R"(acesso_refusals_total{cause="cross_site"})", 1},
      {R"(acesso_refusals_total{cause="other"})", 1},
      {R"(acesso_refusals_total{cause="rate"})", 0},  // every cause is there from the start
      {R"(acesso_refusals_total{cause="timeout"})", 0},
      {R"(acesso_refusals_total{cause="malformed"})", 0},
      {"acesso_request_duration_seconds_count", 7},
      {R"(acesso_request_duration_seconds_bucket{le="0.001"})", 0},
      {R"(acesso_request_duration_seconds_bucket{le="0.0025"})", 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(SeriesValue(text, c.series), c.value) << text;
  }
}

TEST(ServerMetrics, CountsSessionStartsAndEndsByReason) {
  ServerMetrics metrics;
  SessionEvents& events = metrics;
  for (int i = 0; i < 6; ++i) events.SessionStarted();
  for (const SessionEnd reason : {SessionEnd::kExpired, SessionEnd::kExpired, SessionEnd::kReset,
                                  SessionEnd::kEvicted, SessionEnd::kStartFailed}) {
    events.SessionEnded(reason);
  }
  const std::string text = ScrapeText(metrics.Collectables());
  EXPECT_EQ(SeriesValue(text, "acesso_sessions_started_total"), 6) << text;
  // Indexed like kSessionEndNames. The reason that was never sent stands fourth and must still
  // have a series with 0; a missing one would read as -1.
  const double kEnded[] = {2, 1, 1, 0, 1};
  for (std::size_t i = 0; i < kSessionEndCount; ++i) {
    SCOPED_TRACE(kSessionEndNames[i]);
    EXPECT_EQ(SeriesValue(text, "acesso_sessions_ended_total{reason=\"" +
                                    std::string(kSessionEndNames[i]) + "\"}"),
              kEnded[i])
        << text;
  }
}

TEST(ServerLoadCollector, ReadsTheLoadAtEachScrape) {
  ServerLoad load{3, 7, 2};
  // Captures by reference, so the assignment further down changes what the next scrape reads.
  // `load` is declared first and therefore outlives the collector.
  const auto collector = std::make_shared<ServerLoadCollector>([&load] { return load; });
  const std::string first = ScrapeText({collector});
  EXPECT_EQ(SeriesValue(first, "acesso_sessions_live"), 3) << first;
  EXPECT_EQ(SeriesValue(first, "acesso_connections_open"), 7) << first;
  EXPECT_EQ(SeriesValue(first, "acesso_handler_threads_busy"), 2) << first;
  load = {0, 1, 0};
  const std::string second = ScrapeText({collector});
  EXPECT_EQ(SeriesValue(second, "acesso_sessions_live"), 0) << second;
  EXPECT_EQ(SeriesValue(second, "acesso_connections_open"), 1) << second;
}

}  // namespace
}  // namespace acesso
