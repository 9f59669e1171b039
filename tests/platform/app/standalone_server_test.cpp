#include "platform/app/standalone_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "tests/auth/temp_dir.h"
#include "tests/support/http_client.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_page.h"

namespace acesso {
namespace {

// Whether a TCP connection to `address`:`port` is accepted by the kernel.
bool ConnectsTo(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  const bool parsed = ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1;
  const bool connected =
      parsed && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// A program of the test page and a controller of `definition`, as the server starts it.
struct TestProgram {
  explicit TestProgram(std::string text)
      : definition(std::move(text)),
        controller_class(test::TTestController::MakeClass(definition)) {
    registry.SetMainForm<test::TTestPage>();
    registry.SetControllerClass(
        [this]() -> const TIWServerControllerBase::TControllerClass& { return controller_class; });
  }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  const std::string definition;  // the class reads it where it stands
  const TIWServerControllerBase::TControllerClass controller_class;
  ProgramRegistry registry;
};

// A registry without a page, as a program whose page unit is missing.
TEST(TIWStandAloneServer, RefusesToStartWithoutAMainPage) {
  ProgramRegistry registry;
  const testing::TempDir temp_dir;  // of its own: the sanitizer builds run it at once
  const auto dir = temp_dir.path() / "acesso-no-main-page";
  std::filesystem::create_directories(dir);
  LogQueue log;
  ManualClock clock;
  try {
    TIWStandAloneServer server(registry, dir / "acesso", log, clock);
    ADD_FAILURE() << "started without a main page";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No main page is registered: a page unit must call SetAsMainForm.");
  }
  EXPECT_TRUE(log.Drain(std::chrono::milliseconds(0)).empty());  // no start lines
  EXPECT_FALSE(std::filesystem::exists(dir / "acesso.err"));
  std::filesystem::remove_all(dir);
}

// A soft open-file limit below the hard one, as a login shell leaves it, and a hard one too
// small for the connection cap and the delayed answers. The hard limit can only go down, so
// this changes the test process for good: ctest runs each test in a process of its own.
TEST(TIWStandAloneServer, RaisesTheOpenFileLimitAndFitsTheListenersCapsToIt) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_max, 1024u) << "a hard open-file limit of 1024 is set below";
  limit.rlim_max = 1024;
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  struct Case {
    std::string settings;     // over the test controller's definition
    std::uint64_t reserved;   // what the program declares for its database and workers
    std::size_t connections;  // the listener's caps after the fit
    std::size_t delayed, per_address;
    std::string line;
  };
  const Case kCases[] = {
      // 960 past the margin, shared as 4,096 and the default 1,024 are.
      {"MaxConnections = 4096\n", 0, 768, 192, 64,
       "MaxConnections lowered to 768 and MaxDelayedAnswers to 192 to fit the open-file limit "
       "of 1024 (64 descriptors kept for the program's own files)"},
      {"MaxConnections = 4096\nMaxDelayedAnswers = 100\nMaxDelayedAnswersPerAddress = 10\n", 40,
       898, 22, 10,
       "MaxConnections lowered to 898 and MaxDelayedAnswers to 22 to fit the open-file limit of "
       "1024 (64 descriptors kept for the program's own files, 40 reserved for its database and "
       "workers)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    TestProgram program{std::string(test::kTestControllerDefinition) + c.settings};
    ProgramRegistry& registry = program.registry;
    const testing::TempDir temp_dir;  // of its own: the sanitizer builds run it at once
    const auto dir = temp_dir.path() / "acesso-open-file-limit";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "port.ini") << "[PORTS]\nPort=0\n";
    LogQueue log;
    ManualClock clock;
    {
      ServerOverrides overrides;
      overrides.on_settings = [&c](const TIWServerSettings&) -> std::uint64_t {
        return c.reserved;
      };
      TIWStandAloneServer server(registry, dir / "acesso", log, clock, overrides);
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
      EXPECT_EQ(limit.rlim_cur, 1024u);
      EXPECT_EQ(server.HttpOptions().max_connections, c.connections);
      EXPECT_EQ(server.HttpOptions().max_delayed_answers, c.delayed);
      EXPECT_EQ(server.HttpOptions().max_delayed_answers_per_address, c.per_address);
      std::vector<std::string> lines;
      for (const ConsoleEvent& event : log.Drain(std::chrono::milliseconds(0))) {
        if (event.kind == ConsoleEvent::Kind::kLog) lines.push_back(event.text);
      }
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
    }
    std::filesystem::remove_all(dir);
  }
}

// The program directory and the command line's settings over port.ini and the definition.
TEST(TIWStandAloneServer, OverridesChooseTheProgramDirectoryPortAndTrustedProxies) {
  const std::string definition =
      std::string(test::kTestControllerDefinition) + "TrustedProxies = \"10.9.9.9\"\n";
  TestProgram program(definition);
  ProgramRegistry& registry = program.registry;
  const testing::TempDir temp_root;  // of its own: the sanitizer builds run it at once
  const auto root = temp_root.path() / "acesso-overrides";
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "data");
  // Read, it would fail the start: the program directory's is the one that counts.
  std::ofstream(root / "bin" / "port.ini") << "[PORTS]\nPort=http\n";
  std::ofstream(root / "data" / "port.ini") << "[PORTS]\nPort=0\n";
  LogQueue log;
  ManualClock clock;
  {
    ServerOverrides overrides;
    overrides.program_dir = root / "data";
    const TIWStandAloneServer server(registry, root / "bin" / "acesso", log, clock, overrides);
    EXPECT_GT(server.Settings().Port, 0);
    EXPECT_EQ(server.Settings().TrustedProxies, std::vector<std::string>{"10.9.9.9"});
  }
  {
    ServerOverrides overrides;
    overrides.program_dir = root / "data";
    overrides.trusted_proxies = std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
    const TIWStandAloneServer server(registry, root / "bin" / "acesso", log, clock, overrides);
    EXPECT_EQ(server.Settings().TrustedProxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  }
  EXPECT_THROW(TIWStandAloneServer(registry, root / "bin" / "acesso", log, clock), Error);
  std::filesystem::remove_all(root);
}

// The listener binds the stored BoundIP, unless the command line or the environment named
// another (ServerOverrides::bound_ip), and listens on that address alone.
TEST(TIWStandAloneServer, TheBoundAddressIsTheStoredOneOrItsOverride) {
  TestProgram program{std::string(test::kTestControllerDefinition) + "BoundIP = \"127.0.0.2\"\n"};
  ProgramRegistry& registry = program.registry;
  const testing::TempDir temp_dir;  // of its own: the sanitizer builds run it at once
  const auto dir = temp_dir.path() / "acesso-bound-address";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "port.ini") << "[PORTS]\nPort=0\n";
  LogQueue log;
  ManualClock clock;
  struct Case {
    std::optional<std::string> bound_ip;
    std::string listens, not_on;
  };
  const Case kCases[] = {{std::nullopt, "127.0.0.2", "127.0.0.1"},
                         {"127.0.0.1", "127.0.0.1", "127.0.0.2"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listens);
    ServerOverrides overrides;
    overrides.bound_ip = c.bound_ip;
    const TIWStandAloneServer server(registry, dir / "acesso", log, clock, overrides);
    EXPECT_EQ(server.HttpOptions().bind_address, c.listens);
    const auto port = static_cast<std::uint16_t>(server.Settings().Port);
    EXPECT_TRUE(ConnectsTo(c.listens, port));
    EXPECT_FALSE(ConnectsTo(c.not_on, port));
  }
  std::filesystem::remove_all(dir);
}

// The stored budget of connections per address reaches the listener, and its refusals reach
// the console's log even with the connection log off (Log = loNone, the default).
TEST(TIWStandAloneServer, TheStoredConnectionBudgetPerAddressIsTheListenersAndIsLogged) {
  const std::string definition = std::string(test::kTestControllerDefinition) +
                                 "MaxConnectionsPerAddress = 2\n"
                                 "TrustedProxies = \"127.0.0.4\"\n";
  TestProgram program(definition);
  ProgramRegistry& registry = program.registry;
  const testing::TempDir temp_dir;  // of its own: the sanitizer builds run it at once
  const auto dir = temp_dir.path() / "acesso-connection-budget";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "port.ini") << "[PORTS]\nPort=0\n";
  LogQueue log;
  ManualClock clock;
  {
    TIWStandAloneServer server(registry, dir / "acesso", log, clock);
    EXPECT_EQ(server.HttpOptions().max_connections_per_address, 2u);
    EXPECT_EQ(server.HttpOptions().trusted_proxies, std::vector<std::string>{"127.0.0.4"});
    const auto port = static_cast<std::uint16_t>(server.Settings().Port);
    std::vector<test::HttpConnection> held;
    for (int i = 0; i < 2; ++i) {
      held.emplace_back(port, test::kHttpLimit, "127.0.0.2");
      ASSERT_TRUE(held.back().Send("GET / HTTP/1.1\r\n")) << held.back().Error();
    }
    // Accepted in order: the third is past the two that the listener has taken first.
    test::HttpConnection third(port, test::kHttpLimit, "127.0.0.2");
    const test::HttpResponse refused = third.ReadResponse();
    ASSERT_TRUE(refused) << refused.error;
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("Retry-After"), "10");
    std::vector<std::string> lines;
    for (const ConsoleEvent& event : log.Drain(std::chrono::milliseconds(0))) {
      if (event.kind == ConsoleEvent::Kind::kLog) lines.push_back(event.text);
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "HTTP connection refused for 127.0.0.2 (MaxConnectionsPerAddress): 1 "
                         "refusal since the last line"),
              1);
  }
  std::filesystem::remove_all(dir);
}

// SSLOptions.NonSSLRequest = nsRedirect: every request in the clear on Port is sent to the
// same path on the secure port, keeping the method for what is not GET or HEAD (308), with the host
// the visitor asked for when it is a host name; what a trusted proxy says came over HTTPS is
// served, and that header from anyone else changes nothing. The secure port serves.
TEST(TIWStandAloneServer, NonSslRedirectSendsPlainHttpToTheSecurePortUnlessAProxySaysHttps) {
  TestProgram program{std::string(test::kTestControllerDefinition) +
                      "SSLOptions.NonSSLRequest = \"nsRedirect\"\n"
                      "TrustedProxies = \"127.0.0.4\"\n"};
  const testing::TempDir temp_dir;  // of its own: the sanitizer builds run it at once
  const auto dir = temp_dir.path() / "acesso-non-ssl-redirect";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "port.ini") << "[PORTS]\nPort=0\n";
  const test::TestCertificate cert = test::MakeTestCertificate(dir);
  LogQueue log;
  ManualClock clock;
  {
    ServerOverrides overrides;
    const std::uint16_t ssl = test::FreePort();
    overrides.ssl_port = ssl;
    overrides.tls_certificate = cert.certificate;
    overrides.tls_key = cert.key;
    const TIWStandAloneServer server(program.registry, dir / "acesso", log, clock, overrides);
    const auto port = static_cast<std::uint16_t>(server.Settings().Port);
    const std::string secure = "https://127.0.0.1:" + std::to_string(ssl);
    const std::string plain_host = "127.0.0.1:" + std::to_string(port);

    struct Case {
      const char* name;
      std::string raw;  // the request line and headers, without the empty line
      const char* source;
      int status;
      std::string location;  // "" for a request that is served (a POST of no session: 500)
    };
    const std::string kBody = "\r\nContent-Length: 3\r\n\r\na=b";
    const Case kCases[] = {
        {"GET", "GET /some/path?x=1&y=2 HTTP/1.1\r\nHost: " + plain_host, "127.0.0.1", 301,
         secure + "/some/path?x=1&y=2"},
        {"an encoded path", "GET /a%20b/%C3%A7 HTTP/1.1\r\nHost: " + plain_host, "127.0.0.1", 301,
         secure + "/a%20b/%C3%A7"},
        {"POST", "POST /EXEC HTTP/1.1\r\nHost: " + plain_host + kBody, "127.0.0.1", 308,
         secure + "/EXEC"},
        {"the host asked for", "GET /x HTTP/1.1\r\nHost: localhost:" + std::to_string(port),
         "127.0.0.1", 301, "https://localhost:" + std::to_string(ssl) + "/x"},
        {"a host that is no host name", "GET /x HTTP/1.1\r\nHost: evil_host.example", "127.0.0.1",
         301, secure + "/x"},
        {"https from a trusted proxy",
         "GET / HTTP/1.1\r\nHost: " + plain_host + "\r\nX-Forwarded-Proto: https", "127.0.0.4", 200,
         ""},
        {"POST marked https by a trusted proxy",
         "POST /EXEC HTTP/1.1\r\nHost: " + plain_host + "\r\nX-Forwarded-Proto: https" + kBody,
         "127.0.0.4", 500, ""},
        {"http from a trusted proxy",
         "GET / HTTP/1.1\r\nHost: " + plain_host + "\r\nX-Forwarded-Proto: http", "127.0.0.4", 301,
         secure + "/"},
        {"https from anyone else",
         "GET / HTTP/1.1\r\nHost: " + plain_host + "\r\nX-Forwarded-Proto: https", "127.0.0.2", 301,
         secure + "/"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      std::string raw = c.raw;
      if (raw.find("\r\n\r\n") == std::string::npos) raw += "\r\n\r\n";
      raw.insert(raw.find("\r\n\r\n"), "\r\nConnection: close");
      test::HttpConnection connection(port, test::kHttpLimit, c.source);
      const test::HttpResponse reply = connection.Exchange(raw);
      ASSERT_TRUE(reply) << reply.error;
      EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
      EXPECT_EQ(reply.Header("Location"), c.location);
    }

    test::TlsOptions tls;
    tls.trust = cert.certificate;
    const test::HttpResponse served = test::HttpExchange(ssl, tls, test::HttpGet("/"));
    EXPECT_EQ(served.status, 200) << served.error;
    EXPECT_EQ(served.Header("Location"), "");
  }
  std::filesystem::remove_all(dir);
}
}  // namespace
}  // namespace acesso
