/*
 * Starts a real listener on the loopback address and speaks HTTP to it, then constructs listeners
 * on addresses that must be refused. The working listener asks for port 0, so the system picks a
 * free one, and each request goes to the port that Port() reports. A failure to listen shows up as
 * an Error from the constructor, not later on the first scrape.
 */
#include "platform/metrics/metrics_listener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/metrics/server_metrics.h"
#include "tests/support/http_client.h"

namespace acesso {
namespace {

using test::HttpExchange;
using test::HttpGet;
using test::HttpResponse;

TEST(MetricsListener, ServesMetricsOnItsOwnPortAndNothingElse) {
  const auto load = std::make_shared<ServerLoadCollector>([] { return ServerLoad{4, 1, 0}; });
  const MetricsListener listener("127.0.0.1:0", {load});
  ASSERT_GT(listener.Port(), 0);
  EXPECT_EQ(listener.Url(), "http://127.0.0.1:" + std::to_string(listener.Port()) + "/metrics");

  const HttpResponse scrape = HttpExchange(listener.Port(), HttpGet("/metrics"));
  ASSERT_EQ(scrape.status, 200) << scrape.error;
  EXPECT_TRUE(scrape.Header("Content-Type").starts_with("text/plain"))
      << scrape.Header("Content-Type");
  // Both line breaks matter: they pin the whole line, so a value of 40 would not pass for 4.
  EXPECT_NE(scrape.body.find("\nacesso_sessions_live 4\n"), std::string::npos) << scrape.body;
  EXPECT_EQ(HttpExchange(listener.Port(), HttpGet("/")).status, 404);
  EXPECT_EQ(HttpExchange(listener.Port(), HttpGet("/metrics/x")).status, 404);
}

TEST(MetricsListener, AnAddressItCannotListenOnFailsWithAnError) {
  const test::HeldPort taken;
  const std::string kCases[] = {
      "127.0.0.1:" + std::to_string(taken.Port()),  // in use
      "192.0.2.1:0",                                // not this machine's
      "localhost:9000",                             // not IPv4:PORT
      "127.0.0.1",
      "127.0.0.1:65536",
  };
  for (const std::string& address : kCases) {
    SCOPED_TRACE(address);
    EXPECT_THROW(MetricsListener(address, {}), Error);
  }
}

}  // namespace
}  // namespace acesso
