// The session machinery behind the real HTTP listener: a whole visit of the test page over
// loopback sockets, as a browser makes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/http_server.h"
#include "platform/session/session_manager.h"
#include "platform/text/escape.h"
#include "tests/support/headless_host.h"
#include "tests/support/http_client.h"
#include "tests/support/page_flow.h"
#include "tests/support/test_page.h"

namespace acesso::test {
namespace {

// The host's session manager behind a real listener on 127.0.0.1, port chosen by the system.
std::unique_ptr<HttpServer> ListenFor(HeadlessHost& host) {
  HttpServerOptions options;
  options.bind_address = "127.0.0.1";
  auto server =
      std::make_unique<HttpServer>(options, [&host](TWebRequest& request, TWebResponse& response) {
        host.manager().Handle(request, response);
      });
  server->Start();
  return server;
}

TEST(HttpRoundTrip, StartMeasureEventStalePostAndTimeOut) {
  HeadlessHost host;
  std::string typed;
  host.hooks().on_go = [&typed](TTestPage& page) { typed = page.edtName->Text(); };
  const std::unique_ptr<HttpServer> server = ListenFor(host);
  const std::uint16_t port = server->Port();

  const HttpResponse start = HttpExchange(port, StartRequest());
  ASSERT_TRUE(start) << start.error;
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.Header("Connection"), "close");
  EXPECT_TRUE(start.Header("Cache-Control").starts_with("no-store"))
      << start.Header("Cache-Control");
  const std::string id = HiddenField(start, "IW_SessionID_");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(HiddenField(start, "IW_TrackID_"), "0");

  const HttpResponse first = HttpExchange(port, MeasuringPost(id, 900, 500));
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(HiddenField(first, "IW_TrackID_"), "1");
  EXPECT_EQ(HiddenField(first, "IW_FormClass"), "TTestPage");

  HttpRequest event = EventPost(id, 1, "btnGo", {{"edtName", "São Paulo"}});
  event.target = "/exec";
  EXPECT_NE(event.body.find("edtName=S%C3%A3o+Paulo"), std::string::npos) << event.body;
  const HttpResponse go = HttpExchange(port, event);
  ASSERT_TRUE(go) << go.error;
  EXPECT_EQ(typed, "São Paulo");
  EXPECT_EQ(HiddenField(go, "IW_TrackID_"), "2");

  // The same post again is out of date: nothing applied, the resync alert, the number kept.
  typed.clear();
  const HttpResponse stale = HttpExchange(port, EventPost(id, 1, "btnGo", {{"edtName", "x"}}));
  ASSERT_TRUE(stale) << stale.error;
  EXPECT_TRUE(typed.empty());
  EXPECT_NE(stale.body.find(JsStringLiteral(kResyncMessage)), std::string::npos);
  EXPECT_EQ(HiddenField(stale, "IW_TrackID_"), "2");

  EXPECT_EQ(host.manager().ResetSessions(), 1u);
  const HttpResponse ended = HttpExchange(port, EventPost(id, 2, "btnGo"));
  ASSERT_TRUE(ended) << ended.error;
  EXPECT_EQ(ended.version, 11);
  EXPECT_EQ(ended.status, 500);
  EXPECT_EQ(ended.reason, "Server error");
  EXPECT_EQ(ended.Header("Pragma"), "no-cache");
  EXPECT_NE(ended.body.find("A time-out has occurred"), std::string::npos);
  server->Stop();
}

// An attacker starts a session and has a victim's browser post into it from the attacker's
// own page; the victim must never get that session's page, nor act in it.
TEST(HttpRoundTrip, AnotherSitesPostCannotLogAVictimIntoTheAttackersSession) {
  HeadlessHost host;
  std::vector<std::string> logins;
  host.hooks().on_go = [&logins](TTestPage& page) { logins.push_back(page.edtName->Text()); };
  const std::unique_ptr<HttpServer> server = ListenFor(host);
  const std::uint16_t port = server->Port();
  const std::string own = "127.0.0.1:" + std::to_string(port);

  const std::string id = StartSession(port);
  ASSERT_FALSE(id.empty());
  const HttpResponse first = HttpExchange(port, MeasuringPost(id));
  ASSERT_TRUE(first) << first.error;
  EXPECT_EQ(first.Header("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_EQ(first.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first.Header("Referrer-Policy"), "same-origin");

  // The attacker's page submits the login form with the victim's name and password, as a
  // browser sends a form of another site.
  const HttpRequest form = EventPost(id, 1, "btnGo", {{"edtName", "victim:secret"}});
  HttpRequest planted = form;
  planted.headers.insert(planted.headers.end(), {{"Host", own},
                                                 {"Origin", "http://attacker.test:8080"},
                                                 {"Referer", "http://attacker.test:8080/trap.html"},
                                                 {"Sec-Fetch-Site", "cross-site"}});
  const HttpResponse refused = HttpExchange(port, planted);
  ASSERT_TRUE(refused) << refused.error;
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Cross-site request refused."), std::string::npos);
  EXPECT_EQ(refused.body.find(id), std::string::npos);  // the victim never holds the ID
  EXPECT_EQ(refused.Header("Content-Security-Policy"), "frame-ancestors 'self'");

  // An older browser without fetch metadata still names the attacker's origin.
  planted = form;
  planted.headers.insert(planted.headers.end(),
                         {{"Host", own}, {"Origin", "http://attacker.test:8080"}});
  const HttpResponse no_metadata = HttpExchange(port, planted);
  ASSERT_TRUE(no_metadata) << no_metadata.error;
  EXPECT_EQ(no_metadata.status, 403);

  // A link on the attacker's page, the login in its address.
  const HttpResponse link =
      HttpExchange(port, HttpGet("/EXEC?IW_SessionID_=" + id +
                                 "&IW_TrackID_=1&IW_Action=btnGo&edtName=victim%3Asecret"));
  ASSERT_TRUE(link) << link.error;
  EXPECT_EQ(link.status, 500);
  EXPECT_NE(link.body.find("A time-out has occurred"), std::string::npos);
  EXPECT_TRUE(logins.empty());

  // The attacker's own next post finds the session where the attacker left it: on the first
  // page, its number unchanged (no resync), and nobody logged in.
  HttpRequest attacker = EventPost(id, 1, "", {});
  attacker.headers.insert(
      attacker.headers.end(),
      {{"Host", own}, {"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}});
  const HttpResponse after = HttpExchange(port, attacker);
  ASSERT_TRUE(after) << after.error;
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(HiddenField(after, "IW_TrackID_"), "2");
  EXPECT_EQ(after.body.find(JsStringLiteral(kResyncMessage)), std::string::npos);
  EXPECT_EQ(after.body.find("victim"), std::string::npos);
  EXPECT_TRUE(logins.empty());
  server->Stop();
}

// X-Forwarded-Proto through the real listener: from a trusted proxy's address it makes the
// visit an HTTPS one (HSTS, Secure cookies, the https:// origin); from any other peer the same
// header changes nothing.
TEST(HttpRoundTrip, ForwardedProtoCountsOnlyFromATrustedProxy) {
  HeadlessHost host;
  host.controller().MutableSettings().TrustedProxies = {"127.0.0.2"};
  host.hooks().on_go = [](TTestPage& page) {
    TCookie& cookie = page.WebApplication()->Response()->Cookies.Add();
    cookie.Name = "usr";
    cookie.Value = "maria";
  };
  const std::unique_ptr<HttpServer> server = ListenFor(host);
  const std::uint16_t port = server->Port();
  const std::string own = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string_view what, source;
    bool https;
  };
  for (const Case& c :
       {Case{"the trusted proxy", "127.0.0.2", true}, Case{"another peer", "127.0.0.3", false}}) {
    SCOPED_TRACE(c.what);
    auto exchange = [&](HttpRequest request) {
      request.headers.insert(request.headers.end(),
                             {{"Host", own}, {"X-Forwarded-Proto", "https"}});
      HttpConnection connection(port, kHttpLimit, c.source);
      return connection.Exchange(request);
    };
    const std::string hsts = c.https ? "max-age=31536000" : "";
    const HttpResponse start = exchange(StartRequest());
    ASSERT_TRUE(start) << start.error;
    EXPECT_EQ(start.Headers("Strict-Transport-Security"),
              c.https ? std::vector<std::string>{hsts} : std::vector<std::string>{});
    const std::string id = HiddenField(start, "IW_SessionID_");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(exchange(MeasuringPost(id)).status, 200);

    int track = 1;
    for (const std::string_view scheme : {"https", "http"}) {
      SCOPED_TRACE(scheme);
      HttpRequest event = EventPost(id, track, "btnGo");
      event.headers.emplace_back("Origin", std::string(scheme) + "://" + own);
      const HttpResponse answer = exchange(event);
      ASSERT_TRUE(answer) << answer.error;
      EXPECT_EQ(answer.Header("Strict-Transport-Security"), hsts);
      if (c.https != (scheme == "https")) {
        EXPECT_EQ(answer.status, 403);
        EXPECT_TRUE(answer.Headers("Set-Cookie").empty());
        continue;
      }
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(HiddenField(answer, "IW_TrackID_"), std::to_string(++track));
      EXPECT_EQ(
          answer.Headers("Set-Cookie"),
          std::vector<std::string>{c.https ? "usr=maria; path=/; secure" : "usr=maria; path=/"});
    }
  }
  server->Stop();
}

}  // namespace
}  // namespace acesso::test
