/*
 * Serves the metrics of a set of collectors over a small HTTP server of its own. The constructor
 * splits the address, hands the collectors to the server's handler and starts it; each request
 * then goes through Answer, which calls ScrapeText for a good path and method. The collectors are
 * held weakly, so the listener does not keep them alive.
 */
#include "platform/metrics/metrics_listener.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <exception>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/core/error.h"
#include "platform/text/ascii.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

constexpr std::string_view kPath = "/metrics";
// The text format's own media type.
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A scraper or two and the odd look by hand; a scraper keeps a time-out of its own.
HttpServerOptions ListenerOptions(const std::string& host, std::uint16_t port) {
  HttpServerOptions options;
  options.bind_address = host;
  options.port = port;
  options.max_connections = MetricsListener::kMaxConnections;
  options.max_body_bytes = 0;
  options.request_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  options.handler_threads = 1;
  options.io_threads = 1;
  // 1 << 20 is 1048576 bytes, one MiB.
  options.max_request_memory = std::size_t{1} << 20;
  return options;
}

}  // namespace

std::string ScrapeText(const std::vector<std::weak_ptr<prometheus::Collectable>>& collectables) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& weak : collectables) {
    // The lock keeps the collector alive while it collects; one already destroyed gives null and
    // adds nothing.
    if (const auto collectable = weak.lock()) {
      for (auto& family : collectable->Collect()) families.push_back(std::move(family));
    }
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

namespace {

void Answer(const std::vector<std::weak_ptr<prometheus::Collectable>>& collectables,
            const TWebRequest& request, TWebResponse& response) {
  response.ContentType = "text/plain; charset=utf-8";
  // The path is judged before the method, so a POST to another path gets 404 and not 405.
  if (request.PathInfo != kPath) {
    response.StatusCode = 404;
    response.Content = "Not found: the metrics are at /metrics.\n";
    return;
  }
  if (request.Method != "GET" && request.Method != "HEAD") {
    response.StatusCode = 405;
    response.SetCustomHeader("Allow", "GET, HEAD");
    response.Content = "Use GET.\n";
    return;
  }
  try {
    // The content type is set only after the scrape has succeeded; when a collector throws, the
    // 500 keeps the plain one set at the top.
    response.Content = ScrapeText(collectables);
    response.ContentType = kContentType;
  } catch (const std::exception&) {
    response.StatusCode = 500;
    response.Content = "The metrics could not be collected.\n";
  }
}

}  // namespace

namespace {

struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};

// "IPv4:PORT" split in two; nullopt when it is not that.
std::optional<HostAndPort> SplitMetricsAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || !IsIPv4Text(address.substr(0, colon))) return std::nullopt;
  // The range of 0 to 65535 is what lets the cast below keep the value whole.
  const std::optional<int> port = ParseDecimal(address.substr(colon + 1), 0, 65535);
  if (!port) return std::nullopt;
  return HostAndPort{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

}  // namespace

bool IsMetricsAddress(std::string_view address) { return SplitMetricsAddress(address).has_value(); }

MetricsListener::MetricsListener(const std::string& address,
                                 std::vector<std::weak_ptr<prometheus::Collectable>> collectables) {
  std::optional<HostAndPort> split = SplitMetricsAddress(address);
  if (!split) throw Error("The metrics address \"" + address + "\" is not IPv4:PORT.");
  host_ = std::move(split->host);
  // The handler owns the list of weak pointers from here on, as `collectables` is moved into it.
  server_ = std::make_unique<HttpServer>(
      ListenerOptions(host_, split->port),
      [collectables = std::move(collectables)](TWebRequest& request, TWebResponse& response) {
        Answer(collectables, request, response);
      });
  try {
    // An Error is thrown again with the address in front; exceptions of other types pass through
    // unchanged.
    server_->Start();
  } catch (const Error& e) {
    throw Error("The metrics listener on " + address + " could not open: " + e.what());
  }
}

MetricsListener::~MetricsListener() = default;

std::string MetricsListener::Url() const {
  return "http://" + host_ + ":" + std::to_string(Port()) + "/metrics";
}

}  // namespace acesso
