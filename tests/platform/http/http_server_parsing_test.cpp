/*
 * Drives a running HTTP server with handwritten request bytes and checks both ends of each
 * exchange: the reply the client reads and, through the fixture, the requests the handler saw.
 * Most tests are tables: one server is started, then each row gets its own connection and is
 * compared with the expected reply, decoded fields or log line. Seen(), Log() and body_bytes_
 * belong to the fixture and keep growing while a test runs, so table tests look at the last entry
 * or at the difference from a count taken before the request. Refused requests must leave no trace
 * in Seen(), and the server must go on serving afterwards.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/http_server.h"
#include "tests/platform/http/http_server_fixture.h"

// The listener's parsing and limits: what reaches a handler, what is refused before one runs.

namespace acesso {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::Header;
using test::HeadResponseToClose;
using test::HttpConnection;
using test::HttpResponse;
using test::HttpServerTest;
using test::kHung;
using test::ParseResponse;
using test::Received;
using test::ResponseToClose;

// One GET checked from end to end: the handler's view of the request first, then the exact reply.
// Whole lists are compared, so a change in order or a dropped duplicate fails as much as a wrong
// value.
TEST_F(HttpServerTest, GetReachesHandlerDecodedAndResponseKeepsHeaderOrder) {
  // Custom headers and cookies are added in a known order, two of each, because the reply is later
  // compared with that order. The handler sets neither Content-Type nor Content-Length, so the
  // ones expected below come from the server.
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
  // The two Cookie headers are kept apart by User-Agent to show that neither is merged or moved in
  // the header list. The target mixes escapes, plus signs and a name without a value, so that path
  // and query decoding can be told apart.
  const HttpResponse reply = Exchange(
      "GET /dir%20a/p%C3%A1g+1?x=1&nome=Jo%C3%A3o+da+Silva&e=a%26b&flag HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Cookie: usr=maria; pwd=x\r\n"
      "User-Agent: test\r\n"
      "Cookie: third=3\r\n"
      "\r\n");
  ASSERT_TRUE(reply) << reply.error;

  std::vector<TWebRequest> seen = Seen();
  // An assertion rather than an expectation, since seen[0] is read right after it.
  ASSERT_EQ(seen.size(), 1u);
  const TWebRequest& request = seen[0];
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.PathInfo, "/dir a/p\xC3\xA1g+1");  // "+" is a blank only in queries
  // The raw query is kept as sent, escapes and plus signs included, beside the decoded fields.
  EXPECT_EQ(request.Query, "x=1&nome=Jo%C3%A3o+da+Silva&e=a%26b&flag");
  // The query must be split at & before it is decoded: e=a%26b then gives one field with the value
  // a&b. Decoding first would turn it into e=a and a stray b. A name without an equals sign, flag,
  // becomes a field with an empty value.
  const FieldList query{{"x", "1"}, {"nome", "Jo\xC3\xA3o da Silva"}, {"e", "a&b"}, {"flag", ""}};
  EXPECT_EQ(request.QueryFields, query);
  const FieldList headers{{"Host", "127.0.0.1"},
                          {"Cookie", "usr=maria; pwd=x"},
                          {"User-Agent", "test"},
                          {"Cookie", "third=3"}};
  EXPECT_EQ(request.Headers, headers);
  // Cookies of both headers end up in one list, in order of arrival: two from the first header,
  // split at the semicolon with the blank dropped, then one from the second.
  ASSERT_EQ(request.CookieFields.Count(), 3u);
  EXPECT_EQ(request.CookieFields[0], "usr=maria");
  EXPECT_EQ(request.CookieFields[1], "pwd=x");
  EXPECT_EQ(request.CookieFields[2], "third=3");
  EXPECT_EQ(request.RemoteAddr, "127.0.0.1");
  EXPECT_TRUE(request.ContentFields.empty());

  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 201 Created");
  // Expected order on the wire: the default Content-Type, the custom headers as they were set, one
  // Set-Cookie line per cookie with path=/ added, then Content-Length and Connection.
  const FieldList wire_headers{{"Content-Type", "text/html; charset=UTF-8"},
                               {"X-First", "1"},
                               {"Cache-Control", "no-cache"},
                               {"Set-Cookie", "usr=maria; path=/"},
                               {"Set-Cookie", "pwd=x; path=/"},
                               {"Content-Length", "5"},
                               {"Connection", "close"}};
  EXPECT_EQ(reply.headers, wire_headers);
  EXPECT_EQ(reply.body, "corpo");  // and the server closed right after the body
  // Counts body bytes only: 5 for "corpo", with the status line and headers left out.
  EXPECT_EQ(body_bytes_.load(), 5u);
  EXPECT_TRUE(Log().empty());  // a request served is no error
}

// Form bodies follow the decoding rules of the query but land in ContentFields. Whether a body is
// parsed as a form depends on its media type, matched without regard to case or parameters.
TEST_F(HttpServerTest, FormPostReachesHandlerDecoded) {
  struct Case {
    std::string_view label;
    std::string_view content_type;
    std::string_view body;
    FieldList fields;
  };
  // In the first row a%2Bb%3D%25 becomes a+b=%: the escaped plus stays a plus while a bare one
  // becomes a blank, and the escaped equals sign does not split the field again. The text/plain
  // row sends a valid form body and still expects no fields.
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
    // The length is taken from the body of the row, so rows can be edited freely; the empty body
    // is sent with Content-Length: 0.
    request += "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    request += c.body;
    const HttpResponse reply = Exchange(request);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    std::vector<TWebRequest> seen = Seen();
    ASSERT_FALSE(seen.empty());
    // Requests of earlier rows are still in the list, so the last entry is the one just sent.
    EXPECT_EQ(seen.back().Method, "POST");
    EXPECT_EQ(seen.back().PathInfo, "/EXEC");
    // Every row posts to a target with q=1, which shows that query fields stay apart from the form
    // fields even when the body yields none.
    EXPECT_EQ(seen.back().QueryFields, (FieldList{{"q", "1"}}));
    EXPECT_EQ(seen.back().ContentFields, c.fields);
  }
}

// Each row must be answered with its error status and a closed connection, and a normal request
// right after it must still succeed. This catches a refusal that leaves the listener stuck or lets
// leftover bytes be taken for a new request.
TEST_F(HttpServerTest, RejectsBadRequestsThenServesTheNext) {
  struct Case {
    std::string_view label;
    std::string request;
    std::string_view status_line;
    // The default lets rows leave this out; only the last one sets it.
    bool half_close = false;
  };
  // 9 << 10 is 9216 characters, meant to exceed the head limit alone. The place of the excess
  // decides the status: in the request line it gives 414, in a header 431.
  const std::string long_target(std::size_t{9} << 10, 'a');
  const std::string long_value(std::size_t{9} << 10, 'v');
  std::string nul_in_value = "GET / HTTP/1.1\r\nHost: x\r\nX-A: a";
  // The NUL is appended as a character because a plain literal converted to std::string would end
  // at it, and the request would be cut off before the part under test.
  nul_in_value += '\0';
  nul_in_value += "b\r\n\r\n";
  // Chunk sizes are hexadecimal: 100001 is 1048577 bytes, one more than 1 MiB, and matches the
  // 0x100001 characters that follow. The row with a declared length of 2000000 sends no body, and
  // the unended request line never sends a line break, so both need a refusal that does not wait
  // for more input. If the body limit is raised past these sizes, the rows must grow with it.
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
    client.Send(c.request, kHung);
    // Closing only the sending side tells the server that the remaining 7 of 10 bytes will not
    // come, while the client can still read the 400.
    if (c.half_close) client.ShutdownWrite();
    const HttpResponse reply = ResponseToClose(client);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), c.status_line);
    EXPECT_EQ(Header(reply, "Connection"), "close");
    EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=UTF-8");
    // Compared with the body actually received, so the wording of the error text may change
    // without breaking the test.
    EXPECT_EQ(Header(reply, "Content-Length"), std::to_string(reply.body.size()));
    ExpectNormalRequestServed();
  }
  // Only the follow-up requests to /next may have been recorded; any other path means a refused
  // request got through to the handler.
  for (const TWebRequest& request : Seen()) EXPECT_EQ(request.PathInfo, "/next");
}

// Sends each request as GET and then as HEAD, and uses the GET reply as the expected value. Status
// and headers therefore need no table of their own, and the rule is checked for handled, failing
// and refused requests alike.
TEST_F(HttpServerTest, HeadGetsTheHeadersOfGetWithoutTheBody) {
  struct Case {
    std::string_view label;
    std::string head, get;  // the same request by HEAD and by GET
    bool handled;           // the handler runs
    bool length_kept;       // Content-Length as for GET; else left out: the handler made no body
  };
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
  // The path picks the behaviour: an exception, an untouched response, or a full page for any
  // other path.
  StartServer(TestOptions(), [](TWebRequest& request, TWebResponse& response) {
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
    // GET goes first: its reply is the reference, and the counts taken after it leave its own
    // request and body bytes out.
    const HttpResponse get = Exchange(c.get);
    ASSERT_TRUE(get) << get.error;
    // Checks the row itself: length_kept must be false exactly when GET has no body, as with
    // /empty. A wrong flag would otherwise make the header comparison below misleading.
    ASSERT_EQ(get.body.empty(), !c.length_kept);

    const std::size_t seen_before = Seen().size();
    const std::uint64_t body_bytes_before = body_bytes_.load();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    client.Send(c.head, kHung);
    // A HEAD reply needs its own reader: it may announce Content-Length: 5 with nothing after the
    // head, which an ordinary reader would take for a truncated body.
    const HttpResponse head = HeadResponseToClose(client);
    ASSERT_TRUE(head) << head.error;  // and no byte of a body followed the head

    EXPECT_EQ(head.StatusLine(), get.StatusLine());
    // Starts from the GET headers and drops only Content-Length, and only where the handler made
    // no body. The order must match too.
    FieldList expected;
    for (const auto& field : get.headers) {
      if (c.length_kept || field.first != "Content-Length") expected.push_back(field);
    }
    EXPECT_EQ(head.headers, expected);
    EXPECT_EQ(body_bytes_.load(), body_bytes_before);  // no body went out
    const std::vector<TWebRequest> seen = Seen();
    // Only handled rows add an entry. A row refused before the handler must leave the count as it
    // was.
    ASSERT_EQ(seen.size(), seen_before + (c.handled ? 1 : 0));
    if (c.handled) {
      EXPECT_EQ(seen.back().Method, "HEAD");
    }
  }
}

// Covers checks made on the head alone, in both outcomes. Each row ties the first bytes on the
// wire, the number of handler runs and the log line together, so a refusal with the right status
// but for the wrong reason still fails.
TEST_F(HttpServerTest, TheHostAndExpectOfAHeadAreCheckedBeforeAnyHandlerRuns) {
  struct Case {
    std::string_view label;
    std::string request;
    std::string_view status_line;  // the first bytes sent: no 100 Continue before it
    std::string_view log;          // after "HTTP 127.0.0.1:<port> "; "" when none
  };
  // Host is required in HTTP/1.1 but not in 1.0, may be empty, and may not appear twice in either
  // version, even with equal values. The later rows fix precedence: a missing Host or a body over
  // the limit is refused outright although 100-continue was asked for.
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
    // Both counts are taken per row, since one server and its records serve the whole table.
    const std::size_t seen_before = Seen().size();
    const std::size_t log_before = Log().size();
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    // The log names the client by address and port, so the connection's own local port is needed
    // to build the expected line.
    const std::string port = std::to_string(client.LocalPort());
    client.Send(c.request, kHung);
    // Reads the raw bytes instead of a parsed reply, so an interim 100 Continue sent ahead of the
    // final status cannot go unnoticed.
    const Received received = client.ReadToClose(kHung);
    ASSERT_TRUE(received.closed) << client.Error();
    // The added line end makes the whole status line match, not just its beginning. The failure
    // message is cut to 40 bytes, enough to show the line received.
    EXPECT_TRUE(received.bytes.starts_with(std::string(c.status_line) + "\r\n"))
        << received.bytes.substr(0, 40);
    const HttpResponse reply = ParseResponse(received.bytes);
    ASSERT_TRUE(reply) << reply.error;
    // An empty log text marks a row that must be served; there is no separate flag for it.
    const bool served = c.log.empty();
    EXPECT_EQ(Seen().size(), seen_before + (served ? 1 : 0));
    if (served) {
      EXPECT_EQ(reply.body, "seen /h");
      EXPECT_EQ(Log().size(), log_before);
    } else {
      // The client may see the close before the log entry is written, so the test waits for the
      // log to grow. Reading the last entry at once could pick up the one from an earlier row.
      ASSERT_TRUE(Eventually([&] { return Log().size() > log_before; }));
      EXPECT_EQ(Log().back(), "HTTP 127.0.0.1:" + port + " " + std::string(c.log));
      ExpectNormalRequestServed();
    }
  }
}

// Plays a client that holds its body back until told to go on. The head and the body are sent
// separately on one connection, with the interim answer, or its absence, checked in between.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  struct Case {
    std::string_view label;
    std::string_view head;
    std::string_view body;  // sent only after the interim answer
    bool interim;           // "100 Continue" comes first
  };
  // The three rows carry the same 7-byte form, so one expected field list fits them all; in the
  // chunked row the 7 is the chunk size and the 0 chunk ends the body.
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
      // Reads a single response and leaves the connection open, as the final answer is still to
      // come on it. A server that waited for the body first would leave both sides waiting until
      // the time limit.
      const HttpResponse interim = client.ReadResponse(kHung);
      ASSERT_TRUE(interim) << interim.error;
      EXPECT_EQ(interim.StatusLine(), "HTTP/1.1 100 Continue");
      EXPECT_TRUE(interim.headers.empty());
      EXPECT_EQ(Seen().size(), seen_before);  // the handler waits for the body
    } else {
      // Only shows a wrong interim answer, never fails because the machine is slow.
      EXPECT_FALSE(client.Readable(300ms));
    }
    // Sent in the HTTP/1.0 row as well: without an interim answer the server must still read the
    // body and serve the request.
    client.Send(c.body, kHung);
    const HttpResponse reply = client.ReadResponse(kHung);
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "seen /e");
    const std::vector<TWebRequest> seen = Seen();
    // Exactly one handler run per row, although the request came in two parts.
    ASSERT_EQ(seen.size(), seen_before + 1);
    EXPECT_EQ(seen.back().ContentFields, (FieldList{{"a", "1"}, {"b", "2"}}));
  }
  // Checked once after the loop, so it covers the interim answers and the HTTP/1.0 row together:
  // none of them counts as an error.
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace acesso
