#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/metrics/duration_histogram.h"
#include "platform/metrics/server_metrics.h"
#include "platform/session/session_events.h"

namespace acesso {

// The program's metrics, made at start when --metrics asks for them: the platform's
// (ServerMetrics) and the login page's, acesso_logins_total{result} from each "Entrar"'s
// answer note and acesso_password_verify_seconds from the hasher.
class ProgramMetrics {
 public:
  ProgramMetrics();

  // Counts one answered request, an "Entrar"'s outcome included. Cheap, never blocks (but for
  // each status's first request, as ServerMetrics::Observe), never throws: an I/O thread
  // calls it.
  void Observe(const RequestRecord& record) noexcept;
  // One password verification (PasswordHasher::VerifyTimer).
  void PasswordVerified(std::chrono::nanoseconds took) noexcept;

  // The session manager's listener, for ServerOverrides::session_events.
  SessionEvents& Sessions() { return server_; }
  // What a scrape reads (ServerOverrides::metrics); they live as long as this object.
  std::vector<std::weak_ptr<prometheus::Collectable>> Collectables() const;

 private:
  ServerMetrics server_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::array<prometheus::Counter*, 4> logins_{};  // by the order of kLoginResults
  std::shared_ptr<DurationHistogram> password_verify_;
};

}  // namespace acesso
