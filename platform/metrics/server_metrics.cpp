/*
 * Keeps the server's own counters and its histogram of request durations, and offers them for
 * scraping. The constructor registers the metric families and stores pointers to the counters with
 * known labels, so that counting a session or a refusal needs no lookup by label. Counters by HTTP
 * status are made on first use in Observe(). ServerLoadCollector keeps no counts: it asks for the
 * current load at each scrape.
 */
#include "platform/metrics/server_metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <string>
#include <utility>

namespace acesso {
namespace {

// Up to a request answered at the end of its 30 s, or held for a delayed answer.
const std::vector<double> kRequestBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
constexpr std::string_view kOther = "other";

prometheus::MetricFamily Gauge(std::string name, std::string help, std::size_t value) {
  prometheus::ClientMetric metric;
  metric.gauge.value = static_cast<double>(value);
  return {std::move(name), std::move(help), prometheus::MetricType::Gauge, {std::move(metric)}};
}

}  // namespace

// The registry has to be built before the other members, which register their families in it.
ServerMetrics::ServerMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      sessions_started_(prometheus::BuildCounter()
                            .Name("acesso_sessions_started_total")
                            .Help("Sessions started.")
                            .Register(*registry_)
                            .Add({})),
      requests_(prometheus::BuildCounter()
                    .Name("acesso_http_requests_total")
                    .Help("Requests answered, by the answer's HTTP status.")
                    .Register(*registry_)),
      durations_(std::make_shared<DurationHistogram>(
          "acesso_request_duration_seconds",
          "Time from a connection's accept to its answer written, in seconds.", kRequestBuckets)) {
  auto& ended = prometheus::BuildCounter()
                    .Name("acesso_sessions_ended_total")
                    .Help("Sessions ended, by why they ended.")
                    .Register(*registry_);
  // Each reason gets its counter now, so a scrape shows it at 0 before it first happens. Add
  // returns a reference that stays good while the family keeps the counter, so its address can be
  // stored.
  for (std::size_t i = 0; i < kSessionEndCount; ++i) {
    sessions_ended_[i] = &ended.Add({{"reason", std::string(kSessionEndNames[i])}});
  }
  auto& refusals = prometheus::BuildCounter()
                       .Name("acesso_refusals_total")
                       .Help("Requests and connections refused, by cause.")
                       .Register(*registry_);
  for (std::size_t i = 0; i < kRefusalCauses.size(); ++i) {
    refusals_[i] = &refusals.Add({{"cause", std::string(kRefusalCauses[i])}});
  }
  // The slot after the known causes takes the rest. Observe() relies on it being at index
  // kRefusalCauses.size(), so the array must be exactly one longer than the list.
  refusals_.back() = &refusals.Add({{"cause", std::string(kOther)}});
}

void ServerMetrics::SessionStarted() noexcept { sessions_started_.Increment(); }

void ServerMetrics::SessionEnded(SessionEnd reason) noexcept {
  // The enum's value is the index, so its order must match kSessionEndNames; there is no range
  // check here.
  sessions_ended_[static_cast<std::size_t>(reason)]->Increment();
}

void ServerMetrics::Observe(const RequestRecord& record) noexcept {
  // Slot 0 stands for a status outside the range: 200 uses slot 200, while 42 uses slot 0 and is
  // labelled "other".
  const std::size_t index = record.status >= 100 && record.status < kMaxStatus
                                ? static_cast<std::size_t>(record.status)
                                : 0;
  // Acquire pairs with the release below, so a thread that sees the pointer also sees the finished
  // counter. Two threads may both find null; they then store the same pointer.
  prometheus::Counter* counter = by_status_[index].load(std::memory_order_acquire);
  if (counter == nullptr) {
    try {
      // Add hands back the same counter for the same label to whoever comes first.
      counter = &requests_.Add(
          {{"status", index == 0 ? std::string(kOther) : std::to_string(record.status)}});
      by_status_[index].store(counter, std::memory_order_release);
    } catch (...) {
      // Out of memory: this request goes uncounted.
    }
  }
  if (counter != nullptr) counter->Increment();
  // Done even when the counter could not be made, so the histogram may hold more requests than the
  // counters.
  durations_->Observe(record.duration);
  // An empty text means the request was not refused. A cause not in the list runs the search to
  // its end and lands in the "other" slot.
  if (!record.note.Refusal.empty()) {
    std::size_t cause = 0;
    while (cause < kRefusalCauses.size() && kRefusalCauses[cause] != record.note.Refusal) ++cause;
    refusals_[cause]->Increment();
  }
}

std::vector<std::weak_ptr<prometheus::Collectable>> ServerMetrics::Collectables() const {
  // These turn into weak pointers, so holding the list does not keep the metrics alive.
  return {registry_, durations_};
}

std::vector<prometheus::MetricFamily> ServerLoadCollector::Collect() const {
  // Read once, so the three gauges come from the same reading.
  const ServerLoad load = read_();
  return {Gauge("acesso_sessions_live", "Sessions live now.", load.sessions_live),
          Gauge("acesso_connections_open",
                "Connections open now, accepted and not yet closed, on every listener.",
                load.connections_open),
          Gauge("acesso_handler_threads_busy",
                "Handler threads running a request now, on every listener.",
                load.handler_threads_busy)};
}

}  // namespace acesso
