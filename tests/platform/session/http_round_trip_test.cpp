// The session machinery behind the real HTTP listener: a whole visit of the test page over
// loopback sockets, as a browser makes it.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_server.h"
#include "platform/session/session_manager.h"
#include "platform/text/escape.h"
#include "tests/support/headless_host.h"
#include "tests/support/http_client.h"
#include "tests/support/test_page.h"

namespace acesso::test {
namespace {

std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(HttpRoundTrip, StartMeasureEventStalePostAndTimeOut) {
  HeadlessHost host;
  std::string typed;
  host.hooks().on_go = [&typed](TTestPage& page) { typed = page.edtName->Text(); };
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  HttpServer server(options, [&host](TWebRequest& request, TWebResponse& response) {
    host.manager().Handle(request, response);
  });
  server.Start();
  const std::uint16_t port = server.Port();
  const std::string agent(kChromeAgent);

  const auto start =
      HttpExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n\r\n");
  ASSERT_TRUE(start);
  EXPECT_EQ(StatusOf(*start), 200);
  EXPECT_NE(start->find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(start->find("\r\nCache-Control: no-store"), std::string::npos);
  const std::string id = HiddenField(Body(*start), "IW_SessionID_");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(HiddenField(Body(*start), "IW_TrackID_"), "0");

  const std::string session = "IW_SessionID_=" + id;
  const auto first = HttpExchange(
      port, FormPost("/EXEC", session + "&IW_TrackID_=0&IW_width=900&IW_height=500", agent));
  ASSERT_TRUE(first);
  EXPECT_EQ(HiddenField(Body(*first), "IW_TrackID_"), "1");
  EXPECT_EQ(HiddenField(Body(*first), "IW_FormClass"), "TTestPage");

  const auto event = HttpExchange(
      port,
      FormPost("/exec", session + "&IW_TrackID_=1&IW_Action=btnGo&edtName=S%C3%A3o+Paulo", agent));
  ASSERT_TRUE(event);
  EXPECT_EQ(typed, "São Paulo");
  EXPECT_EQ(HiddenField(Body(*event), "IW_TrackID_"), "2");

  // The same post again is out of date: nothing applied, the resync alert, the number kept.
  typed.clear();
  const auto stale = HttpExchange(
      port, FormPost("/EXEC", session + "&IW_TrackID_=1&IW_Action=btnGo&edtName=x", agent));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(typed.empty());
  EXPECT_NE(Body(*stale).find(JsStringLiteral(kResyncMessage)), std::string::npos);
  EXPECT_EQ(HiddenField(Body(*stale), "IW_TrackID_"), "2");

  EXPECT_EQ(host.manager().ResetSessions(), 1u);
  const auto ended =
      HttpExchange(port, FormPost("/EXEC", session + "&IW_TrackID_=2&IW_Action=btnGo", agent));
  ASSERT_TRUE(ended);
  EXPECT_EQ(StatusOf(*ended), 500);
  EXPECT_EQ(ended->rfind("HTTP/1.1 500 Server error\r\n", 0), 0u);
  EXPECT_NE(ended->find("\r\nPragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(ended->find("A time-out has occurred"), std::string::npos);
  server.Stop();
}

}  // namespace
}  // namespace acesso::test
