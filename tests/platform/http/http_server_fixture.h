// The fixture the listener's tests share: a server on 127.0.0.1 port 0 whose handler records
// each request, its log kept, and the helpers that read its answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/http/http_server.h"
#include "platform/web/web_request.h"
#include "tests/support/http_client.h"

namespace acesso::test {

// Every wait for the server below ends by this hang guard, far beyond anything a busy machine
// takes: past it the test fails as hung, and it bounds no latency.
inline constexpr std::chrono::milliseconds kHung = std::chrono::seconds(120);

// Over loopback every 127.x.y.z is this machine, so a client socket bound to one of them is
// a client from an address of its own.
inline constexpr std::string_view kCapped = "127.0.0.2", kOther = "127.0.0.3", kProxy = "127.0.0.4";

// The first field called exactly `name`, in the server's own spelling; "" when there is none.
std::string Header(const HttpResponse& response, std::string_view name);

// Everything the server sent on `client` until its close, parsed as one whole response.
HttpResponse ResponseToClose(HttpConnection& client);

// Everything the server sent on `client` until its close, parsed as the head of one response
// to a HEAD: `error` when it is not a whole head or any byte follows it.
HttpResponse HeadResponseToClose(HttpConnection& client);

// Waits for a condition that another thread makes true; false once the hang guard passes.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = kHung) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Options whose log is kept for Log().
  HttpServerOptions TestOptions();

  // Starts a server whose handler records each request and answers "seen <path>", unless
  // `respond` is given.
  void StartServer() { StartServer(TestOptions()); }
  void StartServer(HttpServerOptions options, HttpHandler respond = {});

  // `request` on a new connection: the whole response and the server's close after it.
  HttpResponse Exchange(std::string_view request);

  // A plain GET right after a fault must be served normally.
  void ExpectNormalRequestServed();

  std::vector<TWebRequest> Seen();
  std::vector<std::string> Log();

  Mutex mu_;
  std::vector<TWebRequest> seen_ GUARDED_BY(mu_);
  std::vector<std::string> log_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> body_bytes_ = 0;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace acesso::test
