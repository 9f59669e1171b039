// scripts/cluster.sh (`make cluster`) as a newcomer runs it: from a build directory that the
// postgres user cannot reach, every port checked before anything starts, HTTPS through its
// HAProxy, and a stop on SIGTERM that ends everything it started with status 0.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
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
    for (const char* name : {"cluster", "haproxy", "a", "b"}) {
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

struct Ports {
  std::uint16_t http, https, postgres, a, b;
};

ProcessOptions ScriptOptions(const ScriptBuild& build, const Ports& ports) {
  ProcessOptions options;
  options.args = {build.Path().string()};
  options.env = {
      "CLUSTER_PORT=" + std::to_string(ports.http),
      "CLUSTER_TLS_PORT=" + std::to_string(ports.https),
      "CLUSTER_PG_PORT=" + std::to_string(ports.postgres),
      "CLUSTER_INSTANCE_PORTS=" + std::to_string(ports.a) + " " + std::to_string(ports.b)};
  return options;
}

TEST(ClusterScript, ComesUpFromAClosedDirectoryServesHttpsAndStopsWithStatusZero) {
  const ScriptBuild build;
  ASSERT_EQ(std::filesystem::status(build.Path().parent_path()).permissions() &
                std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  const Ports ports{FreePort(), FreePort(), FreePort(), FreePort(), FreePort()};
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

  script.Signal(SIGTERM);
  EXPECT_EQ(script.Wait(120s), 0) << script.Out() << script.Err();
  EXPECT_NE(script.Out().find("cluster: stopped"), std::string::npos);
  for (const std::uint16_t port : {ports.http, ports.https, ports.postgres, ports.a, ports.b}) {
    EXPECT_FALSE(Listening(port, 1s)) << port << " still listens";
  }
  for (const char* name : {"cluster", "haproxy", "a", "b"}) {
    EXPECT_FALSE(std::filesystem::exists(build.Cluster() / (std::string(name) + ".pid"))) << name;
  }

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

}  // namespace
}  // namespace acesso::test
