#include "tests/support/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/auth/temp_dir.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_certificate.h"

namespace acesso::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::ip::tcp::socket;

// The other end: a listener on 127.0.0.1 that takes one connection and plays a script on it,
// on a thread of its own. Its reads give up after 10 s, so it always ends.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(Socket&)> script)
      : acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::jthread([this, script = std::move(script)] {
      Socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      const timeval limit{10, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      script(socket);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends an accept() still waiting
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The request head the script read, once the peer is done.
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

  // Reads up to the end of the head, keeping it for Head().
  void ReadHead(Socket& socket) {
    boost::system::error_code ec;
    const std::size_t n = asio::read_until(socket, asio::dynamic_buffer(head_), "\r\n\r\n", ec);
    head_.resize(ec ? head_.size() : n);
  }
  // Holds the connection until the client closes it (or 10 s pass).
  static void Hold(Socket& socket) {
    char byte;
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
  }
  static void Write(Socket& socket, std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ignored);
  }
  // Closes with a reset instead of an orderly close.
  static void Reset(Socket& socket) {
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::string head_;
  std::jthread thread_;
};

constexpr std::string_view kTwoCookies =
    "HTTP/1.1 201 Created\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n"
    "Content-Length: 5\r\nConnection: close\r\n\r\ncorpo";

TEST(HttpClient, BuildsTheRequestAndReadsTheWholeResponse) {
  ScriptedPeer peer([&](Socket& socket) {
    peer.ReadHead(socket);
    ScriptedPeer::Write(socket, kTwoCookies);
  });
  HttpRequest request = HttpFormPost("/EXEC", {{"nome", "São Paulo"}, {"e", "a&b=c+d"}}, "agent");
  request.headers.emplace_back("X-Test", "1");
  request.cookies = {{"usr", "maria"}, {"pwd", "x"}};
  EXPECT_EQ(request.body, "nome=S%C3%A3o+Paulo&e=a%26b%3Dc%2Bd");

  const HttpResponse response = HttpExchange(peer.Port(), request);
  ASSERT_TRUE(response) << response.error;
  EXPECT_EQ(peer.Head(),
            "POST /EXEC HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: agent\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nX-Test: 1\r\n"
            "Cookie: usr=maria; pwd=x\r\nContent-Length: 35\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response.StatusLine(), "HTTP/1.1 201 Created");
  EXPECT_EQ(response.Headers("set-cookie"), (std::vector<std::string>{"a=1; path=/", "b=2"}));
  EXPECT_EQ(response.headers.front(),
            (std::pair<std::string, std::string>("Set-Cookie", "a=1; path=/")));
  EXPECT_EQ(response.Header("connection"), "close");
  EXPECT_EQ(response.body, "corpo");
  EXPECT_TRUE(response.closed);
}

TEST(HttpClient, WhatIsNotOneWholeResponseClosedAfterIsAnError) {
  struct Case {
    const char* name;
    std::string reply;
    bool reset;
    std::string error;  // a part of it; empty: a good response
  };
  const Case kCases[] = {
      {"whole, then a reset", std::string(kTwoCookies), true, ""},
      {"nothing", "", false, "read: end of stream"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false,
       "read: partial message"},
      {"more after it", std::string(kTwoCookies) + "HTTP/1.1 200 OK\r\n", false,
       " bytes after the response"},
      {"no status line", "SSH-2.0-OpenSSH\r\n\r\n", false, "read: bad version"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](Socket& socket) {
      peer.ReadHead(socket);
      ScriptedPeer::Write(socket, c.reply);
      if (c.reset) ScriptedPeer::Reset(socket);
    });
    const HttpResponse response = HttpExchange(peer.Port(), HttpGet("/"));
    EXPECT_NE(response.error.find(c.error), std::string::npos) << response.error;
    EXPECT_EQ(bool(response), c.error.empty());
    const HttpResponse parsed = ParseResponse(c.reply);
    EXPECT_EQ(bool(parsed), c.error.empty()) << parsed.error;
  }
}

TEST(HttpClient, AServerThatKeepsTheConnectionAfterItsResponseIsAnError) {
  ScriptedPeer peer([&](Socket& socket) {
    peer.ReadHead(socket);
    ScriptedPeer::Write(socket, kTwoCookies);
    ScriptedPeer::Hold(socket);
  });
  const HttpResponse response = HttpExchange(peer.Port(), HttpGet("/"), 300ms);
  EXPECT_EQ(response.status, 201);
  EXPECT_FALSE(response.closed);
  EXPECT_TRUE(response.error.starts_with(
      "the server did not close the connection after the response within"))
      << response.error;
}

TEST(HttpConnection, TricklesHoldsAndReadsToTheCloseWithItsTime) {
  ScriptedPeer peer([&](Socket& socket) {
    std::string got;
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(got), "stop", ec);
    ScriptedPeer::Write(socket, "answer");
    socket.shutdown(Socket::shutdown_send);
    ScriptedPeer::Hold(socket);
  });
  HttpConnection connection(peer.Port());
  ASSERT_TRUE(connection.Connected()) << connection.Error();
  const auto began = std::chrono::steady_clock::now();
  // Answered after "stop", the second piece: what follows it is never sent.
  // The pause is also how long the peer may take to answer "stop" on a loaded machine.
  EXPECT_EQ(connection.SendSlowly("GET stop and more", 4, 5s), 8u);
  const Received received = connection.ReadToClose();
  EXPECT_EQ(received.bytes, "answer");
  EXPECT_TRUE(received.closed);
  EXPECT_FALSE(received.reset);
  ASSERT_TRUE(received.first_byte);
  ASSERT_TRUE(received.closed_at);
  EXPECT_LE(began, *received.first_byte);
  EXPECT_LE(*received.first_byte, *received.closed_at);
  EXPECT_TRUE(connection.Readable(0ms));  // the close stays seen
}

TEST(HttpConnection, AConnectionTheServerHoldsIsReportedAfterTheLimit) {
  ScriptedPeer peer([&](Socket& socket) {
    peer.ReadHead(socket);
    ScriptedPeer::Hold(socket);
  });
  HttpConnection connection(peer.Port());
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(connection.Readable(50ms));
  const auto began = std::chrono::steady_clock::now();
  const Received received = connection.ReadToClose(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_FALSE(received.closed);
  EXPECT_EQ(connection.Error(), "read: the server did not close within 200 ms");
  connection.Close();
}

TEST(HttpConnection, ShowsItsOwnPortAndResetsInsteadOfClosing) {
  struct Case {
    const char* name;
    bool reset;
    std::string peer_read;  // how the peer's read of the end fails
  };
  const Case kCases[] = {
      {"close", false, "End of file"},
      {"reset", true, "Connection reset by peer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint16_t peer_port = 0;  // the client's port as the peer sees it
    std::string peer_read;
    ScriptedPeer peer([&](Socket& socket) {
      boost::system::error_code ec;
      peer_port = socket.remote_endpoint(ec).port();
      ScriptedPeer::Write(socket, "x");  // the client closes only once its port is read
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ec);
      peer_read = ec.message();
    });
    HttpConnection connection(peer.Port());
    ASSERT_TRUE(connection.Connected()) << connection.Error();
    const std::uint16_t port = connection.LocalPort();
    EXPECT_NE(port, 0);
    ASSERT_TRUE(connection.Readable(kHttpLimit));
    // Taken, as unread bytes would turn any close into a reset.
    EXPECT_EQ(connection.ReadToClose(50ms).bytes, "x");
    if (c.reset) {
      connection.Reset();
    } else {
      connection.Close();
    }
    EXPECT_EQ(connection.LocalPort(), 0);  // no longer connected
    peer.Head();                           // the peer is done
    EXPECT_EQ(peer_port, port);
    EXPECT_EQ(peer_read, c.peer_read);
  }
}

TEST(HttpConnection, NoListenerIsAnErrorValue) {
  const std::uint16_t port = FreePort();
  HttpConnection connection(port);
  EXPECT_FALSE(connection.Connected());
  EXPECT_EQ(connection.Error(), "connect: Connection refused");
  EXPECT_EQ(connection.Exchange(HttpGet("/")).error, "connect: Connection refused");
  EXPECT_FALSE(Listening(port));
  const HeldPort held;
  EXPECT_TRUE(Listening(held.Port()));
}

// A TLS server of the openssl command on 127.0.0.1 with `certificate`, answering each
// request with a page about its connection (HTTP/1.0, then its close), one connection at a
// time, offering ALPN http/1.1.
class OpensslServer {
 public:
  explicit OpensslServer(const TestCertificate& certificate) : port_(FreePort()) {
    ProcessOptions options;
    options.args = {"s_server",
                    "-accept",
                    "127.0.0.1:" + std::to_string(port_),
                    "-cert",
                    certificate.certificate.string(),
                    "-key",
                    certificate.key.string(),
                    "-www",
                    "-alpn",
                    "http/1.1"};
    process_.emplace("openssl", std::move(options));
    if (!process_->WaitForLine("ACCEPT")) {
      throw std::runtime_error("openssl s_server did not start: " + process_->Err());
    }
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_;
  std::optional<Process> process_;
};

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The client verifies the server's certificate against what it trusts and its name, reports
// what the handshake settled, and carries the request and response over TLS.
TEST(HttpsClient, VerifiesTheServerAndCarriesTheExchangeOverTls) {
  const testing::TempDir dir;
  const TestCertificate certificate = MakeTestCertificate(dir.path());
  const TestCertificate other = MakeTestCertificate(dir.path(), "other");
  EXPECT_EQ(std::filesystem::status(certificate.key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const OpensslServer server(certificate);

  struct Case {
    std::string_view what;
    std::filesystem::path trust;
    std::string name;
    bool connects;
  };
  const Case kCases[] = {
      {"trusted, by name", certificate.certificate, "localhost", true},
      {"trusted, by address", certificate.certificate, "127.0.0.1", true},
      {"another name", certificate.certificate, "acesso.test", false},
      {"another certificate trusted", other.certificate, "localhost", false},
      {"nothing verified", {}, "acesso.test", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TlsOptions tls;
    tls.trust = c.trust;
    tls.server_name = c.name;
    HttpConnection connection(server.Port(), tls);
    EXPECT_EQ(connection.Connected(), c.connects) << connection.Error();
    if (!c.connects) {
      EXPECT_TRUE(connection.Error().starts_with("handshake: ")) << connection.Error();
      EXPECT_EQ(connection.Tls(), nullptr);
      continue;
    }
    ASSERT_NE(connection.Tls(), nullptr);
    EXPECT_EQ(connection.Tls()->version, "TLSv1.3");
    EXPECT_EQ(connection.Tls()->alpn, "http/1.1");
    EXPECT_FALSE(connection.Tls()->resumed);
    EXPECT_EQ(connection.Tls()->peer_certificate, ReadText(certificate.certificate));
    const HttpResponse response = connection.Exchange(HttpGet("/"));
    ASSERT_TRUE(response) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.closed);
    EXPECT_NE(response.body.find("TLSv1.3"), std::string::npos) << response.body;
  }

  // A plain connection to it is no TLS one.
  HttpConnection plain(server.Port());
  ASSERT_TRUE(plain.Connected());
  EXPECT_EQ(plain.Tls(), nullptr);
}

// The session a connection ended with resumes on the next; the server's session tickets,
// sent unasked after the handshake, are no data: Readable() waits for the response.
TEST(HttpsClient, ResumesASessionAndTellsDataFromTheProtocolsOwnRecords) {
  const testing::TempDir dir;
  const TestCertificate certificate = MakeTestCertificate(dir.path());
  const OpensslServer server(certificate);
  TlsOptions tls;
  tls.trust = certificate.certificate;

  HttpConnection first(server.Port(), tls);
  ASSERT_TRUE(first.Connected()) << first.Error();
  EXPECT_FALSE(first.Readable(300ms)) << "the tickets came as data";
  ASSERT_TRUE(first.Send(HttpGet("/").Wire()));
  EXPECT_TRUE(first.Readable(10s));
  const HttpResponse response = first.ReadResponse();
  ASSERT_TRUE(response) << response.error;
  EXPECT_EQ(response.status, 200);
  const std::shared_ptr<const TlsSession> session = first.SessionToResume();
  ASSERT_NE(session, nullptr);
  first.Close();  // the server serves one connection at a time

  tls.resume = session;
  HttpConnection second(server.Port(), tls);
  ASSERT_TRUE(second.Connected()) << second.Error();
  EXPECT_TRUE(second.Tls()->resumed);
  const Received received = second.Send(HttpGet("/").Wire()) ? second.ReadToClose() : Received{};
  EXPECT_TRUE(received.closed);
  EXPECT_TRUE(ParseResponse(received.bytes)) << received.bytes;
  second.Close();

  const HttpResponse fresh = HttpExchange(server.Port(), TlsOptions{}, HttpGet("/"));
  EXPECT_EQ(fresh.status, 200) << fresh.error;
}

}  // namespace
}  // namespace acesso::test
