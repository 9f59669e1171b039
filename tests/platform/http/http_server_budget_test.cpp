#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/http/http_server.h"
#include "tests/platform/http/http_server_fixture.h"

// The connection budgets: the cap on connections (MaxConnections) and the budget of live
// connections per client address.

namespace acesso {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Eventually;
using test::Header;
using test::HttpConnection;
using test::HttpResponse;
using test::HttpServerTest;
using test::kCapped;
using test::kHung;
using test::kOther;
using test::kProxy;
using test::Received;
using test::ResponseToClose;

TEST_F(HttpServerTest, AtTheConnectionCapFurtherConnectionsWaitUntilOneFinishes) {
  Mutex gate_mu;
  std::condition_variable gate;
  int entered = 0;
  int released = 0;
  HttpServerOptions options = TestOptions();
  options.max_connections = 2;
  options.request_timeout = kHung;
  StartServer(options, [&](TWebRequest& request, TWebResponse& response) {
    if (request.PathInfo == "/hold") {
      MutexLock lock(gate_mu);
      ++entered;
      gate.notify_all();
      gate_mu.AwaitFor(gate, kHung, [&] { return released > 0; });
      --released;
    }
    response.Content = "done " + request.PathInfo;
  });
  auto release_one = [&] {
    MutexLock lock(gate_mu);
    ++released;
    gate.notify_all();
  };
  HttpConnection first(server_->Port(), kHung);
  HttpConnection second(server_->Port(), kHung);
  for (HttpConnection* client : {&first, &second}) {
    ASSERT_TRUE(client->Connected()) << client->Error();
    client->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", kHung);
  }
  {
    MutexLock lock(gate_mu);
    ASSERT_TRUE(gate_mu.AwaitFor(gate, kHung, [&] { return entered == 2; }));
  }

  HttpConnection third(server_->Port(), kHung);  // completes in the kernel's backlog
  ASSERT_TRUE(third.Connected()) << third.Error();
  third.Send("GET /third HTTP/1.1\r\nHost: x\r\n\r\n", kHung);
  EXPECT_FALSE(third.Readable(300ms));
  EXPECT_EQ(Seen().size(), 2u);
  EXPECT_EQ(server_->ActiveConnections(), 2u);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 2u);

  release_one();
  const HttpResponse reply = ResponseToClose(third);
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.body, "done /third");
  EXPECT_LE(server_->ActiveConnections(), 2u);
  release_one();
  for (HttpConnection* client : {&first, &second}) {
    const Received held = client->ReadToClose(kHung);
    ASSERT_TRUE(held.closed) << client->Error();
    EXPECT_NE(held.bytes.find("done /hold"), std::string::npos);
  }
}

TEST_F(HttpServerTest, PastTheCapOfSlowConnectionsTheNextWaitsForOneToClose) {
  constexpr std::size_t kCap = 5;
  HttpServerOptions options = TestOptions();
  options.max_connections = kCap;
  options.request_timeout = kHung;
  options.min_data_rate = 0;
  StartServer(options);
  std::vector<HttpConnection> held;
  for (std::size_t i = 0; i < kCap; ++i) {
    held.emplace_back(server_->Port(), kHung);
    ASSERT_TRUE(held.back().Send("GET /held HTTP/1.1\r\n", kHung)) << held.back().Error();
  }
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == kCap; }));
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);  // reading takes none

  HttpConnection next(server_->Port(), kHung);  // completes in the kernel's backlog
  ASSERT_TRUE(next.Connected()) << next.Error();
  next.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n", kHung);
  EXPECT_FALSE(next.Readable(300ms));
  EXPECT_EQ(server_->ActiveConnections(), kCap);
  EXPECT_TRUE(Seen().empty());

  held.front().Close();  // the client gives up: its place frees and the next is taken
  const HttpResponse reply = ResponseToClose(next);
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.body, "seen /next");
  EXPECT_LE(server_->ActiveConnections(), kCap);
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i].Send("Host: x\r\n\r\n", kHung);
    const HttpResponse rest = ResponseToClose(held[i]);
    ASSERT_TRUE(rest) << rest.error;
    EXPECT_EQ(rest.body, "seen /held");
  }
}

constexpr std::string_view kHeldStart = "GET /held HTTP/1.1\r\n";  // then trickled on

class AddressBudgetTest : public HttpServerTest {
 protected:
  static constexpr std::size_t kBudget = 8;

  // The server reads clock_ and writes refusals_ until it has stopped.
  void TearDown() override { server_.reset(); }

  // A server with a budget of kBudget connections per address, kProxy trusted, time on
  // `clock_` for its refusal log, and no time-out that could end a held connection.
  void StartBudgetServer(std::size_t budget = kBudget) {
    HttpServerOptions options = TestOptions();
    options.max_connections_per_address = budget;
    options.trusted_proxies = {std::string(kProxy)};
    options.request_timeout = kHung;
    options.min_data_rate = 0;
    options.clock = &clock_;
    options.refusal_log = [this](std::string_view line) {
      MutexLock lock(mu_);
      refusals_.emplace_back(line);
    };
    StartServer(options);
  }

  // Opens `n` connections from `source`, each with the start of a request, and waits until
  // the server serves all of them.
  void Hold(std::string_view source, std::size_t n, std::vector<HttpConnection>& held) {
    const std::size_t before = server_->ActiveConnections();
    for (std::size_t i = 0; i < n; ++i) {
      held.emplace_back(server_->Port(), kHung, source);
      ASSERT_TRUE(held.back().Connected()) << held.back().Error();
      ASSERT_TRUE(held.back().Send(kHeldStart, kHung)) << held.back().Error();
    }
    ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == before + n; }));
  }

  // The rest of a held request, then its answer.
  static HttpResponse Finish(HttpConnection& held) {
    held.Send("Host: x\r\n\r\n", kHung);
    return ResponseToClose(held);
  }

  // A whole request from `source` on a new connection.
  HttpResponse ExchangeFrom(std::string_view source, std::string_view path = "/other") {
    HttpConnection client(server_->Port(), kHung, source);
    if (!client.Connected()) {
      HttpResponse failed;
      failed.error = client.Error();
      return failed;
    }
    return client.Exchange("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n", kHung);
  }

  static void ExpectBusy(const HttpResponse& reply) {
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(Header(reply, "Retry-After"), "10");
    EXPECT_EQ(Header(reply, "Connection"), "close");
    EXPECT_TRUE(reply.closed);
  }

  std::vector<std::string> Refusals() {
    MutexLock lock(mu_);
    return refusals_;
  }

  ManualClock clock_;
  std::vector<std::string> refusals_ GUARDED_BY(mu_);
};

TEST_F(AddressBudgetTest, PastItsBudgetAnAddressGets503WhileOthersAndTrustedProxiesAreServed) {
  StartBudgetServer();
  std::vector<HttpConnection> capped;
  Hold(kCapped, kBudget, capped);

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ExpectBusy(ExchangeFrom(kCapped));
  }
  EXPECT_TRUE(Seen().empty());  // no refused request reached the handler
  EXPECT_EQ(server_->ActiveConnections(), kBudget);

  const HttpResponse other = ExchangeFrom(kOther);
  ASSERT_TRUE(other) << other.error;
  EXPECT_EQ(other.body, "seen /other");
  // Its connection counts until the server has closed it, after the answer has been read.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == kBudget; }));

  // A proxy carries many clients: past the budget of one address, all are served.
  std::vector<HttpConnection> proxied;
  Hold(kProxy, kBudget + 4, proxied);
  EXPECT_EQ(server_->ActiveConnections(), kBudget + kBudget + 4);
  for (HttpConnection& held : proxied) {
    const HttpResponse reply = Finish(held);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.body, "seen /held");
  }
  ExpectBusy(ExchangeFrom(kCapped));  // the proxy's connections took nothing from it either

  for (HttpConnection& held : capped) {
    const HttpResponse reply = Finish(held);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.body, "seen /held");
  }
  // Logged once: the refusals came within a minute of each other.
  const std::vector<std::string> lines = Refusals();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "HTTP connection refused for 127.0.0.2 (MaxConnectionsPerAddress): 1 refusal since "
            "the last line");
}

TEST_F(AddressBudgetTest, ASlotIsFreedWhenItsConnectionClosesHoweverItEnds) {
  StartBudgetServer();
  std::vector<HttpConnection> held;
  Hold(kCapped, kBudget, held);
  ExpectBusy(ExchangeFrom(kCapped));
  // Half are answered and closed by the server; the client closes or resets the others
  // mid-request.
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      const HttpResponse reply = Finish(held[i]);
      ASSERT_TRUE(reply) << reply.error;
      EXPECT_EQ(reply.body, "seen /held");
    } else if (i % 4 == 1) {
      held[i].Close();
    } else {
      held[i].Reset();
    }
  }
  held.clear();
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));

  // Every place came back, and only once: the whole budget again, and no more.
  Hold(kCapped, kBudget, held);
  ExpectBusy(ExchangeFrom(kCapped));
  for (HttpConnection& connection : held) {
    const HttpResponse reply = Finish(connection);
    ASSERT_TRUE(reply) << reply.error;
  }
  const HttpResponse after = ExchangeFrom(kCapped);
  ASSERT_TRUE(after) << after.error;
  EXPECT_EQ(after.body, "seen /other");
}

TEST_F(AddressBudgetTest, RefusalsAreLoggedOncePerAddressPerMinuteWithTheirCount) {
  constexpr std::string_view kSecond = "127.0.0.5";
  StartBudgetServer(1);
  std::vector<HttpConnection> held;
  Hold(kCapped, 1, held);
  Hold(kSecond, 1, held);
  struct Step {
    std::chrono::seconds at;  // since the first refusal
    std::string_view source;
    std::string_view line;  // "" when none is written
  };
  const Step kSteps[] = {
      {0s, kCapped, "127.0.0.2 (MaxConnectionsPerAddress): 1 refusal since the last line"},
      {0s, kCapped, ""},
      {0s, kSecond, "127.0.0.5 (MaxConnectionsPerAddress): 1 refusal since the last line"},
      {0s, kCapped, ""},
      {59s, kCapped, ""},
      {60s, kCapped, "127.0.0.2 (MaxConnectionsPerAddress): 4 refusals since the last line"},
      {61s, kSecond, "127.0.0.5 (MaxConnectionsPerAddress): 1 refusal since the last line"},
      {90s, kCapped, ""},
  };
  const Clock::time_point t0 = clock_.Now();
  std::size_t seen_lines = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " s, " + std::string(step.source));
    clock_.Advance(t0 + step.at - clock_.Now());
    ExpectBusy(ExchangeFrom(step.source));
    // The line is written before the refused connection is closed, so it is there now.
    const std::vector<std::string> lines = Refusals();
    if (step.line.empty()) {
      EXPECT_EQ(lines.size(), seen_lines);
    } else {
      ASSERT_EQ(lines.size(), seen_lines + 1);
      EXPECT_EQ(lines.back(), "HTTP connection refused for " + std::string(step.line));
    }
    seen_lines = lines.size();
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(AddressBudgetTest, RefusalsTakeNoThreadAndTheWaitingOneServesOtherAddresses) {
  HttpServerOptions options = TestOptions();
  options.max_connections_per_address = kBudget;
  options.max_connections = kBudget + 1;  // one place beyond the held ones
  options.request_timeout = kHung;
  options.min_data_rate = 0;
  StartServer(options);
  std::vector<HttpConnection> capped;
  Hold(kCapped, kBudget, capped);
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    ExpectBusy(ExchangeFrom(kCapped));
  }
  EXPECT_EQ(server_->ActiveConnections(), kBudget);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
  const HttpResponse other = ExchangeFrom(kOther);
  ASSERT_TRUE(other) << other.error;
  EXPECT_EQ(other.body, "seen /other");
  for (HttpConnection& held : capped) {
    const HttpResponse reply = Finish(held);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.body, "seen /held");
  }
}

TEST_F(HttpServerTest, WithoutAnAddressBudgetOneAddressMayHoldManyConnections) {
  HttpServerOptions options = TestOptions();
  options.request_timeout = kHung;
  options.min_data_rate = 0;
  ASSERT_EQ(options.max_connections_per_address, 0u);  // the listener's default: no budget
  StartServer(options);
  std::vector<HttpConnection> held;
  for (int i = 0; i < 40; ++i) {
    held.emplace_back(server_->Port(), kHung, kCapped);
    ASSERT_TRUE(held.back().Send(kHeldStart, kHung)) << held.back().Error();
  }
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == held.size(); }));
  for (HttpConnection& connection : held) {
    connection.Send("Host: x\r\n\r\n", kHung);
    const HttpResponse reply = ResponseToClose(connection);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.body, "seen /held");
  }
}

}  // namespace
}  // namespace acesso
