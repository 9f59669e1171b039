/*
 * Checks the record that the server hands its observer once it has dealt with a request. The
 * fixture adds an observer to the server's options; it runs on the server's threads and stores
 * each record under a mutex, while the test body talks to the server over loopback sockets and
 * then looks at a copy. A record must be in place before its connection closes, so the tests read
 * to the close first and only then call Records(). The tests cover a handled request, requests the
 * server refuses by itself, and the client address recorded for a direct and a proxied peer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/http/http_server.h"
#include "tests/platform/http/http_server_fixture.h"

// The record of each answered request that the access log and the metrics are made from.

namespace acesso {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpResponse;
using test::HttpServerTest;
using test::kCapped;
using test::kHung;
using test::kProxy;
using test::ResponseToClose;

class RequestRecordTest : public HttpServerTest {
 protected:
  // The server's threads call the observer until it stops: before the records go.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  HttpServerOptions RecordingOptions() {
    HttpServerOptions options = TestOptions();
    // Captures the fixture itself, so a server started with these options must be stopped while
    // records_ and records_mu_ still exist; TearDown() sees to that.
    options.on_request = [this](RequestRecord&& record) {
      MutexLock lock(records_mu_);
      records_.push_back(std::move(record));
    };
    return options;
  }

  // The records so far. Each is handed over before its connection closes, so a client that
  // has read its answer to the close finds its record here.
  std::vector<RequestRecord> Records() {
    MutexLock lock(records_mu_);
    // The copy is made while the lock is held, so a test can look through it while the server goes
    // on adding records.
    return records_;
  }

  Mutex records_mu_;
  std::vector<RequestRecord> records_ GUARDED_BY(records_mu_);
};

TEST_F(RequestRecordTest, AnAnsweredRequestIsRecordedWithoutItsQueryAndWithTheHandlersNote) {
  StartServer(RecordingOptions(), [](TWebRequest& request, TWebResponse& response) {
    response.Content = "hello";
    response.Note.Session = "a1";
    response.Note.Fields.emplace_back("login", request.PathInfo);
  });
  // Taken before the request goes out, as the lower bound for the record's time; the check below
  // allows one second of slack.
  const auto before = std::chrono::system_clock::now();
  const HttpResponse reply = Exchange(
      "GET /caminho%20x?IW_SessionID_=segredo HTTP/1.1\r\nHost: x\r\nUser-Agent: Teste/1.0\r\n"
      "Cookie: pwd=segredo\r\n\r\n");
  ASSERT_TRUE(reply) << reply.error;
  const std::vector<RequestRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const RequestRecord& record = records[0];
  EXPECT_EQ(record.method, "GET");
  // "%20" is decoded to a blank, and everything from the "?" on is left out, so the value in the
  // query never reaches the record.
  EXPECT_EQ(record.path, "/caminho x");
  EXPECT_EQ(record.client, "127.0.0.1");
  EXPECT_EQ(record.user_agent, "Teste/1.0");
  EXPECT_EQ(record.status, 200);
  EXPECT_TRUE(record.sent);
  // Counts the body alone: "hello" is 5 bytes, and the head is not added.
  EXPECT_EQ(record.bytes, 5u);
  EXPECT_FALSE(record.secure);
  EXPECT_GE(record.time, before - 1s);
  EXPECT_GT(record.duration.count(), 0);
  EXPECT_EQ(record.note.Session, "a1");
  ASSERT_NE(record.note.Field("login"), nullptr);
  EXPECT_EQ(*record.note.Field("login"), "/caminho x");
  EXPECT_TRUE(record.note.Refusal.empty());
}

TEST_F(RequestRecordTest, RequestsTheServerRefusesItselfAreRecordedWithTheirCause) {
  struct Case {
    std::string_view name;
    std::string request;
    int status;
    std::string_view cause;
    std::string_view method;
  };
  // The method is expected empty where the head was never completely accepted; the HEAD case has
  // both a method and an empty cause, as nothing was refused.
  const std::vector<Case> cases = {
      {"malformed head", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, refusal_cause::kMalformed, ""},
      {"head over its limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       refusal_cause::kTooLarge, ""},
      {"cut before its time", "GET / HTTP/1.1\r\nHost: x\r\n", 408, refusal_cause::kTimeout, ""},
      {"a HEAD answered", "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", "HEAD"},
  };
  HttpServerOptions options = RecordingOptions();
  options.request_timeout = 300ms;
  // With no minimum rate, the unfinished head can only be cut by the 300 ms total time set above.
  options.min_data_rate = 0;
  StartServer(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection client(server_->Port(), kHung);
    ASSERT_TRUE(client.Connected()) << client.Error();
    client.Send(c.request, kHung);
    static_cast<void>(client.ReadToClose(kHung));
    const std::vector<RequestRecord> records = Records();
    ASSERT_FALSE(records.empty());
    // Connections are made one after another and each is read to its close, so the newest record
    // belongs to this case.
    const RequestRecord& record = records.back();
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.note.Refusal, c.cause);
    EXPECT_EQ(record.method, c.method);
    // A refusal's plain-text body goes; a HEAD's does not.
    EXPECT_EQ(record.bytes > 0, c.method != "HEAD");
    EXPECT_TRUE(record.sent);
    EXPECT_EQ(record.client, "127.0.0.1");
  }
  EXPECT_EQ(Records().size(), cases.size());
}

TEST_F(RequestRecordTest, AConnectionOverItsAddressBudgetAndAProxysClientAreRecordedByClient) {
  HttpServerOptions options = RecordingOptions();
  options.max_connections_per_address = 1;
  options.trusted_proxies = {std::string(kProxy)};
  options.request_timeout = kHung;
  options.min_data_rate = 0;
  StartServer(options);

  HttpConnection held(server_->Port(), kHung, kCapped);
  ASSERT_TRUE(held.Connected()) << held.Error();
  // The head is left unfinished on purpose: the connection keeps the one place of its address and
  // yields no record until its last lines are sent at the end.
  held.Send("GET /held HTTP/1.1\r\n", kHung);
  // The second connection must find the place taken, so the first has to be counted before it is
  // opened.
  ASSERT_TRUE(test::Eventually([&] { return server_->ActiveConnections() == 1; }));
  HttpConnection refused(server_->Port(), kHung, kCapped);
  ASSERT_TRUE(refused.Connected()) << refused.Error();
  const HttpResponse busy = ResponseToClose(refused);
  ASSERT_TRUE(busy) << busy.error;
  EXPECT_EQ(busy.status, 503);

  HttpConnection proxied(server_->Port(), kHung, kProxy);
  ASSERT_TRUE(proxied.Connected()) << proxied.Error();
  proxied.Send("GET /p HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n", kHung);
  ASSERT_TRUE(ResponseToClose(proxied));

  const std::vector<RequestRecord> records = Records();
  // Two records, from the refused and the proxied connection; the held one is still being read.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].client, kCapped);
  EXPECT_EQ(records[0].status, 503);
  EXPECT_EQ(records[0].note.Refusal, refusal_cause::kConnectionBudget);
  EXPECT_TRUE(records[0].method.empty());
  // The peer is a trusted proxy, so the forwarded address is recorded instead of the proxy's own.
  EXPECT_EQ(records[1].client, "198.51.100.7");
  EXPECT_EQ(records[1].path, "/p");
  // Completed only after the records were copied, so its own record cannot disturb the count
  // above.
  held.Send("Host: x\r\n\r\n", kHung);
  ASSERT_TRUE(ResponseToClose(held));
}

}  // namespace
}  // namespace acesso
