#pragma once

#include <prometheus/collectable.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"

namespace acesso {

// True for "IPv4:PORT" with a port of 0 to 65535 (0: the system chooses), as the metrics
// listener takes it.
bool IsMetricsAddress(std::string_view address);

// What a scrape answers: the families `collectables` collect now (one gone is skipped), in
// Prometheus's text format. Throws what a collector throws.
std::string ScrapeText(const std::vector<std::weak_ptr<prometheus::Collectable>>& collectables);

// The metrics listener: an HTTP listener of its own (an HttpServer with one I/O and one
// handler thread), apart from the program's, so that a public front never reaches it. GET or
// HEAD /metrics answers in Prometheus's text format with what `collectables` collect at that
// moment, on the handler thread (one gone is skipped); any other path gets 404, another
// method 405. Scrapes leave no request records.
class MetricsListener {
 public:
  // Connections it holds open at most; past them a scraper waits in the backlog.
  static constexpr std::size_t kMaxConnections = 16;

  // Listens on `address` (IsMetricsAddress). Throws Error when the address is not one or
  // cannot be listened on.
  MetricsListener(const std::string& address,
                  std::vector<std::weak_ptr<prometheus::Collectable>> collectables);
  // Stops listening; a scrape being answered is waited for and not sent.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The port actually bound.
  std::uint16_t Port() const { return server_->Port(); }
  // "http://ADDR:PORT/metrics", with the port actually bound.
  std::string Url() const;

 private:
  std::string host_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace acesso
