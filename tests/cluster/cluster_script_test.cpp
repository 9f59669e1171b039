// scripts/cluster.sh (`make cluster`) as a newcomer runs it: from a build directory that the
// postgres user cannot reach, every port checked before anything starts, HTTPS through its
// HAProxy, Prometheus scraping the instances and HAProxy, and a stop on SIGTERM that ends
// everything it started with status 0.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process_runner.h"

namespace acesso::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kSource = ACESSO_SOURCE_DIR;
const std::filesystem::path kScript = kSource / "scripts" / "cluster.sh";

// A build directory of its own holding the built program, under a directory of mode 0700 (as
// mkdtemp makes it), as a clone in root's home is; and whatever the script leaves behind is
// taken away with it: processes named by its PID files, and its database.
class ScriptBuild {
 public:
  ScriptBuild() : scratch_("acesso-cluster-script"), build_(scratch_.Path() / "build") {
    std::filesystem::create_directory(build_);
    std::filesystem::create_symlink(ACESSO_EXECUTABLE, build_ / "acesso");
  }
  ~ScriptBuild() {
    const std::filesystem::path cluster = build_ / "cluster";
    for (const char* name : {"cluster", "prometheus", "haproxy", "a", "b"}) {
      std::ifstream pid_file(cluster / (std::string(name) + ".pid"));
      if (int pid = 0; pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    const std::filesystem::path database = std::filesystem::read_symlink(cluster / "pg", ec);
    if (!ec && database.string().starts_with("/var/tmp/acesso-cluster-pg-")) {
      ProcessOptions options;
      options.args = {"remove", database.string()};
      RunProcess(kSource / "scripts" / "postgres.sh", std::move(options), 60s);
    }
  }
  ScriptBuild(const ScriptBuild&) = delete;
  ScriptBuild& operator=(const ScriptBuild&) = delete;

  const std::filesystem::path& Path() const { return build_; }
  std::filesystem::path Cluster() const { return build_ / "cluster"; }

 private:
  ScratchDir scratch_;
  std::filesystem::path build_;
};

// Every port the script takes, each free a moment ago.
struct Ports {
  std::uint16_t http = FreePort(), https = FreePort(), postgres = FreePort(), a = FreePort(),
                b = FreePort(), a_metrics = FreePort(), b_metrics = FreePort(),
                haproxy_metrics = FreePort(), prometheus = FreePort();

  std::vector<std::uint16_t> All() const {
    return {http, https, postgres, a, b, a_metrics, b_metrics, haproxy_metrics, prometheus};
  }
};

ProcessOptions ScriptOptions(const ScriptBuild& build, const Ports& ports) {
  ProcessOptions options;
  options.args = {build.Path().string()};
  options.env = {
      "CLUSTER_PORT=" + std::to_string(ports.http),
      "CLUSTER_TLS_PORT=" + std::to_string(ports.https),
      "CLUSTER_PG_PORT=" + std::to_string(ports.postgres),
      "CLUSTER_INSTANCE_PORTS=" + std::to_string(ports.a) + " " + std::to_string(ports.b),
      "CLUSTER_METRICS_PORTS=" + std::to_string(ports.a_metrics) + " " +
          std::to_string(ports.b_metrics),
      "CLUSTER_HAPROXY_METRICS_PORT=" + std::to_string(ports.haproxy_metrics),
      "CLUSTER_PROMETHEUS_PORT=" + std::to_string(ports.prometheus)};
  return options;
}

// Stops the script with SIGTERM: status 0, and none of its ports or PID files left.
void ExpectStopsCleanly(Process& script, const ScriptBuild& build, const Ports& ports) {
  script.Signal(SIGTERM);
  EXPECT_EQ(script.Wait(120s), 0) << script.Out() << script.Err();
  EXPECT_NE(script.Out().find("cluster: stopped"), std::string::npos);
  for (const std::uint16_t port : ports.All()) {
    EXPECT_FALSE(Listening(port, 1s)) << port << " still listens";
  }
  for (const char* name : {"cluster", "prometheus", "haproxy", "a", "b"}) {
    EXPECT_FALSE(std::filesystem::exists(build.Cluster() / (std::string(name) + ".pid"))) << name;
  }
}

// promtool's answer to an instant query on the Prometheus at `url`.
ProcessResult PromQuery(const std::string& url, const std::string& query) {
  ProcessOptions options;
  options.args = {"query", "instant", url, query};
  return RunProcess("promtool", std::move(options), 30s);
}

// The value of `up` for each target, as "job/instance"; empty when Prometheus does not answer.
std::map<std::string, std::string> UpByTarget(const std::string& url) {
  std::map<std::string, std::string> up;
  const ProcessResult result = PromQuery(url, "up");
  if (result.status != 0) return up;
  // up{instance="a", job="acesso"} => 1 @[1700000000.123]
  static const std::regex kLine(R"re(up\{instance="([^"]+)", job="([^"]+)"\} => (\S+) @)re");
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (std::smatch m; std::regex_search(line, m, kLine)) up[m[2].str() + "/" + m[1].str()] = m[3];
  }
  return up;
}

// Every query of a ```promql block in `markdown`.
std::vector<std::string> PromqlBlocks(const std::filesystem::path& markdown) {
  std::ifstream in(markdown);
  std::vector<std::string> queries;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "```promql") {
      inside = true;
      queries.emplace_back();
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      queries.back() += (queries.back().empty() ? "" : "\n") + line;
    }
  }
  return queries;
}

TEST(ClusterScript, ComesUpFromAClosedDirectoryServesHttpsAndStopsWithStatusZero) {
  const ScriptBuild build;
  ASSERT_EQ(std::filesystem::status(build.Path().parent_path()).permissions() &
                std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  const Ports ports;
  Process script(kScript, ScriptOptions(build, ports));
  ASSERT_TRUE(script.WaitForLine("cluster: start URL", 180s)) << script.Out() << script.Err();
  std::smatch shown;
  const std::string out = script.Out();
  ASSERT_TRUE(std::regex_search(out, shown, std::regex("user admin, password (\\S+) \\(shown")))
      << out;
  const std::string password = shown[1];
  // The database lives where the postgres user reaches it, named after this build.
  EXPECT_TRUE(
      std::filesystem::read_symlink(build.Cluster() / "pg").string().starts_with("/var/tmp/"));

  TlsOptions tls;
  tls.trust = build.Cluster() / "tls-cert.pem";
  Visitor visitor(ports.https, {}, {tls, "https://127.0.0.1:" + std::to_string(ports.https), {}});
  ASSERT_TRUE(visitor.Start() && visitor.Measure()) << visitor.Last().error;
  ASSERT_TRUE(visitor.Entrar("admin", password, /*lembrar=*/true)) << visitor.Last().body;
  EXPECT_EQ(visitor.Last().Header("Strict-Transport-Security"), "max-age=31536000");
  ASSERT_EQ(visitor.SetCookies().size(), 2u);
  for (const std::string& line : visitor.SetCookies()) {
    EXPECT_NE(line.find("; secure"), std::string::npos) << line;
  }

  ExpectStopsCleanly(script, build, ports);

  // With a port taken, nothing starts, and the port is named with what it was for.
  const HeldPort held;
  Ports busy = ports;
  busy.b = held.Port();
  Process refused(kScript, ScriptOptions(build, busy));
  EXPECT_EQ(refused.Wait(60s), 1);
  const std::string err = refused.Err();
  EXPECT_NE(err.find("port " + std::to_string(held.Port()) +
                     " for instance b is in use: "
                     "something listens on 0.0.0.0:" +
                     std::to_string(held.Port())),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("nothing was started"), std::string::npos) << err;
  EXPECT_EQ(refused.Out().find("PostgreSQL on"), std::string::npos) << refused.Out();
  EXPECT_FALSE(Listening(ports.postgres, 1s));
}

// Prometheus comes up with the cluster and scrapes HAProxy's exporter and every instance's
// metrics listener; the exporter answers on its own port only, never on the visitors' front
// end; every query that docs/operating.md gives is one Prometheus takes.
TEST(ClusterScript, PrometheusScrapesHaproxysExporterAndEveryInstance) {
  const ScriptBuild build;
  const Ports ports;
  Process script(kScript, ScriptOptions(build, ports));
  ASSERT_TRUE(script.WaitForLine("cluster: start URL", 180s)) << script.Out() << script.Err();
  const std::string url = "http://127.0.0.1:" + std::to_string(ports.prometheus);
  EXPECT_NE(script.Out().find("cluster: Prometheus on " + url + "/ "), std::string::npos)
      << script.Out();

  // A target scraped every second shows in `up` after its first scrape; the limit only
  // guards against a hang.
  const std::map<std::string, std::string> all_up = {
      {"acesso/a", "1"}, {"acesso/b", "1"}, {"haproxy/haproxy", "1"}};
  std::map<std::string, std::string> up;
  for (const auto give_up = std::chrono::steady_clock::now() + 120s;
       (up = UpByTarget(url)) != all_up && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(up["haproxy/haproxy"], "1") << PromQuery(url, "up").out;
  // Each instance serves /metrics on its --metrics listener.
  EXPECT_EQ(up["acesso/a"], "1") << PromQuery(url, "up").out;
  EXPECT_EQ(up["acesso/b"], "1") << PromQuery(url, "up").out;
  EXPECT_EQ(up.size(), all_up.size()) << PromQuery(url, "up").out;

  const HttpResponse exporter = HttpExchange(ports.haproxy_metrics, HttpGet("/metrics"));
  EXPECT_EQ(exporter.status, 200) << exporter.error;
  EXPECT_NE(exporter.body.find("\nhaproxy_process_start_time_seconds "), std::string::npos);
  const HttpResponse front = HttpExchange(ports.http, HttpGet("/metrics"));
  EXPECT_TRUE(front) << front.error;
  EXPECT_EQ(front.body.find("haproxy_"), std::string::npos) << front.body;

  const std::vector<std::string> queries = PromqlBlocks(kSource / "docs" / "operating.md");
  EXPECT_GE(queries.size(), 4u);
  for (const std::string& query : queries) {
    const ProcessResult answer = PromQuery(url, query);
    EXPECT_EQ(answer.status, 0) << query << "\n" << answer.out << answer.err;
  }

  ExpectStopsCleanly(script, build, ports);
}

}  // namespace
}  // namespace acesso::test
