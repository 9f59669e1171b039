#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"
#include "tests/platform/http/http_server_fixture.h"

// Delayed answers: an answer that waits holds no handler thread nor connection place, and the
// bounds on how many wait, in all and per client address.

namespace acesso {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Eventually;
using test::HttpConnection;
using test::HttpResponse;
using test::HttpServerTest;
using test::kCapped;
using test::kHung;
using test::kOther;
using test::kProxy;
using test::Received;

// A handler whose answers to "/late<ms>" wait that many milliseconds; others go at once.
void AnswerLate(TWebRequest& request, TWebResponse& response) {
  response.Content = "seen " + request.PathInfo;
  response.SetCustomHeader("X-Late", "yes");
  if (request.PathInfo.starts_with("/late")) {
    response.SendDelay = std::chrono::milliseconds(std::stoll(request.PathInfo.substr(5)));
  }
}

constexpr std::string_view kHour = "3600000";

TEST_F(HttpServerTest, ADelayedAnswerComesWholeAndNoSoonerThanItsDelay) {
  StartServer(TestOptions(), AnswerLate);
  struct Case {
    std::string method;
    std::string body;  // what the client gets after the head
  };
  const Case kCases[] = {{"GET", "seen /late400"}, {"HEAD", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    const std::uint64_t bytes_before = body_bytes_.load();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    const auto sent = Clock::now();
    ASSERT_TRUE(client.Send(c.method + " /late400 HTTP/1.1\r\nHost: x\r\n\r\n", kHung));
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    ASSERT_TRUE(received.first_byte.has_value());
    EXPECT_GE(*received.first_byte - sent, 400ms);
    EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << received.bytes;
    EXPECT_NE(received.bytes.find("\r\nX-Late: yes\r\n"), std::string::npos);
    EXPECT_NE(received.bytes.find("\r\nContent-Length: 13\r\n"), std::string::npos);
    EXPECT_TRUE(received.bytes.ends_with("\r\n\r\n" + c.body)) << received.bytes;
    EXPECT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 0; }));
    EXPECT_EQ(body_bytes_.load() - bytes_before, c.body.size()) << "counted as sent";
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(HttpServerTest, DelayedAnswersHoldNoHandlerThreadNorConnectionPlace) {
  constexpr std::size_t kWaiting = 10;
  HttpServerOptions options = TestOptions();
  options.max_connections = 2;
  StartServer(options, AnswerLate);
  std::vector<HttpConnection> late;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    HttpConnection& client = late.emplace_back(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send("GET /late" + std::string(kHour) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // One at a time: with two places, a third connection would only wait in the backlog if
    // the waiting answers held theirs.
    ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == i + 1; }));
  }
  // The last connection counts itself out just after its answer starts waiting.
  EXPECT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }))
      << server_->ActiveConnections();
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
  ExpectNormalRequestServed();
  EXPECT_EQ(server_->WaitingAnswers(), kWaiting);
  for (HttpConnection& client : late) EXPECT_FALSE(client.Readable(0ms));
}

TEST_F(HttpServerTest, StopClosesTheWaitingAnswersUnsent) {
  StartServer(TestOptions(), AnswerLate);
  std::vector<HttpConnection> late;
  for (int i = 0; i < 3; ++i) {
    HttpConnection& client = late.emplace_back(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send("GET /late" + std::string(kHour) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 3; }));
  // An hour's delay: only the stop can end these before the test's own time-out.
  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(server_->WaitingAnswers(), 0u);
  for (HttpConnection& client : late) {
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    EXPECT_EQ(received.bytes, "");
  }
  const std::vector<std::string> log = Log();
  EXPECT_EQ(log.size(), late.size());
  for (const std::string& line : log) {
    EXPECT_TRUE(line.ends_with(" writing the delayed response 200 OK: the server is stopping"))
        << line;
  }
}

TEST_F(HttpServerTest, PastTheBoundOfWaitingAnswersAnAnswerGoesAtOnce) {
  HttpServerOptions options = TestOptions();
  options.max_delayed_answers = 2;
  StartServer(options, AnswerLate);
  std::vector<HttpConnection> late;
  for (int i = 0; i < 2; ++i) {
    HttpConnection& client = late.emplace_back(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send("GET /late" + std::string(kHour) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 2; }));
  const HttpResponse third =
      Exchange("GET /late" + std::string(kHour) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(third) << third.error;
  EXPECT_EQ(third.body, "seen /late" + std::string(kHour));
  EXPECT_EQ(server_->WaitingAnswers(), 2u);
}

// A request whose answer waits an hour, on behalf of `forwarded` unless that is empty.
std::string LateRequest(std::string_view forwarded = {}) {
  std::string request = "GET /late" + std::string(kHour) + " HTTP/1.1\r\nHost: x\r\n";
  if (!forwarded.empty()) request += "X-Forwarded-For: " + std::string(forwarded) + "\r\n";
  return request + "\r\n";
}

// A few throttled addresses cannot take every place: past its own budget (64 by default) an
// address's answer goes at once, while another address's answer still waits.
TEST_F(HttpServerTest, PastItsAddressesBudgetOfWaitingAnswersAnAnswerGoesAtOnce) {
  const HttpServerOptions options = TestOptions();
  ASSERT_EQ(options.max_delayed_answers_per_address, 64u);
  ASSERT_EQ(options.max_delayed_answers, 1024u);
  StartServer(options, AnswerLate);
  std::vector<HttpConnection> waiting;
  for (std::size_t i = 0; i < 64; ++i) {
    HttpConnection& client = waiting.emplace_back(server_->Port(), kHung, kCapped);
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send(LateRequest(), kHung)) << client.Error();
  }
  ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 64; }));

  HttpConnection over(server_->Port(), kHung, kCapped);
  const HttpResponse at_once = over.Exchange(LateRequest(), kHung);
  ASSERT_TRUE(at_once) << at_once.error;
  EXPECT_EQ(at_once.body, "seen /late" + std::string(kHour));
  EXPECT_EQ(server_->WaitingAnswers(), 64u);

  HttpConnection& other = waiting.emplace_back(server_->Port(), kHung, kOther);
  ASSERT_TRUE(other.Connected()) << other.Error();
  ASSERT_TRUE(other.Send(LateRequest(), kHung)) << other.Error();
  ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 65; }));
  for (HttpConnection& client : waiting) EXPECT_FALSE(client.Readable(0ms));
}

// Behind a trusted proxy each forwarded client has a budget of its own, as the throttle counts
// it; a peer that is not trusted is budgeted by its own address whatever it forwards.
TEST_F(HttpServerTest, AProxysClientsHaveABudgetOfWaitingAnswersEach) {
  HttpServerOptions options = TestOptions();
  options.max_delayed_answers_per_address = 2;
  options.trusted_proxies = {std::string(kProxy)};
  StartServer(options, AnswerLate);
  struct Step {
    std::string_view source, forwarded;
    bool waits;
  };
  constexpr Step kSteps[] = {
      {kProxy, "198.51.100.1", true},
      {kProxy, "6.6.6.6, 198.51.100.1", true},  // the proxy's entry is the last
      {kProxy, "198.51.100.1", false},          // past 198.51.100.1's two
      {kProxy, "198.51.100.2", true},
      {kProxy, "", true},  // no header: the proxy's own address
      {kProxy, "", true},
      {kProxy, "", false},
      {kCapped, "198.51.100.3", true},  // not trusted: its own address's budget
      {kCapped, "198.51.100.4", true},
      {kCapped, "198.51.100.5", false},
      {kOther, "", true},
  };
  std::vector<HttpConnection> waiting;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.source) + " for " + std::string(step.forwarded));
    HttpConnection client(server_->Port(), kHung, step.source);
    ASSERT_TRUE(client.Connected()) << client.Error();
    if (step.waits) {
      ASSERT_TRUE(client.Send(LateRequest(step.forwarded), kHung)) << client.Error();
      waiting.push_back(std::move(client));
      ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == waiting.size(); }));
    } else {
      const HttpResponse at_once = client.Exchange(LateRequest(step.forwarded), kHung);
      ASSERT_TRUE(at_once) << at_once.error;
      EXPECT_EQ(at_once.body, "seen /late" + std::string(kHour));
      EXPECT_EQ(server_->WaitingAnswers(), waiting.size());
    }
  }
  for (HttpConnection& client : waiting) EXPECT_FALSE(client.Readable(0ms));
}

}  // namespace
}  // namespace acesso
