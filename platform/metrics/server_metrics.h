#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/metrics/duration_histogram.h"
#include "platform/session/session_events.h"

namespace acesso {

// Every refusal_cause, in the order of the counters that count them.
inline constexpr std::array<std::string_view, 8> kRefusalCauses = {
    refusal_cause::kConnectionBudget, refusal_cause::kSessionBudget, refusal_cause::kRate,
    refusal_cause::kCrossSite,        refusal_cause::kTimeout,       refusal_cause::kMalformed,
    refusal_cause::kTooLarge,         refusal_cause::kMemory};

// The platform's counts: sessions started and ended (as the session manager's SessionEvents),
// and the answered requests by status, their durations and their refusals by cause (from
// each RequestRecord). Every label value is there from the start at zero, a status from its
// first request.
class ServerMetrics final : public SessionEvents {
 public:
  ServerMetrics();

  // acesso_sessions_started_total and acesso_sessions_ended_total{reason}.
  void SessionStarted() noexcept override;
  void SessionEnded(SessionEnd reason) noexcept override;
  // acesso_http_requests_total{status}, acesso_request_duration_seconds and, for a refusal,
  // acesso_refusals_total{cause} (a cause of no known kind as "other"). Lock-free, except
  // that the first request of each status takes the family's lock once. Never throws.
  void Observe(const RequestRecord& record) noexcept;

  // What a scrape reads; they live as long as this object.
  std::vector<std::weak_ptr<prometheus::Collectable>> Collectables() const;

 private:
  static constexpr int kMaxStatus = 600;  // statuses are 100 to 599; the rest count as "other"

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter& sessions_started_;
  std::array<prometheus::Counter*, kSessionEndCount> sessions_ended_{};
  prometheus::Family<prometheus::Counter>& requests_;
  // Each status's counter once its first request has made it; index 0 holds "other".
  std::array<std::atomic<prometheus::Counter*>, kMaxStatus> by_status_{};
  std::array<prometheus::Counter*, kRefusalCauses.size() + 1> refusals_{};  // then "other"
  std::shared_ptr<DurationHistogram> durations_;
};

// What a scrape reads of the running server at that moment.
struct ServerLoad {
  std::size_t sessions_live = 0;
  std::size_t connections_open = 0;      // every listener's live connections
  std::size_t handler_threads_busy = 0;  // every listener's handler threads running a request
};

// acesso_sessions_live, acesso_connections_open and acesso_handler_threads_busy, as `read`
// gives them at each scrape (on the metrics listener's thread: it must be thread-safe).
class ServerLoadCollector final : public prometheus::Collectable {
 public:
  explicit ServerLoadCollector(std::function<ServerLoad()> read) : read_(std::move(read)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::function<ServerLoad()> read_;
};

}  // namespace acesso
