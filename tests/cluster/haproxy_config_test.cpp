// deploy/haproxy-config.sh: what it writes is what is committed and what HAProxy accepts, and
// it refuses an instance list that would route wrongly.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/cluster/cluster_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_certificate.h"

namespace acesso::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kSource = ACESSO_SOURCE_DIR;
const std::filesystem::path kGenerator = kSource / "deploy" / "haproxy-config.sh";

ProcessOptions WithArgs(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  return options;
}

TEST(HaproxyConfig, CommittedFileIsTheGeneratorsOutputForMakeClusterAndHaproxyAcceptsIt) {
  const ProcessResult made =
      RunProcess(kGenerator,
                 WithArgs({"--metrics-bind", "127.0.0.1:8896", "a=127.0.0.1:8891",
                           "b=127.0.0.1:8892", "c=127.0.0.1:8893"}),
                 30s);
  ASSERT_EQ(made.status, 0) << made.err;
  std::ifstream in(kSource / "deploy" / "haproxy.cfg");
  std::ostringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(made.out, committed.str()) << "run deploy/haproxy-config.sh again";

  const ProcessResult checked = RunProcess(
      "haproxy", WithArgs({"-c", "-f", (kSource / "deploy" / "haproxy.cfg").string()}), 30s);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// The HTTPS front end: HAProxy accepts the configuration with a certificate made for it, and
// each front end says how its visitors came, replacing what a client sent.
TEST(HaproxyConfig, WithACertificateAddsAnHttpsFrontEndAndEachSaysHowTheVisitorCame) {
  const ScratchDir dir("acesso-haproxy-config");
  const TestCertificate made = MakeTestCertificate(dir.Path());
  const std::filesystem::path pem = dir.Path() / "tls.pem";
  {
    std::ifstream certificate(made.certificate), key(made.key);
    std::ofstream out(pem);
    out << certificate.rdbuf() << key.rdbuf();
  }
  const ProcessResult made_config = RunProcess(
      kGenerator,
      WithArgs({"--tls-bind", "127.0.0.1:8443", "--tls-cert", pem.string(), "a=127.0.0.1:8891"}),
      30s);
  ASSERT_EQ(made_config.status, 0) << made_config.err;
  const std::string& config = made_config.out;
  const std::size_t plain = config.find("\nfrontend acesso\n");
  const std::size_t secure = config.find("\nfrontend acesso_tls\n");
  const std::size_t backend = config.find("\nbackend acesso\n");
  ASSERT_TRUE(plain < secure && secure < backend) << config;
  EXPECT_NE(config.substr(plain, secure - plain).find("set-header X-Forwarded-Proto http\n"),
            std::string::npos);
  const std::string tls_front = config.substr(secure, backend - secure);
  EXPECT_NE(tls_front.find("bind 127.0.0.1:8443 ssl crt \"" + pem.string() + "\""),
            std::string::npos)
      << tls_front;
  EXPECT_NE(tls_front.find("set-header X-Forwarded-Proto https\n"), std::string::npos);

  const std::filesystem::path file = dir.Path() / "haproxy.cfg";
  std::ofstream(file) << config;
  const ProcessResult checked = RunProcess("haproxy", WithArgs({"-c", "-f", file.string()}), 30s);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST(HaproxyConfig, RefusesAListThatIsNotOneServerPerInstanceName) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"no instance", {}},
      {"no port", {"a=127.0.0.1"}},
      {"port 0", {"a=127.0.0.1:0"}},
      {"port too large", {"a=127.0.0.1:65536"}},
      // The name is the session ID's prefix up to its first ".": one with a dot never matches.
      {"dot in the name", {"a.b=127.0.0.1:8891"}},
      {"not an instance name", {"Web-1=127.0.0.1:8891"}},
      {"name too long", {"abcdefghijklmnopq=127.0.0.1:8891"}},
      {"name twice", {"a=127.0.0.1:8891", "a=127.0.0.1:8892"}},
      {"check interval 0", {"--check-ms", "0", "a=127.0.0.1:8891"}},
      {"unknown option", {"--stats", "a=127.0.0.1:8891"}},
      {"TLS without a certificate", {"--tls-bind", ":8443", "a=127.0.0.1:8891"}},
      {"a certificate without TLS", {"--tls-cert", "/tmp/tls.pem", "a=127.0.0.1:8891"}},
      {"a quote in the certificate's path",
       {"--tls-bind", ":8443", "--tls-cert", "/tmp/a\"b.pem", "a=127.0.0.1:8891"}},
      // HAProxy would share the port between the two front ends: the exporter would be public.
      {"metrics on the HTTP port", {"--metrics-bind", "127.0.0.1:8888", "a=127.0.0.1:8891"}},
      {"metrics on the HTTPS port",
       {"--tls-bind", ":8443", "--tls-cert", "/tmp/tls.pem", "--metrics-bind", "127.0.0.1:8443",
        "a=127.0.0.1:8891"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProcessResult made = RunProcess(kGenerator, WithArgs(c.args), 30s);
    EXPECT_EQ(made.status, 2);
    EXPECT_EQ(made.out, "");
    EXPECT_NE(made.err, "");
  }
}

}  // namespace
}  // namespace acesso::test
