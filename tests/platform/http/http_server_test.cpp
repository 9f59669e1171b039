/*
 * Runs a real HttpServer on loopback and checks three things: the bytes a client gets, the
 * requests the handler saw and the lines the log callback received. The callbacks run on the
 * server's threads and leave what they saw in fixture members, guarded by a mutex or atomic; the
 * test body sends raw request bytes, usually reads to the server's close, and then examines
 * copies. Closing, counting and logging can lag behind the answer, so such state is awaited by
 * polling under a long hang guard instead of being read once. Later tests hold connections open
 * with unfinished heads or delayed answers to fill caps and budgets, and then check who is served,
 * refused or cut.
 */
#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/mutex.h"
#include "tests/support/http_client.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpConnection;
using test::HttpResponse;
using test::ParseResponse;
using test::Received;

// Every wait for the server below ends by this hang guard, far beyond anything a busy machine
// takes: past it the test fails as hung, and it bounds no latency.
constexpr std::chrono::milliseconds kHung = 120s;

// The first field called exactly `name`, in the server's own spelling; "" when there is none.
std::string Header(const HttpResponse& response, std::string_view name) {
  // Walks the fields in the order they arrived and compares names with their case, so "connection"
  // would not match "Connection". Of a repeated name, such as Set-Cookie, only the first value
  // comes back.
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// Everything the server sent on `client` until its close, parsed as one whole response.
HttpResponse ResponseToClose(HttpConnection& client) {
  const Received received = client.ReadToClose(kHung);
  // Bytes without a close are not taken as a response, even if they look whole: the result carries
  // the client's error instead, which the callers print when their ASSERT_TRUE(reply) fails.
  if (!received.closed) {
    HttpResponse response;
    response.error = client.Error();
    return response;
  }
  return ParseResponse(received.bytes);
}

// Everything the server sent on `client` until its close, parsed as the head of one response
// to a HEAD: `error` when it is not a whole head or any byte follows it.
HttpResponse HeadResponseToClose(HttpConnection& client) {
  namespace http = boost::beast::http;
  HttpResponse response;
  const Received received = client.ReadToClose(kHung);
  if (!received.closed) {
    response.error = client.Error();
    return response;
  }
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to a HEAD has no body whatever its Content-Length says
  boost::system::error_code ec;
  // put() returns how many bytes the parser used. With the body skipped it stops at the blank line
  // that ends the head, so the count shows whether something came after it.
  const std::size_t used = parser.put(boost::asio::buffer(received.bytes), ec);
  if (ec || !parser.is_done()) {
    response.error = "not one whole head: " + (ec ? ec.message() : "cut short");
    return response;
  }
  // If the head took 120 of 125 bytes, the error reads "5 bytes after the head". This is what
  // catches a body sent in answer to a HEAD, which an ordinary response parser would accept as the
  // body.
  if (used != received.bytes.size()) {
    response.error = std::to_string(received.bytes.size() - used) + " bytes after the head";
    return response;
  }
  const auto& message = parser.get();
  response.version = static_cast<int>(message.version());
  response.status = static_cast<int>(message.result_int());
  response.reason = std::string(message.reason());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Set by hand because this response is filled field by field here and not by ParseResponse();
  // the close itself was checked at the top.
  response.closed = true;
  return response;
}

// Waits for a condition that another thread makes true; false once the hang guard passes.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = kHung) {
  // The predicate runs before the deadline is looked at, so a condition that already holds returns
  // at once without a sleep. It is called again about every millisecond, from the test's thread,
  // so it must take its own locks, as Log() and Seen() do, and have no side effects.
  const auto deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Owns the server under test together with everything its callbacks write to. A test takes
// TestOptions(), changes what it needs, calls StartServer() and then talks to server_->Port().
// Seen() and Log() add up over the whole test, also across several servers, so tests that loop
// over cases compare with a count taken before each case.
class HttpServerTest : public ::testing::Test {
 protected:
  // Options whose log is kept for Log().
  HttpServerOptions TestOptions() {
    HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    // Long enough that a client stalled by a loaded machine between connecting and sending
    // is not cut; the time-out tests wait it out.
    options.request_timeout = 2s;
    options.write_timeout = 2s;
    options.log = [this](std::string_view line) {
      // The server calls this from its own threads while the test may be reading, hence the lock
      // and the copy of the line into a string of its own.
      MutexLock lock(mu_);
      log_.emplace_back(line);
    };
    return options;
  }

  // Starts a server whose handler records each request and answers "seen <path>", unless
  // `respond` is given.
  void StartServer() { StartServer(TestOptions()); }
  void StartServer(HttpServerOptions options, HttpHandler respond = {}) {
    // A second call in one test replaces the server: the new one is constructed first, then the
    // old one is destroyed by the assignment, and only then does the new one start. Seen requests,
    // log lines and the byte count are kept.
    server_ = std::make_unique<HttpServer>(
        std::move(options),
        [this, respond = std::move(respond)](TWebRequest& request, TWebResponse& response) {
          {
            // The lock covers only the copy of the request. A test's handler may block for a long
            // time or throw, and Seen() and Log() need the same mutex; recording first also means
            // a request whose handler throws is still counted as seen.
            MutexLock lock(mu_);
            seen_.push_back(request);
          }
          if (respond) {
            respond(request, response);
          } else {
            response.Content = "seen " + request.PathInfo;
          }
        },
        [this](std::uint64_t bytes) { body_bytes_ += bytes; });
    server_->Start();
  }

  // `request` on a new connection: the whole response and the server's close after it.
  HttpResponse Exchange(std::string_view request) {
    // Opens a fresh connection for each call, which suits a server that closes after its answer.
    return test::HttpExchange(server_->Port(), request, kHung);
  }

  // A plain GET right after a fault must be served normally.
  void ExpectNormalRequestServed() {
    // Assumes a handler that answers "seen <path>", so tests with another handler must keep that
    // reply for "/next". Each call adds one entry to Seen(), which the counts in the callers have
    // to allow for. An ASSERT that fails in here leaves only this helper, not the calling test.
    const HttpResponse reply = Exchange("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "seen /next");
  }

  std::vector<TWebRequest> Seen() {
    MutexLock lock(mu_);
    // Copied under the lock, so the caller may keep references into its copy while further
    // requests arrive.
    return seen_;
  }

  std::vector<std::string> Log() {
    MutexLock lock(mu_);
    return log_;
  }

  Mutex mu_;
  // Copies of the requests in the order in which their handlers began, which for overlapping
  // clients need not be the order of connecting.
  std::vector<TWebRequest> seen_ GUARDED_BY(mu_);
  std::vector<std::string> log_ GUARDED_BY(mu_);
  // Atomic and not under mu_, because the server's byte callback adds to it from its threads. It
  // adds up bytes of bodies sent: a reply of "corpo" adds 5, its head nothing.
  std::atomic<std::uint64_t> body_bytes_ = 0;
  // Declared last, so it is destroyed first: the callbacks given to the server point at the
  // members above, which must outlive it.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, GetReachesHandlerDecodedAndResponseKeepsHeaderOrder) {
  // Headers and cookies are set in the order that the wire check below expects, with the body set
  // last; the default Content-Type is not touched and still comes first.
  StartServer(TestOptions(), [](TWebRequest&, TWebResponse& response) {
    response.StatusCode = 201;
    response.SetCustomHeader("X-First", "1");
    response.SetCustomHeader("Cache-Control", "no-cache");
    TCookie& usr = response.Cookies.Add();
    usr.Name = "usr";
    usr.Value = "maria";
    TCookie& pwd = response.Cookies.Add();
    pwd.Name = "pwd";
    pwd.Value = "x";
    response.Content = "corpo";
  });
  const HttpResponse reply = Exchange(
      "GET /dir%20a/p%C3%A1g+1?x=1&nome=Jo%C3%A3o+da+Silva&e=a%26b&flag HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Cookie: usr=maria; pwd=x\r\n"
      "User-Agent: test\r\n"
      "Cookie: third=3\r\n"
      "\r\n");
  ASSERT_TRUE(reply) << reply.error;

  std::vector<TWebRequest> seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  const TWebRequest& request = seen[0];
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.PathInfo, "/dir a/p\xC3\xA1g+1");  // "+" is a blank only in queries
  EXPECT_EQ(request.Query, "x=1&nome=Jo%C3%A3o+da+Silva&e=a%26b&flag");
  // Fields are split at "&" and "=" before they are decoded, so the "%26" in "a%26b" becomes part
  // of the value and starts no new field. A name without "=" is kept with an empty value. The raw
  // Query checked above keeps its escapes.
  const FieldList query{{"x", "1"}, {"nome", "Jo\xC3\xA3o da Silva"}, {"e", "a&b"}, {"flag", ""}};
  EXPECT_EQ(request.QueryFields, query);
  const FieldList headers{{"Host", "127.0.0.1"},
                          {"Cookie", "usr=maria; pwd=x"},
                          {"User-Agent", "test"},
                          {"Cookie", "third=3"}};
  EXPECT_EQ(request.Headers, headers);
  // Two Cookie headers, one of them with two pairs, give three entries: the first is split at "; "
  // and the second is appended after it, in the order received.
  ASSERT_EQ(request.CookieFields.Count(), 3u);
  EXPECT_EQ(request.CookieFields[0], "usr=maria");
  EXPECT_EQ(request.CookieFields[1], "pwd=x");
  EXPECT_EQ(request.CookieFields[2], "third=3");
  EXPECT_EQ(request.RemoteAddr, "127.0.0.1");
  EXPECT_TRUE(request.ContentFields.empty());

  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 201 Created");
  // Compared as a whole list, so a header that is missing, extra or out of place fails the test.
  // The handler's own headers sit between the default Content-Type and the cookies; the server
  // adds the length and the close at the end.
  const FieldList wire_headers{{"Content-Type", "text/html; charset=UTF-8"},
                               {"X-First", "1"},
                               {"Cache-Control", "no-cache"},
                               {"Set-Cookie", "usr=maria; path=/"},
                               {"Set-Cookie", "pwd=x; path=/"},
                               {"Content-Length", "5"},
                               {"Connection", "close"}};
  EXPECT_EQ(reply.headers, wire_headers);
  EXPECT_EQ(reply.body, "corpo");  // and the server closed right after the body
  EXPECT_EQ(body_bytes_.load(), 5u);
  EXPECT_TRUE(Log().empty());  // a request served is no error
}

TEST_F(HttpServerTest, FormPostReachesHandlerDecoded) {
  struct Case {
    std::string_view label;
    std::string_view content_type;
    std::string_view body;
    FieldList fields;
  };
  // The first body tells the two meanings of plus apart: a bare "+" is a blank, while "%2B" is a
  // plus sign, so "a%2Bb%3D%25" decodes to "a+b=%". A field with nothing after its "=" stays in
  // the list with an empty value.
  const Case cases[] = {
      {"plus and escapes",
       "application/x-www-form-urlencoded",
       "edtUsuario=Jos%C3%A9+Silva&edtSenha=a%2Bb%3D%25&IW_TrackID_=3&vazio=",
       {{"edtUsuario", "Jos\xC3\xA9 Silva"},
        {"edtSenha", "a+b=%"},
        {"IW_TrackID_", "3"},
        {"vazio", ""}}},
      {"media type with parameters, any case",
       "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
       "a=1",
       {{"a", "1"}}},
      {"other media types are not forms", "text/plain", "a=1", {}},
      {"empty body", "application/x-www-form-urlencoded", "", {}},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string request = "POST /EXEC?q=1 HTTP/1.1\r\nHost: x\r\nContent-Type: ";
    request += c.content_type;
    // The length is taken from the body itself, so the empty case sends "Content-Length: 0" and
    // the server has no body to wait for.
    request += "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    request += c.body;
    const HttpResponse reply = Exchange(request);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    std::vector<TWebRequest> seen = Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Method, "POST");
    // The path and the query field of the target must come out the same for each kind of body,
    // with the body's fields kept apart from the query's.
    EXPECT_EQ(seen.back().PathInfo, "/EXEC");
    EXPECT_EQ(seen.back().QueryFields, (FieldList{{"q", "1"}}));
    EXPECT_EQ(seen.back().ContentFields, c.fields);
  }
}

TEST_F(HttpServerTest, RejectsBadRequestsThenServesTheNext) {
  struct Case {
    std::string_view label;
    std::string request;
    std::string_view status_line;
    bool half_close = false;
  };
  // 9 << 10 is 9,216 bytes, enough to pass the limit by itself. The same size is used once in the
  // request line and once in a header, because the two are answered with different statuses, 414
  // and 431.
  const std::string long_target(std::size_t{9} << 10, 'a');
  const std::string long_value(std::size_t{9} << 10, 'v');
  std::string nul_in_value = "GET / HTTP/1.1\r\nHost: x\r\nX-A: a";
  // Appended as a single character: inside the literal, the NUL would end the string when it is
  // converted from a C string, and the rest of the request would be lost.
  nul_in_value += '\0';
  nul_in_value += "b\r\n\r\n";
  // The chunk size is hexadecimal: 100001 is 1,048,577 bytes, the length of the string built after
  // it, so that request is well formed and is refused for its size alone. The declared length of
  // 2,000,000 is sent with no body at all, so its answer has to come from the head.
  const Case cases[] = {
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + long_value + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"request line over the limit", "GET /" + long_target + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"request line over the limit, never ended", "GET /" + long_target,
       "HTTP/1.1 414 URI Too Long"},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"duplicate Content-Length, same value",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"duplicate Content-Length, other value",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding with Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"transfer coding other than chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"bare LF line endings", "GET / HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"bare LF in one header", "GET / HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"NUL in a header", nul_in_value, "HTTP/1.1 400 Bad Request"},
      {"malformed percent-encoding in the target", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"target that is no path", "GET a:b:c HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"malformed percent-encoding in a form",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 5\r\n\r\na=%G1",
       "HTTP/1.1 400 Bad Request"},
      {"body cut short by the client's half-close",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 400 Bad Request",
       true},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    // The result is not checked, because the server may answer and close before it has taken the
    // whole request, as it can with a long target or a large chunk. The response read below
    // decides the case.
    client.Send(c.request, kHung);
    // Ends the client's sending side and leaves its reading side open: the server sees the end
    // after 3 of the 10 declared bytes and can still send its 400.
    if (c.half_close) client.ShutdownWrite();
    const HttpResponse reply = ResponseToClose(client);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), c.status_line);
    EXPECT_EQ(Header(reply, "Connection"), "close");
    EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=UTF-8");
    // The refusal's declared length must agree with the body that came, whatever its text is.
    EXPECT_EQ(Header(reply, "Content-Length"), std::to_string(reply.body.size()));
    // Run after each case, so a refusal that damaged the listener or a thread shows up under the
    // label of the case that caused it.
    ExpectNormalRequestServed();
  }
  // The only paths the handler may have seen are those of the normal requests in between; a
  // refused request that had slipped through would appear here with its own path.
  for (const TWebRequest& request : Seen()) EXPECT_EQ(request.PathInfo, "/next");
}

TEST_F(HttpServerTest, HeadGetsTheHeadersOfGetWithoutTheBody) {
  struct Case {
    std::string_view label;
    std::string head, get;  // the same request by HEAD and by GET
    bool handled;           // the handler runs
    bool length_kept;       // Content-Length as for GET; else left out: the handler made no body
  };
  // Each pair differs only in its method. The two flags are independent: the throwing handler does
  // run and its 500 has a body by GET, so the length is kept, while the refused requests keep a
  // length without reaching a handler.
  const Case cases[] = {
      {"a page with its own status, headers and cookie", "HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", true, true},
      {"HTTP/1.0", "HEAD /page HTTP/1.0\r\n\r\n", "GET /page HTTP/1.0\r\n\r\n", true, true},
      {"a handler that makes no body", "HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
      {"a handler that throws", "HEAD /throw HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", true, true},
      {"refused before any handler", "HEAD /page HTTP/1.1\r\n\r\n", "GET /page HTTP/1.1\r\n\r\n",
       false, true},
      {"refused by the head limit",
       "HEAD /page HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(std::size_t{9} << 10, 'v') +
           "\r\n\r\n",
       "GET /page HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(std::size_t{9} << 10, 'v') +
           "\r\n\r\n",
       false, true},
  };
  StartServer(TestOptions(), [](TWebRequest& request, TWebResponse& response) {
    // The three branches give the three kinds of answer compared below: an error page made by the
    // server, a response with no body, and a page with its own status, header and cookie.
    if (request.PathInfo == "/throw") throw Error("falhou");
    if (request.PathInfo == "/empty") return;
    response.StatusCode = 202;
    response.SetCustomHeader("X-First", "1");
    TCookie& cookie = response.Cookies.Add();
    cookie.Name = "usr";
    cookie.Value = "maria";
    response.Content = "corpo";
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The GET is sent first and its answer serves as the expected value for the HEAD, so no header
    // has to be spelled out here.
    const HttpResponse get = Exchange(c.get);
    ASSERT_TRUE(get) << get.error;
    // Checks the table against the server: length_kept must be false exactly where the GET had an
    // empty body, or the expectation built below would be the wrong one.
    ASSERT_EQ(get.body.empty(), !c.length_kept);

    // Both counters are read after the GET, which adds to them itself; what changes from here on
    // is due to the HEAD.
    const std::size_t seen_before = Seen().size();
    const std::uint64_t body_bytes_before = body_bytes_.load();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    client.Send(c.head, kHung);
    const HttpResponse head = HeadResponseToClose(client);
    ASSERT_TRUE(head) << head.error;  // and no byte of a body followed the head

    EXPECT_EQ(head.StatusLine(), get.StatusLine());
    // The GET's fields in their order, less Content-Length where the handler made no body: a HEAD
    // cannot tell whether the body is empty or was just not produced, so no length is claimed.
    FieldList expected;
    for (const auto& field : get.headers) {
      if (c.length_kept || field.first != "Content-Length") expected.push_back(field);
    }
    EXPECT_EQ(head.headers, expected);
    EXPECT_EQ(body_bytes_.load(), body_bytes_before);  // no body went out
    const std::vector<TWebRequest> seen = Seen();
    ASSERT_EQ(seen.size(), seen_before + (c.handled ? 1 : 0));
    if (c.handled) {
      // The handler is told the true method and is not handed a HEAD dressed up as a GET.
      EXPECT_EQ(seen.back().Method, "HEAD");
    }
  }
}

TEST_F(HttpServerTest, TheHostAndExpectOfAHeadAreCheckedBeforeAnyHandlerRuns) {
  struct Case {
    std::string_view label;
    std::string request;
    std::string_view status_line;  // the first bytes sent: no 100 Continue before it
    std::string_view log;          // after "HTTP 127.0.0.1:<port> "; "" when none
  };
  // Each refusal is paired with the reason the log must give. The cases that combine two
  // conditions also fix which one is noticed: an over-long body or a missing Host is refused
  // before "100 Continue" would invite the client to send.
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /h HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "reading the head: refused (no Host header); answered 400 Bad Request"},
      {"HTTP/1.1 POST without Host", "POST /h HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request",
       "reading the head: refused (no Host header); answered 400 Bad Request"},
      {"two Host headers", "GET /h HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       "reading the head: refused (more than one Host header); answered 400 Bad Request"},
      {"two Host headers apart, in another case",
       "GET /h HTTP/1.1\r\nHost: a\r\nX-A: b\r\nhost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "reading the head: refused (more than one Host header); answered 400 Bad Request"},
      {"two Host headers in HTTP/1.0", "GET /h HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       "reading the head: refused (more than one Host header); answered 400 Bad Request"},
      {"a Host with a user", "GET /h HTTP/1.1\r\nHost: eve@x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "reading the head: refused (Host header not a valid host); answered 400 Bad Request"},
      {"a Host that is no host", "GET /h HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "reading the head: refused (Host header not a valid host); answered 400 Bad Request"},
      {"HTTP/1.0 without Host", "GET /h HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"Host in another case, with a port", "GET /h HTTP/1.1\r\nhost: 127.0.0.1:8080\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
      {"an empty Host", "GET /h HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"an unknown expectation",
       "POST /h HTTP/1.1\r\nHost: x\r\nExpect: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 417 Expectation Failed",
       "reading the head: refused (expectation other than 100-continue); answered 417 "
       "Expectation Failed"},
      {"100-continue listed with another",
       "POST /h HTTP/1.1\r\nHost: x\r\nExpect: 100-continue, x-more\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed",
       "reading the head: refused (expectation other than 100-continue); answered 417 "
       "Expectation Failed"},
      {"100-continue with a parameter",
       "POST /h HTTP/1.1\r\nHost: x\r\nExpect: 100-continue=1\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed",
       "reading the head: refused (expectation other than 100-continue); answered 417 "
       "Expectation Failed"},
      {"100-continue with a body over the limit",
       "POST /h HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large",
       "reading the head: refused (body over the limit); answered 413 Payload Too Large"},
      {"100-continue without Host",
       "POST /h HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       "reading the head: refused (no Host header); answered 400 Bad Request"},
      {"100-continue with no body to come",
       "GET /h HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 200 OK", ""},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t seen_before = Seen().size();
    const std::size_t log_before = Log().size();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    // The server names a connection by its peer's address and port, so the client's local port is
    // what ties a log line to this case.
    const std::string port = std::to_string(client.LocalPort());
    client.Send(c.request, kHung);
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    // Looks at the raw bytes, since an interim "100 Continue" before the final answer must fail
    // the test; the status line has to be the first thing sent.
    EXPECT_TRUE(received.bytes.starts_with(std::string(c.status_line) + "\r\n"))
        << received.bytes.substr(0, 40);
    const HttpResponse reply = ParseResponse(received.bytes);
    ASSERT_TRUE(reply) << reply.error;
    const bool served = c.log.empty();
    // A refused request must not add to what the handler saw. The count is relative to this case,
    // as earlier cases and their normal requests have already added entries.
    EXPECT_EQ(Seen().size(), seen_before + (served ? 1 : 0));
    if (served) {
      EXPECT_EQ(reply.body, "seen /h");
      EXPECT_EQ(Log().size(), log_before);
    } else {
      // The client can have its answer and the close before the line is written, so the line is
      // awaited and not expected at once.
      ASSERT_TRUE(Eventually([&] { return Log().size() > log_before; }));
      EXPECT_EQ(Log().back(), "HTTP 127.0.0.1:" + port + " " + std::string(c.log));
      ExpectNormalRequestServed();
    }
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  struct Case {
    std::string_view label;
    std::string_view head;
    std::string_view body;  // sent only after the interim answer
    bool interim;           // "100 Continue" comes first
  };
  // The head and the body are separate strings because the point is the moment between them: the
  // client holds the body back until it has the interim answer. The chunked body is one chunk of 7
  // bytes, "a=1&b=2", and the closing zero chunk.
  const Case cases[] = {
      {"a form with Content-Length",
       "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\n",
       "a=1&b=2", true},
      {"a chunked form, the expectation in another case",
       "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
       "7\r\na=1&b=2\r\n0\r\n\r\n", true},
      {"HTTP/1.0, which knows no interim answer",
       "POST /e HTTP/1.0\r\nExpect: 100-continue\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\n",
       "a=1&b=2", false},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t seen_before = Seen().size();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    client.Send(c.head, kHung);
    if (c.interim) {
      // Reads a single response and leaves the connection open; the final answer is read from the
      // same connection further down.
      const HttpResponse interim = client.ReadResponse(kHung);
      ASSERT_TRUE(interim) << interim.error;
      EXPECT_EQ(interim.StatusLine(), "HTTP/1.1 100 Continue");
      EXPECT_TRUE(interim.headers.empty());
      EXPECT_EQ(Seen().size(), seen_before);  // the handler waits for the body
    } else {
      // Only shows a wrong interim answer, never fails because the machine is slow.
      EXPECT_FALSE(client.Readable(300ms));
    }
    // From here on the cases are alike: the body goes out, and the final answer must follow
    // whether or not an interim one came before.
    client.Send(c.body, kHung);
    const HttpResponse reply = client.ReadResponse(kHung);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "seen /e");
    const std::vector<TWebRequest> seen = Seen();
    ASSERT_EQ(seen.size(), seen_before + 1);
    // Both framings and both versions must give the same two fields, so a leftover chunk size or a
    // lost first byte would show here.
    EXPECT_EQ(seen.back().ContentFields, (FieldList{{"a", "1"}, {"b", "2"}}));
  }
  EXPECT_TRUE(Log().empty());
}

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
  // Counts by index because the number of the case also gives the number of log lines expected so
  // far.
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
      // Only a byte that was really sent counts, because the check further down compares this
      // count with the length of the trickle.
      if (client.Send(c.trickle.substr(sent, 1), kHung)) ++sent;
      // The wait for an answer doubles as the pause between bytes. It ends early when the server
      // answers, so nothing more is sent after the cut has been seen.
      answered = client.Readable(50ms);
    }
    // Once the trickle is out, only the hang guard: how soon the answer comes is no check.
    answered = answered || client.Readable(kHung);
    ASSERT_TRUE(answered);
    const auto answered_at = Clock::now();
    EXPECT_GE(answered_at - before_connect, options.request_timeout);  // not cut early
    if (!c.trickle.empty()) {
      // At 50 ms a byte and a total time of 2 s, the cut is due after about 40 of the 200 bytes.
      // Having sent them all would mean that each byte had renewed the time-out.
      EXPECT_LT(sent, c.trickle.size()) << "cut only once the client went quiet: per read";
    }
    const HttpResponse reply = ResponseToClose(client);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(Header(reply, "Connection"), "close");
    ExpectNormalRequestServed();
    client.ShutdownWrite();  // ends the server's lingering, after which it logs
    // Each case adds one line and the normal requests add none, so after case i there must be i +
    // 1 lines. An extra line would make the wait fail just as a missing one would.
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
  // Makes one step and copies it `times` times. The pause comes after the bytes, so 15 steps of
  // 100 ms spread their bytes over about 1.5 s.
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
    // At 500 bytes/s, 300 ms of grace call for about 150 bytes. By then the client has sent the 16
    // bytes of the request line and a few single bytes, so the cut is due soon after the grace,
    // long before the 10 s.
    const auto trickle = every("a", 100ms, 100);
    steps.insert(steps.end(), trickle.begin(), trickle.end());
    cases.push_back({"head trickled at 10 B/s", 10s, steps, "HTTP/1.1 408 Request Timeout",
                     "reading the head: below 500 bytes/s after 300 ms; answered 408 Request "
                     "Timeout"});
  }
  {
    std::vector<Step> steps{{post + "1000\r\n\r\n", 0ms}};
    // The same trickle after a complete head. Even with the roughly 50 bytes of the head counted
    // in, the client is far below the 150 bytes due at the end of the grace, and the log must name
    // the body as the phase.
    const auto trickle = every("b", 100ms, 100);
    steps.insert(steps.end(), trickle.begin(), trickle.end());
    cases.push_back({"body trickled at 10 B/s", 10s, steps, "HTTP/1.1 408 Request Timeout",
                     "reading the body: below 500 bytes/s after 300 ms; answered 408 Request "
                     "Timeout"});
  }
  {
    // 2,000 B/s in pieces, four times the rate: judged on the average, never cut.
    std::vector<Step> steps{{post + "3000\r\n\r\n", 0ms}};
    // 15 pieces of 200 bytes are exactly the 3,000 declared, so this request completes after about
    // 1.5 s, well within the total time of 10 s.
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
    // 400 pieces of 200 bytes come to 80,000, short of the 100,000 declared, and would take 40 s.
    // The rate of 2,000 bytes/s is never at fault, so the line must give the total time of 2 s as
    // the cause.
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
    // Each case gets a server of its own because the total time differs between them; the log
    // belongs to the fixture and carries on from one server to the next.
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
      // May be asserted because the loop stops at the first sign of an answer, so it does not go
      // on writing to a connection that it has seen answered.
      ASSERT_TRUE(client.Send(c.steps[i].bytes, kHung)) << client.Error();
      // Waits out the step's pause, yet returns as soon as there is something to read. After the
      // last step the answer is awaited by the full read below.
      answered = client.Readable(c.steps[i].pause);
    }
    const HttpResponse reply = ResponseToClose(client);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), c.status);
    client.ShutdownWrite();  // ends the server's lingering, after which it logs
    if (c.log.empty()) {
      // The absence of a line cannot be awaited by polling. Stopping the server first makes the
      // log final, so the equal count really means that nothing was written.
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
  // One way for a connection to end on an error: the request, what the client does after sending
  // it, and the single line that the server must write about it.
  struct Case {
    std::string_view label;
    std::string request;
    Then then;
    std::string_view line;  // after "HTTP 127.0.0.1:<client port> "
  };
  const std::string long_value(std::size_t{9} << 10, 'v');
  const std::string long_target(std::size_t{9} << 10, 'a');
  // The lines name the phase in which the connection ended, then the cause, then the status if an
  // answer was sent. Where the client has gone, or did not take the response, no "answered" part
  // is expected. The control byte %0A must appear as the text \x0A, so that a request cannot start
  // a line of its own in the log.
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
  // Shortened for the client that never reads; the request time-out stays at 2 s, as the 2000 ms
  // in the first lines shows.
  options.write_timeout = 300ms;
  StartServer(options, [](TWebRequest& request, TWebResponse& response) {
    if (request.PathInfo.starts_with("/throw/error")) throw Error("falhou");
    if (request.PathInfo == "/throw/other") throw 42;
    // Far more than the socket buffers of both ends hold.
    if (request.PathInfo == "/big") {
      // 64 << 20 is 64 MiB. The write must not finish by merely filling socket buffers, or the
      // time-out for sending would never come into play.
      response.Content.assign(std::size_t{64} << 20, 'x');
    } else {
      response.Content = "seen " + request.PathInfo;
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The normal request at the end of each case writes no line, so a count taken here is the base
    // for exactly one more.
    const std::size_t before = Log().size();
    std::string expected;
    {
      // Lives only in this inner block: leaving it closes the connection, which is the whole
      // action of the case that closes at once.
      HttpConnection client(server_->Port(), kHung);
      ASSERT_TRUE(client.Connected()) << client.Error();
      // Built while the client is still there, since its port is needed after the connection has
      // gone.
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
        // Nothing is done here: the connection ends with the block below, without a byte having
        // been sent.
        case Then::kClose:
          break;
        case Then::kResetOnceTaken:
          // The reset must hit a connection that the server is already serving. Sent earlier, it
          // could arrive while the connection still waits to be accepted and would test something
          // else.
          ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 1; }));
          client.Reset();
          break;
        case Then::kLeaveUnread:
          // Keeps the client open and unread until the server has given up. Closing earlier would
          // end the write with an error of the connection and not with the time-out.
          ASSERT_TRUE(Eventually([&] { return Log().size() > before; }));
          break;
      }
    }
    ASSERT_TRUE(Eventually([&] { return Log().size() > before; }));
    ExpectNormalRequestServed();
    const std::vector<std::string> log = Log();
    // Exactly one more line: a second line for the same connection, or one from the normal
    // request, fails here as surely as none.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), expected);
  }
}

TEST_F(HttpServerTest, WithoutALogFailuresAreAnsweredAndNothingIsWritten) {
  HttpServerOptions options = TestOptions();
  // Overwrites the callback that TestOptions() installed, so the server has to do without one.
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
  // Collected now and compared after the capture has ended: a failed EXPECT prints its message,
  // and that text would otherwise land in the captured output and spoil the check for silence.
  std::vector<std::string> status_lines;
  for (const Case& c : cases) {
    const HttpResponse reply = Exchange(c.request);
    status_lines.push_back(reply ? reply.StatusLine() : "no reply");
  }
  { HttpConnection closes_at_once(server_->Port(), kHung); }
  server_->Stop();  // every connection thread has finished with its connection
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Compared by index, since the answers were stored in the order of the cases; "no reply" stands
  // in for an exchange that failed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(status_lines[i], cases[i].status_line) << cases[i].request;
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(HttpServerTest, BindToATakenPortThrowsTheOperatorMessage) {
  StartServer();
  HttpServerOptions options = TestOptions();
  // The port the first server really bound, read back from it after its start.
  options.port = server_->Port();
  // Constructing the second server must not touch the port yet; the failure is expected from
  // Start(), inside the try.
  HttpServer second(options, [](TWebRequest&, TWebResponse&) {});
  try {
    second.Start();
    FAIL() << "Start() bound a port that is taken";
  } catch (const Error& error) {
    // The text is compared exactly because it is shown to whoever runs the program. Another
    // exception type is not caught here and fails the test.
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
    // The reference is used only until the next turn of the loop, since a growing vector may move
    // its connections.
    HttpConnection& client = clients.emplace_back(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    // 2 of 10 body bytes are sent, so the request stays incomplete and its handler cannot run.
    client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", kHung);
  }
  // All three must have been accepted before the stop, or one could still be in the backlog and
  // would leave no log line for the count below.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 3; }));

  // Runs on a thread of its own, so that its return can be awaited with the hang guard.
  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  for (HttpConnection& client : clients) {
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    // What is sent on the way out, if anything, is left open; it must only not look like a served
    // request.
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
  // Checked after Stop() has returned: nothing may accept on the port any more.
  EXPECT_FALSE(late.Connected());  // the listener is closed
}

TEST_F(HttpServerTest, AtTheConnectionCapFurtherConnectionsWaitUntilOneFinishes) {
  // The gate between the handlers and the test: `entered` counts the handlers that have arrived,
  // `released` the permits not yet used. Both are read and written under gate_mu.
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
      // Each waiter uses up one permit. notify_all() wakes both held handlers, but after one
      // release only the first to get the lock finds a permit; the other goes on waiting, which
      // keeps one connection held.
      --released;
    }
    response.Content = "done " + request.PathInfo;
  });
  // Lets exactly one held handler go. The permit is counted, not just signalled, so it is not lost
  // if no handler is waiting at that moment.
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
    // Both places must be taken by running handlers before the third client connects, or it could
    // be served straight away.
    ASSERT_TRUE(gate_mu.AwaitFor(gate, kHung, [&] { return entered == 2; }));
  }

  HttpConnection third(server_->Port(), kHung);  // completes in the kernel's backlog
  ASSERT_TRUE(third.Connected()) << third.Error();
  third.Send("GET /third HTTP/1.1\r\nHost: x\r\n\r\n", kHung);
  // Silence for 300 ms is what a waiting connection looks like from outside; the counts below show
  // the same from the server's side, with only the two held requests seen.
  EXPECT_FALSE(third.Readable(300ms));
  EXPECT_EQ(Seen().size(), 2u);
  EXPECT_EQ(server_->ActiveConnections(), 2u);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 2u);

  release_one();
  // Which of the two held requests was released does not matter: either one frees the place that
  // the third needs.
  const HttpResponse reply = ResponseToClose(third);
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.body, "done /third");
  // An upper bound only, because finished connections leave the count at a moment of their own;
  // what must hold is that the cap was not passed.
  EXPECT_LE(server_->ActiveConnections(), 2u);
  release_one();
  for (HttpConnection* client : {&first, &second}) {
    // The two are read only after both permits were given, as the order in which they were
    // released is not known.
    const Received held = client->ReadToClose(kHung);
    ASSERT_TRUE(held.closed) << client->Error();
    EXPECT_NE(held.bytes.find("done /hold"), std::string::npos);
  }
}

TEST_F(HttpServerTest, HandlerExceptionGives500AndTheThreadServesOn) {
  HttpServerOptions options = TestOptions();
  options.max_connections = 1;  // the same thread must serve the request after the throw
  StartServer(options, [](TWebRequest& request, TWebResponse& response) {
    // Set before the throw, so that there is a half-made response to discard. The checks below
    // make sure that neither this text nor the handler's page type reaches the client.
    response.Content = "partial";
    if (request.PathInfo == "/error") throw Error("falhou");
    if (request.PathInfo == "/std") throw std::out_of_range("index");
    if (request.PathInfo == "/other") throw 42;
    response.Content = "seen " + request.PathInfo;
  });
  // One exception of the program's own type, one from the standard library, and one value that is
  // no exception class at all; the client must not be able to tell them apart.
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
    // The inner block ends by joining every jthread, so the totals are read only after all clients
    // have finished.
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kRequestsEach; ++i) {
          const std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
          const HttpResponse reply = Exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
          // The client threads only count. The verdict is given once, by the test's own thread,
          // where the total must be 8 times 25, or 200.
          if (reply && reply.body == "seen " + path) ++good;
          // Added for each request, whether it went well or not, so a lost answer also shows as a
          // difference in bytes. "seen /c0/r0" counts 11.
          expected_bytes += ("seen " + path).size();
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kClients * kRequestsEach);
  EXPECT_EQ(body_bytes_.load(), expected_bytes.load());
  // The last answers are read before the server has finished with their connections, so the counts
  // are given time to reach zero.
  EXPECT_TRUE(Eventually(
      [&] { return server_->ActiveConnections() == 0 && server_->HandlerThreadsBusy() == 0; }));
  ExpectNormalRequestServed();
  EXPECT_TRUE(Log().empty());
}

TEST_F(HttpServerTest, SlowConnectionsAreAcceptedAsTheyComeAndHoldNoHandlerThread) {
  constexpr std::size_t kHeld = 24;
  HttpServerOptions options = TestOptions();
  options.request_timeout = kHung;
  // The held heads are unfinished and go quiet, so neither the rate nor, with the long time-out
  // above, the total time may end them.
  options.min_data_rate = 0;
  options.backlog = 4;  // fewer than the held connections: they must be accepted as they come
  options.handler_threads = 2;  // fewer than the held connections too
  StartServer(options);
  // The second wave shows that the first one gave back everything it had taken: it needs all 24
  // places again.
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave);
    std::vector<HttpConnection> held;
    for (std::size_t i = 0; i < kHeld; ++i) {
      held.emplace_back(server_->Port(), kHung);
      // Only the request line goes out. The server has something to read but no whole head, which
      // keeps the connection in its reading phase.
      ASSERT_TRUE(held.back().Send("GET /held HTTP/1.1\r\n", kHung)) << held.back().Error();
    }
    // 24 connections at once are far more than the backlog of 4 and the 2 handler threads, so
    // reaching this count proves that being read needs neither.
    ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == kHeld; }));
    EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
    ExpectNormalRequestServed();  // beside them all
    for (HttpConnection& connection : held) {
      // Ends the head, whereupon the request goes to a handler; one connection after another is
      // finished while the rest stay held.
      connection.Send("Host: x\r\n\r\n", kHung);
      const HttpResponse reply = ResponseToClose(connection);
      ASSERT_TRUE(reply) << reply.error;
      EXPECT_EQ(reply.body, "seen /held");
    }
    // The next wave expects an exact count of 24, so no connection of this one may still be
    // counted.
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
    // In a block of its own, so that the clients are gone before the stop: what is tested is
    // stopping a server that has worked and is now idle.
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
  // With no connection left, Stop() has only the server's own threads and listener to end.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));

  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
  EXPECT_TRUE(Log().empty());  // the stop is no accept error
  // A new connection, since only that can show that the listener has gone.
  HttpConnection late(server_->Port(), kHung);
  EXPECT_FALSE(late.Connected());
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
  // Fills the cap exactly; the next client must find no place left.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == kCap; }));
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);  // reading takes none

  HttpConnection next(server_->Port(), kHung);  // completes in the kernel's backlog
  ASSERT_TRUE(next.Connected()) << next.Error();
  next.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n", kHung);
  // Its request is complete, so the missing answer can only be due to the cap and not to something
  // the client still owes.
  EXPECT_FALSE(next.Readable(300ms));
  EXPECT_EQ(server_->ActiveConnections(), kCap);
  // The held heads are unfinished and the fifth place is not free, so no handler can have run yet.
  EXPECT_TRUE(Seen().empty());

  held.front().Close();  // the client gives up: its place frees and the next is taken
  const HttpResponse reply = ResponseToClose(next);
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.body, "seen /next");
  EXPECT_LE(server_->ActiveConnections(), kCap);
  // Starts at 1 because connection 0 was closed above; the other four must have been left alone
  // and finish normally.
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i].Send("Host: x\r\n\r\n", kHung);
    const HttpResponse rest = ResponseToClose(held[i]);
    ASSERT_TRUE(rest) << rest.error;
    EXPECT_EQ(rest.body, "seen /held");
  }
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
  // Makes a request that lacks only its last kRest bytes: the declared length is `sent` plus 10,
  // so the server holds the body in memory and keeps waiting.
  const auto start = [](std::string_view path, std::size_t sent, char c) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(sent + kRest) + "\r\n\r\n" + std::string(sent, c);
  };
  HttpConnection slowest(server_->Port(), kHung);
  HttpConnection slower(server_->Port(), kHung);
  HttpConnection fast(server_->Port(), kHung);
  // Sent first, so its average keeps falling the longest. When the third arrives after about 600
  // ms, 100,000 bytes make roughly 167,000 bytes/s here, against some 333,000 for the second, sent
  // 300 ms later.
  ASSERT_TRUE(slowest.Send(start("/slowest", 100'000, 'a'), kHung));
  std::this_thread::sleep_for(300ms);  // the same bytes in less time: a higher average
  ASSERT_TRUE(slower.Send(start("/slower", 100'000, 'b'), kHung));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(slowest.Readable(0ms));  // the two fit
  ASSERT_TRUE(fast.Send(start("/fast", 150'000, 'c'), kHung));

  // Waits for the cut before either of the others is completed, since a finished request would
  // give its memory back and could make the cut unnecessary.
  const HttpResponse cut = ResponseToClose(slowest);
  ASSERT_TRUE(cut) << cut.error;
  EXPECT_EQ(cut.StatusLine(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(Header(cut, "Retry-After"), "10");
  // Both remaining connections must still be able to finish, which shows that one cut was enough
  // and that it hit the right one.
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
  // A single line for three connections: only the cut one is an error.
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
  // If socket() fails, the descriptor stays at -1: Connect() then returns false, and the
  // destructor has nothing to close.
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, as two objects with the same descriptor would both close it.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds as soon as the kernel has finished the handshake for the listening socket, even if
    // the server has not accepted the connection yet. It also uses the descriptor opened earlier
    // and needs no new one.
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool Send(std::string_view bytes) {
    // One call is enough for the short requests used here, and a partial send counts as a failure.
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
    // program.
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
      // Waits in slices of 100 ms, so that the deadline is looked at again even when nothing
      // comes. A time-out and a failed poll both just go round again.
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // Zero is the peer's close and a negative value an error. Both end the reading, and what had
      // come until then is returned, so the caller has to judge whether it is whole.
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
  // dup() returns the lowest free descriptor, so duplicating one and closing it again tells where
  // the free numbers begin.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  // The limit is one above the highest number allowed. With 20 as the lowest free one it becomes
  // 28, leaving at most 20 to 27 to be used up, so a few fillers are enough whatever the process's
  // usual limit is.
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Takes descriptors until dup() fails, including free numbers in gaps. From here until the
  // fillers are closed, code that opens a descriptor in this process will fail, so the steps in
  // between only use what is already open.
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  const auto from = Clock::now();
  // Results are stored and not asserted yet: an ASSERT here would leave the test with the limit
  // still lowered and the fillers open.
  const bool connected = client.Connect(server_->Port());  // accept() now has no descriptor
  const std::string kPaused =
      "HTTP listener accepting a connection: Too many open files; retrying in 50 ms";
  const bool paused = Eventually([&] { return !Log().empty(); });
  std::this_thread::sleep_for(200ms);  // several pauses' worth
  const std::vector<std::string> during = Log();
  // Taken after the log was copied, so it covers at least the time in which those lines were
  // written and the bound below cannot be too small.
  const auto elapsed = Clock::now() - from;
  // The fillers are closed and the old limit restored before the first check of the outcome, so a
  // failed check does not hurt the tests that run afterwards.
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(paused);

  // One line per pause at most, and a pause lasts 50 ms: the accept did not spin.
  ASSERT_FALSE(during.empty());
  // After 250 ms, for example, 250 / 50 + 1 allows 6 lines: one at the start and one after each
  // pause. An accept retried without a pause would write far more.
  EXPECT_LE(static_cast<long long>(during.size()), elapsed / 50ms + 1);
  for (const std::string& line : during) EXPECT_EQ(line, kPaused);
  // The connection was made while no descriptor was free and has waited since, so an answer on it
  // proves that the listener recovered without losing it.
  ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  const HttpResponse reply = ParseResponse(client.ReadToClose(kHung));
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.body, "seen /after");
}

// Over loopback every 127.x.y.z is this machine, so a client socket bound to one of them is
// a client from an address of its own.
constexpr std::string_view kCapped = "127.0.0.2", kOther = "127.0.0.3", kProxy = "127.0.0.4";
constexpr std::string_view kHeldStart = "GET /held HTTP/1.1\r\n";  // then trickled on

// Adds to the base fixture a budget of connections per client address, a clock that the test moves
// by hand, and a second log for refusals. Clients are told apart by the loopback address they
// connect from. The usual course is to fill an address's budget with Hold(), try one more with
// ExchangeFrom(), and let the held ones go with Finish().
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
    // The server gets a pointer to the fixture's clock, so time for the refusal log stands still
    // until a test advances it.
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
    // The count to start from must have settled before the call: if an earlier connection closed
    // during the wait, the sum expected below would not be reached.
    const std::size_t before = server_->ActiveConnections();
    for (std::size_t i = 0; i < n; ++i) {
      held.emplace_back(server_->Port(), kHung, source);
      ASSERT_TRUE(held.back().Connected()) << held.back().Error();
      ASSERT_TRUE(held.back().Send(kHeldStart, kHung)) << held.back().Error();
    }
    // Returns only when every new connection is counted, so the budget is known to be taken when
    // the caller goes on. A refused connection would leave the count short and the wait would
    // fail.
    ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == before + n; }));
  }

  // The rest of a held request, then its answer.
  static HttpResponse Finish(HttpConnection& held) {
    // Adds the Host header and the blank line that the held request line still lacks, after which
    // the server can handle it.
    held.Send("Host: x\r\n\r\n", kHung);
    return ResponseToClose(held);
  }

  // A whole request from `source` on a new connection.
  HttpResponse ExchangeFrom(std::string_view source, std::string_view path = "/other") {
    HttpConnection client(server_->Port(), kHung, source);
    // A failed connection is reported as a response with an error, so callers need only the one
    // check they make for each reply.
    if (!client.Connected()) {
      HttpResponse failed;
      failed.error = client.Error();
      return failed;
    }
    return client.Exchange("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n", kHung);
  }

  // The whole shape of a refusal for lack of a place: the status, the advice when to try again,
  // and a connection that is really closed and not merely announced as such.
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

  // Members of this class are destroyed before those of the base, where server_ lives. The server
  // still uses the clock and the list below until it has stopped, which is why TearDown() ends it
  // first.
  ManualClock clock_;
  std::vector<std::string> refusals_ GUARDED_BY(mu_);
};

TEST_F(AddressBudgetTest, PastItsBudgetAnAddressGets503WhileOthersAndTrustedProxiesAreServed) {
  StartBudgetServer();
  std::vector<HttpConnection> capped;
  // Takes all 8 places of the address; every further connection from it is one too many.
  Hold(kCapped, kBudget, capped);

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ExpectBusy(ExchangeFrom(kCapped));
  }
  EXPECT_TRUE(Seen().empty());  // no refused request reached the handler
  // Refused connections are not counted, so the number is the same as before the three attempts.
  EXPECT_EQ(server_->ActiveConnections(), kBudget);

  const HttpResponse other = ExchangeFrom(kOther);
  ASSERT_TRUE(other) << other.error;
  EXPECT_EQ(other.body, "seen /other");
  // Its connection counts until the server has closed it, after the answer has been read.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == kBudget; }));

  // A proxy carries many clients: past the budget of one address, all are served.
  std::vector<HttpConnection> proxied;
  // 12 connections from one address, four more than its budget would allow. Hold() would fail if a
  // single one of them were refused.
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
  // Four refusals, but the clock did not move between them: the first wrote its line at once, with
  // a count of 1, and the other three were only counted.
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
    // Of the eight, numbers 0, 2, 4 and 6 are finished normally, 1 and 5 are closed by the client,
    // and 3 and 7 are reset.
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
  // Ends of all three kinds must bring the count back to zero; one that kept its place would hold
  // it above for good.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));

  // Every place came back, and only once: the whole budget again, and no more.
  Hold(kCapped, kBudget, held);
  // Eight are held again, so the ninth must be refused. If a place had been given back twice, it
  // would get in.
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
  // A budget of one, so a single held connection per address is enough to have every further one
  // refused.
  StartBudgetServer(1);
  std::vector<HttpConnection> held;
  Hold(kCapped, 1, held);
  Hold(kSecond, 1, held);
  // One refused connection: the time on the manual clock, the address it comes from, and the line
  // it must cause, if one.
  struct Step {
    std::chrono::seconds at;  // since the first refusal
    std::string_view source;
    std::string_view line;  // "" when none is written
  };
  // Traced for the first address: its first refusal is written at once. Two more at 0 s and one at
  // 59 s are only counted, and the one at 60 s makes 4 and is written. The second address keeps
  // its own minute and count, so its line at 61 s says 1. At 90 s, only 30 s have passed since the
  // first address's last line.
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
    // Moves the clock to the step's own time: the difference is 0 for steps at the same second, 59
    // s for the fifth step and 1 s for the one after it.
    clock_.Advance(t0 + step.at - clock_.Now());
    ExpectBusy(ExchangeFrom(step.source));
    // The line is written before the refused connection is closed, so it is there now.
    const std::vector<std::string> lines = Refusals();
    if (step.line.empty()) {
      // For a step without a line the count must stay as it was, which the early writing noted
      // above makes a sure check and not a matter of waiting.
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
  // With one place beyond the held ones, a refusal that kept it would leave nothing for the client
  // from another address that follows; 20 in a row make even a slow leak visible.
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    ExpectBusy(ExchangeFrom(kCapped));
  }
  EXPECT_EQ(server_->ActiveConnections(), kBudget);
  EXPECT_EQ(server_->HandlerThreadsBusy(), 0u);
  // Served through the one remaining place, while the first address still holds all of its own.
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
  // States what the test rests on: should the default ever become a number, this line fails first
  // and explains the refusals that would follow.
  ASSERT_EQ(options.max_connections_per_address, 0u);  // the listener's default: no budget
  StartServer(options);
  std::vector<HttpConnection> held;
  for (int i = 0; i < 40; ++i) {
    held.emplace_back(server_->Port(), kHung, kCapped);
    ASSERT_TRUE(held.back().Send(kHeldStart, kHung)) << held.back().Error();
  }
  // All 40 are open at the same moment from a single address, which is the point; finishing them
  // afterwards shows that they were served and not merely accepted.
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

namespace acesso {
namespace {

// A handler whose answers to "/late<ms>" wait that many milliseconds; others go at once.
void AnswerLate(TWebRequest& request, TWebResponse& response) {
  response.Content = "seen " + request.PathInfo;
  response.SetCustomHeader("X-Late", "yes");
  if (request.PathInfo.starts_with("/late")) {
    // "/late" has 5 characters, so "/late400" leaves "400" and a delay of 400 ms. The rest must
    // begin with digits, because std::stoll throws otherwise.
    response.SendDelay = std::chrono::milliseconds(std::stoll(request.PathInfo.substr(5)));
  }
}

// Milliseconds as text, because it is pasted into the path; an answer that waits this long cannot
// come due during a test.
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
    // Read before the request is sent, so the measured time includes the whole delay and can only
    // be too long, which the lower bound tolerates.
    const auto sent = Clock::now();
    ASSERT_TRUE(client.Send(c.method + " /late400 HTTP/1.1\r\nHost: x\r\n\r\n", kHung));
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    ASSERT_TRUE(received.first_byte.has_value());
    EXPECT_GE(*received.first_byte - sent, 400ms);
    EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << received.bytes;
    EXPECT_NE(received.bytes.find("\r\nX-Late: yes\r\n"), std::string::npos);
    // "seen /late400" is 13 bytes. The HEAD must state the same length, although the last check
    // allows it no byte after the blank line.
    EXPECT_NE(received.bytes.find("\r\nContent-Length: 13\r\n"), std::string::npos);
    EXPECT_TRUE(received.bytes.ends_with("\r\n\r\n" + c.body)) << received.bytes;
    // The bytes are counted when the answer has gone out, and the client may see the close a
    // little earlier, so the server is given time to finish with it.
    EXPECT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 0; }));
    EXPECT_EQ(body_bytes_.load() - bytes_before, c.body.size()) << "counted as sent";
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(HttpServerTest, DelayedAnswersHoldNoHandlerThreadNorConnectionPlace) {
  constexpr std::size_t kWaiting = 10;
  HttpServerOptions options = TestOptions();
  // Five times fewer places than answers waiting below, so the test can pass only if a waiting
  // answer gives its place back.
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
  // The normal request went past the waiting answers and neither released nor replaced one of
  // them.
  EXPECT_EQ(server_->WaitingAnswers(), kWaiting);
  // Looks without waiting: no answer may have been sent ahead of its hour.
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
  // All three answers must be made and waiting before the stop; otherwise a connection could end
  // in its reading phase and write another line than the one expected below.
  ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 3; }));
  // An hour's delay: only the stop can end these before the test's own time-out.
  std::future<void> stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  ASSERT_EQ(stopped.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(server_->WaitingAnswers(), 0u);
  for (HttpConnection& client : late) {
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    // Not even the head may go out: the client sees a plain close, without a part of the answer
    // made for it.
    EXPECT_EQ(received.bytes, "");
  }
  const std::vector<std::string> log = Log();
  EXPECT_EQ(log.size(), late.size());
  for (const std::string& line : log) {
    // The line names the response that was ready, status included, so it differs from that of a
    // connection stopped while it was being read.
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
  // The bound has to be reached before the third request comes, or that one would take a waiting
  // place itself and not return for an hour.
  ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 2; }));
  // Asks for the same hour's delay and still gets its full answer, so the bound drops the delay
  // and not the response.
  const HttpResponse third =
      Exchange("GET /late" + std::string(kHour) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(third) << third.error;
  EXPECT_EQ(third.body, "seen /late" + std::string(kHour));
  EXPECT_EQ(server_->WaitingAnswers(), 2u);
}

// A request whose answer waits an hour, on behalf of `forwarded` unless that is empty.
std::string LateRequest(std::string_view forwarded = {}) {
  std::string request = "GET /late" + std::string(kHour) + " HTTP/1.1\r\nHost: x\r\n";
  // With no forwarded address the header is left out entirely and not sent empty, so that case
  // tests a proxy that names no client.
  if (!forwarded.empty()) request += "X-Forwarded-For: " + std::string(forwarded) + "\r\n";
  return request + "\r\n";
}

// A few throttled addresses cannot take every place: past its own budget (64 by default) an
// address's answer goes at once, while another address's answer still waits.
TEST_F(HttpServerTest, PastItsAddressesBudgetOfWaitingAnswersAnAnswerGoesAtOnce) {
  const HttpServerOptions options = TestOptions();
  // The counts below are built on these defaults: 64 fill the budget of the address, and 65 in all
  // stay far below the general bound, which therefore cannot be what sends an answer early.
  ASSERT_EQ(options.max_delayed_answers_per_address, 64u);
  ASSERT_EQ(options.max_delayed_answers, 1024u);
  StartServer(options, AnswerLate);
  std::vector<HttpConnection> waiting;
  for (std::size_t i = 0; i < 64; ++i) {
    HttpConnection& client = waiting.emplace_back(server_->Port(), kHung, kCapped);
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_TRUE(client.Send(LateRequest(), kHung)) << client.Error();
  }
  // Awaited in full before the next request, so that it is surely the 65th of its address.
  ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == 64; }));

  HttpConnection over(server_->Port(), kHung, kCapped);
  const HttpResponse at_once = over.Exchange(LateRequest(), kHung);
  ASSERT_TRUE(at_once) << at_once.error;
  EXPECT_EQ(at_once.body, "seen /late" + std::string(kHour));
  // The early answer took no waiting place and pushed none of the others out.
  EXPECT_EQ(server_->WaitingAnswers(), 64u);

  // Goes into the same list as the others, so the last check covers it too.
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
      // Moved into the list to keep the connection open past this turn of the loop, since its
      // waiting place is needed by later steps. The size after the push is the number of answers
      // that must be waiting.
      waiting.push_back(std::move(client));
      ASSERT_TRUE(Eventually([&] { return server_->WaitingAnswers() == waiting.size(); }));
    } else {
      // Sent past a full budget: it must return now, with the whole body, and leave the number of
      // waiting answers as it was.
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
