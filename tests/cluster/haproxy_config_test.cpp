// deploy/haproxy-config.sh: what it writes is what is committed and what HAProxy accepts, and
// it refuses an instance list that would route wrongly.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/cluster/cluster_fixture.h"
#include "tests/support/process_runner.h"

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
  const ProcessResult made = RunProcess(
      kGenerator, WithArgs({"a=127.0.0.1:8891", "b=127.0.0.1:8892", "c=127.0.0.1:8893"}), 30s);
  ASSERT_EQ(made.status, 0) << made.err;
  std::ifstream in(kSource / "deploy" / "haproxy.cfg");
  std::ostringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(made.out, committed.str()) << "run deploy/haproxy-config.sh again";

  const ProcessResult checked = RunProcess(
      "haproxy", WithArgs({"-c", "-f", (kSource / "deploy" / "haproxy.cfg").string()}), 30s);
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
