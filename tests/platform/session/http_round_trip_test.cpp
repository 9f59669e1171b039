// The session machinery behind the real HTTP listener: a whole visit of the test page over
// loopback sockets, as a browser makes it.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_server.h"
#include "platform/session/session_manager.h"
#include "platform/text/escape.h"
#include "tests/support/headless_host.h"
#include "tests/support/http_client.h"
#include "tests/support/page_flow.h"
#include "tests/support/test_page.h"

namespace acesso::test {
namespace {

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
  server.Stop();
}

}  // namespace
}  // namespace acesso::test
