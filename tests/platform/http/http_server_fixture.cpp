/*
 * Starts a server per test with callbacks that record what it does, and turns the bytes a client
 * reads back into responses that tests can check. The log, handler and byte-count callbacks write
 * into the fixture, which the test thread reads meanwhile, so the lists are guarded by mu_ and the
 * byte count is atomic. Those records outlive a restart within one test, so a test that starts
 * several servers compares against the counts it took before.
 */
#include "tests/platform/http/http_server_fixture.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <utility>

namespace acesso::test {

std::string Header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// A read that does not reach the close yields only the client's error; the bytes received so far
// are dropped.
HttpResponse ResponseToClose(HttpConnection& client) {
  const Received received = client.ReadToClose(kHung);
  if (!received.closed) {
    HttpResponse response;
    response.error = client.Error();
    return response;
  }
  return ParseResponse(received.bytes);
}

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
  const std::size_t used = parser.put(boost::asio::buffer(received.bytes), ec);
  if (ec || !parser.is_done()) {
    response.error = "not one whole head: " + (ec ? ec.message() : "cut short");
    return response;
  }
  // The parser stops at the end of the head, so a 120-byte answer with a 100-byte head reports "20
  // bytes after the head".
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
  response.closed = true;
  return response;
}

HttpServerOptions HttpServerTest::TestOptions() {
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  // Long enough that a client stalled by a loaded machine between connecting and sending
  // is not cut; the time-out tests wait it out.
  options.request_timeout = std::chrono::seconds(2);
  options.write_timeout = std::chrono::seconds(2);
  options.log = [this](std::string_view line) {
    MutexLock lock(mu_);
    log_.emplace_back(line);
  };
  return options;
}

void HttpServerTest::StartServer(HttpServerOptions options, HttpHandler respond) {
  // The callbacks capture this: server_ is the last member declared, hence destroyed first, while
  // the records they use still exist.
  server_ = std::make_unique<HttpServer>(
      std::move(options),
      [this, respond = std::move(respond)](TWebRequest& request, TWebResponse& response) {
        {
          // Recorded before respond runs, so a request whose handler throws is still seen. The
          // lock ends here, so handlers can overlap.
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

HttpResponse HttpServerTest::Exchange(std::string_view request) {
  return HttpExchange(server_->Port(), request, kHung);
}

void HttpServerTest::ExpectNormalRequestServed() {
  const HttpResponse reply = Exchange("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "seen /next");
}

std::vector<TWebRequest> HttpServerTest::Seen() {
  MutexLock lock(mu_);
  // The copy is made before the lock is released.
  return seen_;
}

std::vector<std::string> HttpServerTest::Log() {
  MutexLock lock(mu_);
  return log_;
}

}  // namespace acesso::test
