// acesso_load: drives one scenario against a server on a loopback port and reports
// requests/s, visits/s, latencies and errors, on standard output and as JSON.

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load_driver.h"
#include "bench/processes.h"
#include "bench/report.h"

namespace acesso::bench {
namespace {

// Adjacent literals join into one string. Each flag takes a value, so the on/off switch is spelled
// "--spread 1".
constexpr std::string_view kUsage =
    "usage: acesso_load --port N [--host 127.0.0.1]\n"
    "         [--scenario start|framework|login|static|visit|guess]\n"
    "         [--concurrency 1,16,64,256] [--seconds 3] [--warmup-ms 500]\n"
    "         [--max-requests N] [--path /file] [--user NAME] [--json FILE]\n"
    "         [--source 127.0.0.3 | --spread 1] [--rate VISITS_PER_S]\n"
    "       acesso_load --port N --trickle CONNECTIONS [--seconds 60] [--source ADDRESS]\n"
    "         connections that send a header byte every 5 s\n"
    "       acesso_load --port N --rss-pid PID (--sessions N | --passes N) [--user NAME]\n"
    "         the server's VmRSS slope per fresh session, or per \"Entrar\"/\"Voltar\" pass\n"
    "The login scenario and the passes read the password from ACESSO_BENCH_PASSWORD.\n";

// Reads flag/value pairs into one LoadOptions, then runs a single mode: trickle if asked for, else
// the memory slope if a pid was given, else the load at each concurrency level. Returns 2 for bad
// arguments and 1 for a slope with errors. A load run returns 0 even with failed requests, which
// appear only in its output. Exceptions pass through to main.
int Main(const std::vector<std::string_view>& args) {
  LoadOptions options;
  std::vector<int> levels = {1, 16, 64, 256};
  std::string json_file;
  pid_t rss_pid = 0;
  int sessions = 0, passes = 0, tricklers = 0;
  // The body advances `i` a second time to take the value, so each pass uses two arguments. A flag
  // in last place has no value and ends in the usage text: with "--port 8080 --host", `i` is 2 and
  // 2 + 1 >= 3.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (i + 1 >= args.size()) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string_view value = args[++i];
    bool ok = true;
    if (flag == "--port") {
      ok = ParseNumber(value, options.port);
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--scenario") {
      const auto s = ParseScenario(value);
      ok = s.has_value();
      if (ok) options.scenario = *s;
    } else if (flag == "--concurrency") {
      const auto list = ParseCpuList(value);  // the same "1,16,64" syntax
      ok = list.has_value();
      if (ok) levels = *list;
    } else if (flag == "--seconds") {
      int seconds = 0;
      // A rejected number may still reach options.duration below, which does no harm because the
      // check after the chain returns before any run.
      ok = ParseNumber(value, seconds) && seconds > 0 && seconds <= 600;
      options.duration = std::chrono::seconds(seconds);
    } else if (flag == "--warmup-ms") {
      int ms = 0;
      // Zero is allowed here, unlike for --seconds: a run may count from its first request, but it
      // needs a window to divide by.
      ok = ParseNumber(value, ms) && ms >= 0 && ms <= 60'000;
      options.warmup = std::chrono::milliseconds(ms);
    } else if (flag == "--max-requests") {
      ok = ParseNumber(value, options.max_requests);
    } else if (flag == "--path") {
      options.static_path = value;
    } else if (flag == "--source") {
      options.source = value;
    } else if (flag == "--spread") {
      options.spread_sources = value == "1";
    } else if (flag == "--rate") {
      ok = ParseNumber(value, options.visit_rate) && options.visit_rate >= 0;
    } else if (flag == "--trickle") {
      ok = ParseNumber(value, tricklers) && tricklers > 0 && tricklers <= 100'000;
    } else if (flag == "--user") {
      options.user = value;
    } else if (flag == "--rss-pid") {
      ok = ParseNumber(value, rss_pid) && rss_pid > 0;
    } else if (flag == "--sessions") {
      // The slope is read every tenth of the way after a warm-up of a tenth as many, so ten is the
      // smallest count whose tenth is still a whole step. The same holds for --passes.
      ok = ParseNumber(value, sessions) && sessions >= 10 && sessions <= 1'000'000;
    } else if (flag == "--passes") {
      ok = ParseNumber(value, passes) && passes >= 10 && passes <= 100'000;
    } else if (flag == "--json") {
      json_file = value;
    } else {
      ok = false;
    }
    // Shared by all branches: a malformed or out-of-range value and an unknown flag both end here.
    if (!ok) {
      std::cerr << "acesso_load: bad " << flag << " " << value << "\n" << kUsage;
      return 2;
    }
  }
  // Zero is the default, so this catches a missing --port as well as an explicit 0.
  if (options.port == 0) {
    std::cerr << kUsage;
    return 2;
  }
  // Taken from the environment, which keeps it out of the process's argument list. getenv gives
  // null when the variable is unset, and the password then stays empty.
  if (const char* password = std::getenv("ACESSO_BENCH_PASSWORD")) options.password = password;
  // Done before any mode starts, since each open connection takes a file descriptor and --trickle
  // accepts up to 100,000 of them.
  RaiseOpenFileLimit();
  if (tricklers > 0) {
    // Only these fields carry over. The byte interval and connect timeout keep their defaults, and
    // the scenario, rate and warm-up have no effect in this mode.
    TrickleOptions t;
    t.host = options.host;
    t.port = options.port;
    t.source = options.source;
    t.connections = tricklers;
    t.duration = options.duration;
    const TrickleResult r = RunTrickle(t);
    std::cout << boost::json::serialize(ToJson(r)) << "\n";
    return 0;
  }
  if (rss_pid > 0) {
    // True when both counts are given or neither is, so exactly one must be set: 100 sessions and
    // 0 passes compare true with false and go on.
    if ((sessions > 0) == (passes > 0)) {
      std::cerr << kUsage;
      return 2;
    }
    const MemorySlope m = sessions > 0 ? MeasureSessionSlope(options, rss_pid, sessions)
                                       : MeasurePassSlope(options, rss_pid, passes);
    std::cout << (sessions > 0 ? "per session: " : "per pass: ") << FormatNumber(m.kib_per_step, 2)
              << " KiB over " << m.steps << " (VmRSS " << m.rss_before_kib << " -> "
              << m.rss_after_kib << " KiB), errors " << m.errors
              << (m.first_error.empty() ? "" : " (" + m.first_error + ")") << "\n";
    return m.errors == 0 ? 0 : 1;
  }
  // The default name contains the scenario, so runs of different scenarios get separate files
  // beside the executable.
  if (json_file.empty()) {
    json_file =
        (ExecutableDirectory() / ("load-" + std::string(ScenarioName(options.scenario)) + ".json"))
            .string();
  }

  boost::json::array results;
  std::cout << ResultHeader() << "\n";
  // Levels run one after another with the same options apart from the concurrency, so their lines
  // can be compared.
  for (int level : levels) {
    options.concurrency = level;
    const LoadResult r = RunLoad(options);
    // std::endl flushes, so each level's line shows as soon as that level is done.
    std::cout << ResultLine(ScenarioName(r.scenario), r) << std::endl;
    results.push_back(ToJson(r));
  }
  // Written once, after the last level: if a level throws, the lines already printed remain but no
  // JSON is produced.
  WriteJson(json_file,
            boost::json::object{
                {"host", options.host}, {"port", options.port}, {"results", std::move(results)}});
  std::cout << "JSON: " << json_file << "\n";
  return 0;
}

}  // namespace
}  // namespace acesso::bench

// The views point into argv, which lives as long as the process, and skip the program name at
// argv[0]. An exception becomes a message on standard error and status 1, distinct from the 2 for
// bad usage.
int main(int argc, char** argv) {
  try {
    return acesso::bench::Main(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "acesso_load: " << e.what() << "\n";
    return 1;
  }
}
