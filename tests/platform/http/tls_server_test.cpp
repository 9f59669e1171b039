/*
 * These tests start the HTTPS server on the loopback interface with freshly made certificate files
 * and connect to it with real clients. The fixture owns the files, the clock, the captured log,
 * the certificates and the server, and most tests begin with StartServer and then judge the result
 * by what the client received, what was logged and how often the handler ran. They cover the
 * handshake, session resumption, clear text on the TLS port, the handshake deadline and
 * certificate renewal. The last two tests need no server and check the loading of certificate
 * files directly.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/mutex.h"
#include "platform/http/http_server.h"
#include "platform/http/tls_certificate.h"
#include "tests/support/http_client.h"
#include "tests/support/test_certificate.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpGet;
using test::HttpResponse;
using test::TlsOptions;

// An upper bound for waits that should end much sooner; it turns a hang into a failure and is not
// a time any test expects to spend.
constexpr std::chrono::milliseconds kHung = 120s;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines a server or the certificates logged, from any thread.
class Lines {
 public:
  // The returned callable holds a pointer to this object, so the object must outlive whatever logs
  // through it.
  HttpLog Sink() {
    return [this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Whether a line holds `part`, waiting for it up to the hang guard: a connection's line
  // comes once it has closed, after the client saw its answer.
  bool Has(std::string_view part) {
    const auto until = std::chrono::steady_clock::now() + kHung;
    // Holds takes and releases the mutex on each pass, so other threads can append lines during
    // the sleep. The search comes before the time check, so a line already present is found at
    // once.
    while (!Holds(part)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  bool Holds(std::string_view part) {
    MutexLock lock(mu_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Gives each test its own directory and certificate. The server starts only on request, because
// some tests load files without one and others need a different timeout.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tls_server_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    cert_ = test::MakeTestCertificate(dir_);
  }
  void TearDown() override {
    // Null in tests that never called StartServer. Stopping comes first so that the certificate
    // files are not deleted under a running server.
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  void StartServer(std::chrono::milliseconds request_timeout = 30s) {
    certificates_ = std::make_unique<TlsCertificates>(TlsFiles{cert_.certificate, cert_.key},
                                                      clock_, log_.Sink());
    HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    options.io_threads = 2;
    options.handler_threads = 2;
    options.request_timeout = request_timeout;
    // A raw pointer: the fixture keeps ownership, so certificates_ must live as long as the
    // server.
    options.tls = certificates_.get();
    options.log = log_.Sink();
    server_ = std::make_unique<HttpServer>(
        std::move(options), [this](TWebRequest& request, TWebResponse& response) {
          // Atomic because handlers run on the server's threads while the test thread reads the
          // count. A count of zero shows that a request or connection never got as far as the
          // handler.
          handled_.fetch_add(1);
          response.ContentType = "text/plain";
          response.Content = request.SecureConnection ? "secure" : "clear";
        });
    server_->Start();
  }

  // Members are destroyed in reverse order, so server_ goes first, then certificates_, and only
  // then the log and clock they use.
  std::filesystem::path dir_;
  test::TestCertificate cert_;
  ManualClock clock_;
  Lines log_;
  std::atomic<int> handled_{0};
  std::unique_ptr<TlsCertificates> certificates_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(TlsServerTest, ServesOverTlsWithAlpnAndResumption) {
  StartServer();
  TlsOptions tls;
  tls.trust = cert_.certificate;  // verified: the chain and the name
  HttpConnection first(server_->Port(), tls, kHung);
  ASSERT_TRUE(first.Connected()) << first.Error();
  ASSERT_NE(first.Tls(), nullptr);
  EXPECT_TRUE(first.Tls()->version == "TLSv1.3" || first.Tls()->version == "TLSv1.2");
  EXPECT_EQ(first.Tls()->alpn, "http/1.1");
  EXPECT_FALSE(first.Tls()->resumed);
  const HttpResponse response = first.Exchange(HttpGet("/"), kHung);
  ASSERT_TRUE(response) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");  // the handler saw SecureConnection

  // Taken after the exchange, because in TLS 1.3 the session ticket arrives after the handshake
  // and the client handles it while reading.
  tls.resume = first.SessionToResume();
  ASSERT_NE(tls.resume, nullptr);
  HttpConnection again(server_->Port(), tls, kHung);
  ASSERT_TRUE(again.Connected()) << again.Error();
  EXPECT_TRUE(again.Tls()->resumed);
  EXPECT_EQ(again.Exchange(HttpGet("/"), kHung).body, "secure");
}

TEST_F(TlsServerTest, PlainHttpOnTheSecurePortGetsA400AndNoHandler) {
  StartServer();
  // No TlsOptions are passed, so the request goes out in the clear to the TLS port.
  const HttpResponse response = test::HttpExchange(server_->Port(), HttpGet("/"), kHung);
  ASSERT_TRUE(response) << response.error;
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.body.find("https://"), std::string::npos);
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_TRUE(log_.Has("plain HTTP on the HTTPS port"));
}

// A client that offers TLS 1.1 at most (OpenSSL's own refusals of it lifted) is refused in
// the handshake.
TEST_F(TlsServerTest, RefusesTls11) {
  StartServer();
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // Without this the client library itself could refuse TLS 1.1, and the handshake would fail
  // whatever the server did.
  SSL_CTX_set_security_level(context.native_handle(), 0);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(context.native_handle(), "ALL:@SECLEVEL=0");
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  // This overload throws on failure, so a failed TCP connection is not mistaken for a refused
  // handshake.
  stream.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server_->Port()});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec) << "a TLS 1.1 handshake succeeded";
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(TlsServerTest, StalledHandshakeEndsAtTheDeadline) {
  // The request timeout also bounds the handshake; 300ms keeps the test short and far below the
  // hang guard.
  StartServer(300ms);
  HttpConnection idle(server_->Port(), kHung);  // in the clear: sends nothing at all
  ASSERT_TRUE(idle.Connected());
  const test::Received received = idle.ReadToClose(kHung);
  EXPECT_TRUE(received.closed);
  EXPECT_TRUE(received.bytes.empty());
  EXPECT_TRUE(log_.Has("TLS handshake: not complete within"));
}

TEST_F(TlsServerTest, RenewedCertificateServesNewConnections) {
  StartServer();
  TlsOptions tls;
  HttpConnection before(server_->Port(), tls, kHung);
  ASSERT_TRUE(before.Connected()) << before.Error();
  const std::string old_pem = before.Tls()->peer_certificate;

  // Overwrites the certificate and key at the paths the running server was given.
  const test::TestCertificate renewed = test::MakeTestCertificate(dir_);  // same files
  const std::string new_pem = ReadAll(renewed.certificate);
  // Were the two equal, the comparisons below could not tell a renewal from none.
  ASSERT_NE(old_pem, new_pem);
  // Not looked at before the minute has passed.
  EXPECT_EQ(HttpConnection(server_->Port(), tls, kHung).Tls()->peer_certificate, old_pem);
  // One second past the minute, so the next connection makes the server look at the files again,
  // with no real waiting.
  clock_.Advance(61s);
  HttpConnection after(server_->Port(), tls, kHung);
  ASSERT_TRUE(after.Connected()) << after.Error();
  EXPECT_EQ(after.Tls()->peer_certificate, new_pem);
  EXPECT_TRUE(log_.Has("TLS certificate renewed"));
  // The connection opened before keeps its context and is still served.
  EXPECT_EQ(before.Exchange(HttpGet("/"), kHung).body, "secure");

  // A broken renewal keeps what was served.
  std::ofstream(renewed.certificate, std::ios::trunc) << "not a certificate\n";
  // Another full interval must pass, or the broken file would not be looked at and the check below
  // would prove nothing.
  clock_.Advance(61s);
  HttpConnection broken(server_->Port(), tls, kHung);
  ASSERT_TRUE(broken.Connected()) << broken.Error();
  EXPECT_EQ(broken.Tls()->peer_certificate, new_pem);
  EXPECT_TRUE(log_.Has("TLS certificate not renewed"));
}

// Files that cannot make a context, each with the words that say why.
TEST_F(TlsServerTest, BadFilesAreRefusedWithTheirReason) {
  const test::TestCertificate other = test::MakeTestCertificate(dir_, "other");
  // Used both as certificate and as key. Mode 0600 rules out the permission complaint, so the key
  // case fails on its content.
  const std::filesystem::path garbage = dir_ / "garbage.pem";
  std::ofstream(garbage) << "hello\n";
  ::chmod(garbage.c_str(), 0600);
  const std::filesystem::path open_key = dir_ / "open.key";
  // A copy of the matching key, so its mode, readable by group and others, is the only thing wrong
  // with it.
  std::filesystem::copy_file(cert_.key, open_key);
  ::chmod(open_key.c_str(), 0644);
  // The PEM markers are in place but the body is no whole certificate, so the expected message
  // differs from the one for a file without markers.
  const std::filesystem::path truncated = dir_ / "truncated.crt";
  std::ofstream(truncated) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

  struct Case {
    std::filesystem::path certificate, key;
    std::string says;
  };
  const std::vector<Case> cases = {
      {dir_ / "missing.crt", cert_.key, "Could not read the TLS certificate"},
      {cert_.certificate, dir_ / "missing.key", "Could not read the TLS key"},
      {garbage, cert_.key, "is not a PEM certificate"},
      {cert_.certificate, garbage, "is not a PEM private key"},
      {truncated, cert_.key, "could not be read"},
      {cert_.certificate, open_key, "chmod 600 " + open_key.string()},
      {cert_.certificate, other.key, "does not match the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate.filename().string() + " + " + c.key.filename().string());
    try {
      // Only Error is caught; an exception of another type leaves the loop and fails the test.
      MakeTlsContext(TlsFiles{c.certificate, c.key});
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // The good pair still loads, so the refusals above come from the faults in each case.
  EXPECT_NO_THROW(MakeTlsContext(TlsFiles{cert_.certificate, cert_.key}));
}

TEST_F(TlsServerTest, ExpiredCertificateIsWarnedOf) {
  std::time_t not_after = 0;
  MakeTlsContext(TlsFiles{cert_.certificate, cert_.key}, &not_after);
  EXPECT_GT(not_after, std::time(nullptr));
  EXPECT_FALSE(ExpiryWarning(cert_.certificate, not_after));
  // An expiry time one hour (3600 seconds) in the past stands in for an expired certificate, so
  // none has to be made.
  const auto warning = ExpiryWarning(cert_.certificate, std::time(nullptr) - 3600);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("expired"), std::string::npos);
}

}  // namespace
}  // namespace acesso
