#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/http_server.h"
#include "tests/platform/http/http_server_fixture.h"

// The intake: accepting, reading under the deadlines and the minimum rate, the memory of the
// requests being read, the handler threads, the log of failures, the stop.

namespace acesso {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Eventually;
using test::Header;
using test::HttpConnection;
using test::HttpResponse;
using test::HttpServerTest;
using test::kHung;
using test::ParseResponse;
using test::Received;
using test::ResponseToClose;

TEST_F(HttpServerTest, SlowRequestGets408AfterTheTotalTimeNotPerRead) {
  struct Case {
    std::string_view label;
    std::string_view start;  // sent at once
    std::string trickle;     // then one byte every 50 ms, far below the time-out per read
    std::string_view log;    // what the server was doing when it cut
  };
  // 200 bytes trickle for 10 s: a time-out per read would let them all through, then cut only
  // once the client has gone quiet.
  const Case cases[] = {
      {"trickled head", "GET / HTTP/1.1\r\n", "X-Slow: " + std::string(192, 'a'),
       "reading the head"},
      {"trickled body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       std::string(200, 'b'), "reading the body"},
      {"silent client", "", "", "reading the head"},
  };
  HttpServerOptions options = TestOptions();
  StartServer(options);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Before the connection exists, so the server's clock for this request cannot start
    // earlier: the time up to the answer bounds the server's own from above.
    const auto before_connect = Clock::now();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    client.Send(c.start, kHung);
    std::size_t sent = 0;
    bool answered = false;
    while (sent < c.trickle.size() && !answered) {
      if (client.Send(c.trickle.substr(sent, 1), kHung)) ++sent;
      answered = client.Readable(50ms);
    }
    // Once the trickle is out, only the hang guard: how soon the answer comes is no check.
    answered = answered || client.Readable(kHung);
    ASSERT_TRUE(answered);
    const auto answered_at = Clock::now();
    EXPECT_GE(answered_at - before_connect, options.request_timeout);  // not cut early
    if (!c.trickle.empty()) {
      EXPECT_LT(sent, c.trickle.size()) << "cut only once the client went quiet: per read";
    }
    const HttpResponse reply = ResponseToClose(client);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(Header(reply, "Connection"), "close");
    ExpectNormalRequestServed();
    client.ShutdownWrite();  // ends the server's lingering, after which it logs
    ASSERT_TRUE(Eventually([&] { return Log().size() == i + 1; }));
    EXPECT_NE(Log().back().find(std::string(c.log) + ": not complete within 2000 ms"),
              std::string::npos)
        << Log().back();
  }
  EXPECT_EQ(Seen().size(), std::size(cases));  // only the normal requests reached the handler
}

TEST_F(HttpServerTest, AClientBelowTheMinimumRateAfterItsGraceGets408BeforeTheTotalTime) {
  // What the client sends, then how long it waits before the next step.
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause;
  };
  const auto every = [](std::string piece, std::chrono::milliseconds pause, std::size_t times) {
    return std::vector<Step>(times, Step{std::move(piece), pause});
  };
  struct Case {
    std::string_view label;
    std::chrono::milliseconds request_timeout;
    std::vector<Step> steps;
    std::string_view status;
    std::string_view log;  // after "HTTP 127.0.0.1:<client port> "; empty: no line
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  std::vector<Case> cases;
  {
    // 10 B/s: far below the rate, long before the total time could have passed.
    std::vector<Step> steps{{"GET / HTTP/1.1\r\n", 0ms}};
    const auto trickle = every("a", 100ms, 100);
    steps.insert(steps.end(), trickle.begin(), trickle.end());
    cases.push_back({"head trickled at 10 B/s", 10s, steps, "HTTP/1.1 408 Request Timeout",
                     "reading the head: below 500 bytes/s after 300 ms; answered 408 Request "
                     "Timeout"});
  }
  {
    std::vector<Step> steps{{post + "1000\r\n\r\n", 0ms}};
    const auto trickle = every("b", 100ms, 100);
    steps.insert(steps.end(), trickle.begin(), trickle.end());
    cases.push_back({"body trickled at 10 B/s", 10s, steps, "HTTP/1.1 408 Request Timeout",
                     "reading the body: below 500 bytes/s after 300 ms; answered 408 Request "
                     "Timeout"});
  }
  {
    // 2,000 B/s in pieces, four times the rate: judged on the average, never cut.
    std::vector<Step> steps{{post + "3000\r\n\r\n", 0ms}};
    const auto pieces = every(std::string(200, 'c'), 100ms, 15);
    steps.insert(steps.end(), pieces.begin(), pieces.end());
    cases.push_back({"body at 2000 B/s in pieces", 10s, steps, "HTTP/1.1 200 OK", ""});
  }
  // A burst earns the quiet after it: 2,000 bytes keep 500 B/s for 4 s.
  cases.push_back(
      {"a burst, a pause, the rest",
       10s,
       {{post + "3000\r\n\r\n" + std::string(2000, 'd'), 1000ms}, {std::string(1000, 'd'), 0ms}},
       "HTTP/1.1 200 OK",
       ""});
  {
    // Fast enough, but the request never ends: the total time still cuts it.
    std::vector<Step> steps{{post + "100000\r\n\r\n", 0ms}};
    const auto pieces = every(std::string(200, 'e'), 100ms, 400);
    steps.insert(steps.end(), pieces.begin(), pieces.end());
    cases.push_back({"fast enough but never finished", 2s, steps, "HTTP/1.1 408 Request Timeout",
                     "reading the body: not complete within 2000 ms; answered 408 Request "
                     "Timeout"});
  }
  // Nothing sent: the rate starts at the first byte, so only the total time applies.
  cases.push_back({"silent client",
                   2s,
                   {},
                   "HTTP/1.1 408 Request Timeout",
                   "reading the head: not complete within 2000 ms; answered 408 Request Timeout"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpServerOptions options = TestOptions();
    options.request_timeout = c.request_timeout;
    options.min_data_rate = 500;
    options.min_rate_grace = 300ms;
    StartServer(options);
    const std::size_t before = Log().size();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    const std::string prefix = "HTTP 127.0.0.1:" + std::to_string(client.LocalPort()) + " ";
    bool answered = false;
    for (std::size_t i = 0; i < c.steps.size() && !answered; ++i) {
      ASSERT_TRUE(client.Send(c.steps[i].bytes, kHung)) << client.Error();
      answered = client.Readable(c.steps[i].pause);
    }
    const HttpResponse reply = ResponseToClose(client);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), c.status);
    client.ShutdownWrite();  // ends the server's lingering, after which it logs
    if (c.log.empty()) {
      server_->Stop();  // joins the connection thread: any line it had would be logged now
      EXPECT_EQ(Log().size(), before);
    } else {
      ASSERT_TRUE(Eventually([&] { return Log().size() > before; }));
      EXPECT_EQ(Log().back(), prefix + std::string(c.log));
    }
  }
}

TEST_F(HttpServerTest, EachConnectionEndingOnAnErrorLogsOneLineWithItsCause) {
  enum class Then {
    kRead,              // read the answer until the server closes
    kHalfCloseAndRead,  // stop sending, then read
    kClose,             // close at once
    kResetOnceTaken,    // reset once a thread serves the connection
    kLeaveUnread,       // never read the answer
  };
  struct Case {
    std::string_view label;
    std::string request;
    Then then;
    std::string_view line;  // after "HTTP 127.0.0.1:<client port> "
  };
  const std::string long_value(std::size_t{9} << 10, 'v');
  const std::string long_target(std::size_t{9} << 10, 'a');
  const Case cases[] = {
      {"silent client", "", Then::kRead,
       "reading the head: not complete within 2000 ms; answered 408 Request Timeout"},
      {"body never finished", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
       Then::kRead, "reading the body: not complete within 2000 ms; answered 408 Request Timeout"},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + long_value + "\r\n\r\n",
       Then::kRead,
       "reading the head: refused (head over the limit); answered 431 Request Header Fields Too "
       "Large"},
      {"request line over the limit", "GET /" + long_target + " HTTP/1.1\r\n\r\n", Then::kRead,
       "reading the head: refused (request line over the limit); answered 414 URI Too Long"},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", Then::kRead,
       "reading the head: refused (body over the limit); answered 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
       Then::kRead,
       "reading the body: refused (body over the limit); answered 413 Payload Too Large"},
      {"ambiguous framing", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       Then::kRead, "reading the head: refused (ambiguous framing); answered 400 Bad Request"},
      {"bad syntax, as the parser names it",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       Then::kRead,
       "reading the head: refused (bad syntax: multiple Content-Length); answered 400 Bad Request"},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n", Then::kRead,
       "reading the head: refused (obsolete line folding); answered 400 Bad Request"},
      {"target not validly encoded", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", Then::kRead,
       "decoding the request: refused (target not validly encoded); answered 400 Bad Request"},
      {"form body not validly encoded",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 5\r\n\r\na=%G1",
       Then::kRead,
       "decoding the request: refused (form body not validly encoded); answered 400 Bad Request"},
      {"body cut short by the client", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
       Then::kHalfCloseAndRead,
       "reading the body: refused (the client stopped sending mid-request); answered 400 Bad "
       "Request"},
      {"closed before sending", "", Then::kClose,
       "reading the head: the client closed the connection before sending a request"},
      {"reset mid-head", "GET / HTTP/1.1\r\nHost: x\r\n", Then::kResetOnceTaken,
       "reading the head: Connection reset by peer"},
      {"handler throws Error", "GET /throw/error HTTP/1.1\r\nHost: x\r\n\r\n", Then::kRead,
       "handling GET /throw/error: falhou; answered 500 Internal Server Error"},
      {"handler throws something else", "GET /throw/other HTTP/1.1\r\nHost: x\r\n\r\n", Then::kRead,
       "handling GET /throw/other: a non-standard exception; answered 500 Internal Server Error"},
      {"control bytes from the client stay escaped",
       "GET /throw/error%0AHTTP%20forged HTTP/1.1\r\nHost: x\r\n\r\n", Then::kRead,
       "handling GET /throw/error\\x0AHTTP forged: falhou; answered 500 Internal Server Error"},
      {"response not taken in time", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", Then::kLeaveUnread,
       "writing the response 200 OK: not all sent within 300 ms"},
  };
  HttpServerOptions options = TestOptions();
  options.write_timeout = 300ms;
  StartServer(options, [](TWebRequest& request, TWebResponse& response) {
    if (request.PathInfo.starts_with("/throw/error")) throw Error("falhou");
    if (request.PathInfo == "/throw/other") throw 42;
    // Far more than the socket buffers of both ends hold.
    if (request.PathInfo == "/big") {
      response.Content.assign(std::size_t{64} << 20, 'x');
    } else {
      response.Content = "seen " + request.PathInfo;
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = Log().size();
    std::string expected;
    {
      HttpConnection client(server_->Port(), kHung);
      ASSERT_TRUE(client.Connected()) << client.Error();
      expected = "HTTP 127.0.0.1:" + std::to_string(client.LocalPort()) + " " + std::string(c.line);
      client.Send(c.request, kHung);
      switch (c.then) {
        case Then::kRead:
          EXPECT_TRUE(client.ReadToClose(kHung).closed) << client.Error();
          break;
        case Then::kHalfCloseAndRead:
          client.ShutdownWrite();
          EXPECT_TRUE(client.ReadToClose(kHung).closed) << client.Error();
          break;
        case Then::kClose:
          break;
        case Then::kResetOnceTaken:
          ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 1; }));
          client.Reset();
          break;
        case Then::kLeaveUnread:
          ASSERT_TRUE(Eventually([&] { return Log().size() > before; }));
          break;
      }
    }
    ASSERT_TRUE(Eventually([&] { return Log().size() > before; }));
    ExpectNormalRequestServed();
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), expected);
  }
}

TEST_F(HttpServerTest, WithoutALogFailuresAreAnsweredAndNothingIsWritten) {
  HttpServerOptions options = TestOptions();
  options.log = nullptr;
  StartServer(options, [](TWebRequest& request, TWebResponse& response) {
    if (request.PathInfo == "/throw") throw Error("falhou");
    response.Content = "seen " + request.PathInfo;
  });
  struct Case {
    std::string_view request;
    std::string_view status_line;
  };
  const Case cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"GET / HTTP/1.1\r\n", "HTTP/1.1 408 Request Timeout"},
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> status_lines;
  for (const Case& c : cases) {
    const HttpResponse reply = Exchange(c.request);
    status_lines.push_back(reply ? reply.StatusLine() : "no reply");
  }
  { HttpConnection closes_at_once(server_->Port(), kHung); }
  server_->Stop();  // every connection thread has finished with its connection
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(status_lines[i], cases[i].status_line) << cases[i].request;
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(HttpServerTest, BindToATakenPortThrowsTheOperatorMessage) {
  StartServer();
  HttpServerOptions options = TestOptions();
  options.port = server_->Port();
  HttpServer second(options, [](TWebRequest&, TWebResponse&) {});
  try {
    second.Start();
    FAIL() << "Start() bound a port that is taken";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
  }
  ExpectNormalRequestServed();  // the first listener is untouched
}

TEST_F(HttpServerTest, StopClosesConnectionsHeldMidRequestAndJoins) {
  HttpServerOptions options = TestOptions();
  options.request_timeout = 60s;  // only Stop() can end these connections
  StartServer(options);
  std::vector<HttpConnection> clients;
  for (int i = 0; i < 3; ++i) {
    HttpConnection& client = clients.emplace_back(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", kHung);
  }
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 3; }));

  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  for (HttpConnection& client : clients) {
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    EXPECT_EQ(received.bytes.find("200 OK"), std::string::npos);
  }
  EXPECT_TRUE(Seen().empty());
  const std::vector<std::string> log = Log();  // complete: every thread has been joined
  EXPECT_EQ(log.size(), clients.size());
  // Each says so, whether or not its I/O thread had read its head yet.
  for (const std::string& line : log) {
    EXPECT_TRUE(line.ends_with(" reading the body: the server is stopping") ||
                line.ends_with(" reading the head: the server is stopping"))
        << line;
  }
  HttpConnection late(server_->Port(), kHung);
  EXPECT_FALSE(late.Connected());  // the listener is closed
}

TEST_F(HttpServerTest, HandlerExceptionGives500AndTheThreadServesOn) {
  HttpServerOptions options = TestOptions();
  options.max_connections = 1;  // the same thread must serve the request after the throw
  StartServer(options, [](TWebRequest& request, TWebResponse& response) {
    response.Content = "partial";
    if (request.PathInfo == "/error") throw Error("falhou");
    if (request.PathInfo == "/std") throw std::out_of_range("index");
    if (request.PathInfo == "/other") throw 42;
    response.Content = "seen " + request.PathInfo;
  });
  for (std::string_view path : {"/error", "/std", "/other"}) {
    SCOPED_TRACE(path);
    const HttpResponse reply =
        Exchange("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(Header(reply, "Connection"), "close");
    EXPECT_EQ(reply.body.find("partial"), std::string::npos);
    ExpectNormalRequestServed();
  }
}

TEST_F(HttpServerTest, ConcurrentClientsAreAllServedAndLeaveNothingBusy) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 25;
  HttpServerOptions options = TestOptions();
  options.max_connections = 4;  // fewer than the clients: the backlog and the cap both work
  options.handler_threads = 2;
  options.backlog = 64;
  options.request_timeout = kHung;
  StartServer(options);

  std::atomic<int> good = 0;
  std::atomic<std::uint64_t> expected_bytes = 0;
  {
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kRequestsEach; ++i) {
          const std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
          const HttpResponse reply = Exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
          if (reply && reply.body == "seen " + path) ++good;
          expected_bytes += ("seen " + path).size();
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
  EXPECT_EQ(body_bytes_.load(), expected_bytes.load());
  EXPECT_TRUE(Eventually(
      [&] { return server_->ActiveConnections() == 0 && server_->HandlerThreadsBusy() == 0; }));
  ExpectNormalRequestServed();
  EXPECT_TRUE(Log().empty());
}

TEST_F(HttpServerTest, SlowConnectionsAreAcceptedAsTheyComeAndHoldNoHandlerThread) {
  constexpr std::size_t kHeld = 24;
  HttpServerOptions options = TestOptions();
  options.request_timeout = kHung;
  options.min_data_rate = 0;
  options.backlog = 4;  // fewer than the held connections: they must be accepted as they come
  options.handler_threads = 2;  // fewer than the held connections too
  StartServer(options);
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave);
    std::vector<HttpConnection> held;
    for (std::size_t i = 0; i < kHeld; ++i) {
      held.emplace_back(server_->Port(), kHung);
      ASSERT_TRUE(held.back().Send("GET /held HTTP/1.1\r\n", kHung)) << held.back().Error();
    }
    ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == kHeld; }));
    EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
    ExpectNormalRequestServed();  // beside them all
    for (HttpConnection& connection : held) {
      connection.Send("Host: x\r\n\r\n", kHung);
      const HttpResponse reply = ResponseToClose(connection);
      ASSERT_TRUE(reply) << reply.error;
      EXPECT_EQ(reply.body, "seen /held");
    }
    EXPECT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(HttpServerTest, StopAfterServingReturnsJoinsAndClosesTheListener) {
  constexpr std::size_t kServed = 16;
  HttpServerOptions options = TestOptions();
  options.request_timeout = kHung;
  options.min_data_rate = 0;
  StartServer(options);
  {
    std::vector<HttpConnection> held;
    for (std::size_t i = 0; i < kServed; ++i) {
      held.emplace_back(server_->Port(), kHung);
      ASSERT_TRUE(held.back().Send("GET /held HTTP/1.1\r\n", kHung)) << held.back().Error();
    }
    ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == kServed; }));
    for (HttpConnection& connection : held) {
      connection.Send("Host: x\r\n\r\n", kHung);
      ASSERT_TRUE(ResponseToClose(connection));
    }
  }
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));

  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
  EXPECT_TRUE(Log().empty());  // the stop is no accept error
  HttpConnection late(server_->Port(), kHung);
  EXPECT_FALSE(late.Connected());
}

// Past the memory budget of the requests being read, the connection reading slowest (the
// lowest average since its first byte) is answered 503 and closed, and only as many as it takes.
TEST_F(HttpServerTest, PastTheMemoryOfRequestsBeingReadTheSlowestIsCutFirst) {
  HttpServerOptions options = TestOptions();
  options.io_threads = 1;  // one thread: its share is the whole budget
  // What has come of a body of 100,000 bytes holds 128 KiB of room for it and up to 32 KiB
  // of buffer, one of 150,000 bytes 256 KiB and as much: the three do not fit, any two do.
  options.max_request_memory = 500 << 10;
  options.request_timeout = kHung;
  options.min_data_rate = 0;
  StartServer(options, [](TWebRequest& request, TWebResponse& response) {
    response.Content = "seen " + request.PathInfo;
  });
  constexpr std::size_t kRest = 10;  // each body's end, sent once the cut is seen
  const auto start = [](std::string_view path, std::size_t sent, char c) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(sent + kRest) + "\r\n\r\n" + std::string(sent, c);
  };
  HttpConnection slowest(server_->Port(), kHung);
  HttpConnection slower(server_->Port(), kHung);
  HttpConnection fast(server_->Port(), kHung);
  ASSERT_TRUE(slowest.Send(start("/slowest", 100'000, 'a'), kHung));
  std::this_thread::sleep_for(300ms);  // the same bytes in less time: a higher average
  ASSERT_TRUE(slower.Send(start("/slower", 100'000, 'b'), kHung));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(slowest.Readable(0ms));  // the two fit
  ASSERT_TRUE(fast.Send(start("/fast", 150'000, 'c'), kHung));

  const HttpResponse cut = ResponseToClose(slowest);
  ASSERT_TRUE(cut) << cut.error;
  EXPECT_EQ(cut.StatusLine(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(Header(cut, "Retry-After"), "10");
  for (auto [connection, path] : {std::pair{&fast, "/fast"}, std::pair{&slower, "/slower"}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(connection->Send(std::string(kRest, 'd'), kHung));
    const HttpResponse kept = ResponseToClose(*connection);
    ASSERT_TRUE(kept) << kept.error;
    EXPECT_EQ(kept.body, "seen " + std::string(path));
  }

  slowest.ShutdownWrite();  // ends the server's lingering, after which it logs
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }));
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(
      log[0].ends_with(" reading the body: cut as the slowest while the requests being "
                       "read held more than their memory budget; answered 503 Service "
                       "Unavailable"))
      << log[0];
}

// A client socket opened before the descriptors run out, so that it can still connect after.
class RawClient {
 public:
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the peer's close, within `limit`.
  std::string ReadToClose(std::chrono::milliseconds limit) {
    std::string bytes;
    const auto deadline = Clock::now() + limit;
    std::array<char, 4096> buffer;
    while (Clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
  }

 private:
  int fd_;
};

TEST_F(HttpServerTest, OutOfDescriptorsTheAcceptPausesAndRetriesThenServes) {
  StartServer();
  // Served once first, so that the I/O threads run before the descriptors run out (as the
  // program's have long before then; UBSan's first check of a type needs a descriptor).
  ExpectNormalRequestServed();
  RawClient client;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  const auto from = Clock::now();
  const bool connected = client.Connect(server_->Port());  // accept() now has no descriptor
  const std::string kPaused =
      "HTTP listener accepting a connection: Too many open files; retrying in 50 ms";
  const bool paused = Eventually([&] { return !Log().empty(); });
  std::this_thread::sleep_for(200ms);  // several pauses' worth
  const std::vector<std::string> during = Log();
  const auto elapsed = Clock::now() - from;
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(paused);

  // One line per pause at most, and a pause lasts 50 ms: the accept did not spin.
  ASSERT_FALSE(during.empty());
  EXPECT_LE(static_cast<long long>(during.size()), elapsed / 50ms + 1);
  for (const std::string& line : during) EXPECT_EQ(line, kPaused);
  ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  const HttpResponse reply = ParseResponse(client.ReadToClose(kHung));
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.body, "seen /after");
}

}  // namespace
}  // namespace acesso
