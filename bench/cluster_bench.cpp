// acesso_cluster_bench: acesso behind HAProxy (deploy/haproxy-config.sh) with PostgreSQL
// (scripts/postgres.sh). Over several rounds, every figure with freshly started servers:
// logins through HAProxy with one instance and with three, each instance on two CPUs of its
// own; the framework visits through HAProxy to three instances against the same HAProxy in
// front of nginx; logins with PostgreSQL against SQLite; HAProxy against a direct connection.
// Every visit comes from a client address of its own, as from a crowd of users, and the
// instances see it (through HAProxy in X-Forwarded-For, as deployed). Then, once, a flow of
// logins through HAProxy to three instances alone and beside a guesser of another user's
// password from one address over many connections: how many of its passwords the instances
// check between them, and what the logins' median comes to. Reports medians and ratios,
// writes them as JSON (with its rows of acesso_bench's summary table and its targets, which
// acesso_bench --cluster reports), and never fails on a figure.

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/login_throttle.h"
#include "bench/load_driver.h"
#include "bench/overload.h"
#include "bench/processes.h"
#include "bench/report.h"
#include "platform/core/error.h"
#include "platform/core/ids.h"

namespace acesso::bench {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: acesso_cluster_bench --acesso PATH [--rounds 3] [--seconds 3] [--warmup-ms 500]\n"
    "         [--login-connections 32] [--framework-connections 64] [--attack-seconds 60]\n"
    "         [--out DIR]   (--attack-seconds 0 leaves out the guesser)\n";

constexpr std::string_view kBenchUser = "bench";
// The guesser's target, another user than the one who logs in meanwhile, and its connections.
constexpr std::string_view kGuessedUser = "guessed";
constexpr int kGuesserConnections = 64;
// Prepare writes the page under the last part of this path, directly in nginx's html directory, so
// a path with a further directory in it would not be found there.
constexpr std::string_view kStaticPath = "/login.html";
// Run prints the CPU lists of instances 0, 1 and 2 by index, and Figures spells the count out as
// 3, so those places have to change along with this number.
constexpr int kInstances = 3;
// StartNginx also uses this for its worker count, and BackendCpus for the divisor of the busy
// figure, so acesso and nginx are compared on equal CPUs.
constexpr int kCpusPerInstance = 2;
constexpr int kProxyCpus = 2;
// Three instances, HAProxy and at least four CPUs for the driver.
constexpr int kMinCpusToPin = kInstances * kCpusPerInstance + kProxyCpus + 4;
// Both targets are compared with the median of the per-round ratios. Three instances would ideally
// give 3.0, so 2.7 asks for 90 percent of linear scaling.
constexpr double kLoginScalingTarget = 2.7;
constexpr double kFrameworkOverNginxTarget = 0.8;
// The PostgreSQL and HAProxy scripts are looked up here at run time, so the source tree must still
// be in place when the bench runs.
const fs::path kSource = ACESSO_SOURCE_DIR;

// The handler does nothing but set this flag. The loops in Run look at it between figures, so
// results already gathered still reach the report.
std::atomic<bool> g_interrupted{false};
void OnSignal(int) { g_interrupted = true; }

struct Settings {
  fs::path acesso;
  int rounds = 3;
  std::chrono::milliseconds duration = 3s;
  std::chrono::milliseconds warmup = 500ms;
  int login_connections = 32;
  int framework_connections = 64;
  std::chrono::milliseconds attack = 60s;  // the guesser's counted window; 0: no guesser
  fs::path out;
};

// Which CPUs run what: instance i on its own two, HAProxy on two more, the driver (this
// process) on the rest; with too few CPUs everything shares them all.
struct Placement {
  // This holds kInstances entries even when nothing is pinned. They are then empty lists, so
  // indexing by instance number stays valid.
  std::vector<std::vector<int>> instances;
  std::vector<int> proxy, driver;
  bool pinned = false;

  // The minimum is 3 * 2 + 2 + 4 = 12 CPUs. Given a list of 0 to 15, the instances get 0-1, 2-3
  // and 4-5, HAProxy gets 6-7 and the driver 8-15. Given only eight CPUs, the driver list holds
  // all eight and pinned stays false.
  static Placement Plan() {
    Placement p;
    const std::vector<int> cpus = AffinityCpus();
    p.instances.resize(kInstances);
    if (static_cast<int>(cpus.size()) < kMinCpusToPin) {
      p.driver = cpus;
      return p;
    }
    p.pinned = true;
    // The size check above guarantees that this iterator can advance past every instance and
    // HAProxy and still leave at least four CPUs for the driver.
    auto at = cpus.begin();
    for (std::vector<int>& own : p.instances) {
      own.assign(at, at + kCpusPerInstance);
      at += kCpusPerInstance;
    }
    p.proxy.assign(at, at + kProxyCpus);
    p.driver.assign(at + kProxyCpus, cpus.end());
    return p;
  }
  std::vector<int> AllInstances() const {
    std::vector<int> all;
    for (const std::vector<int>& own : instances) all.insert(all.end(), own.begin(), own.end());
    return all;
  }
};

// The log file receives the command's output, which StartProxy relies on to produce haproxy.cfg.
// argv must not be empty, because the error message reads its first element.
void RunOrThrow(const std::vector<std::string>& argv, std::string_view input, const fs::path& log) {
  const auto status = RunToExit(argv, input, log, 90s);
  // An empty status means a time-out. An empty optional also compares unequal to 0, so this one
  // test catches both kinds of failure.
  if (status != 0) {
    throw Error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed (" +
                (status ? "status " + std::to_string(*status) : std::string("time-out")) +
                "): " + Tail(log));
  }
}

// The database of the figures that use one; stopped at the end.
class Database {
 public:
  // The script has to finish before its result can be read: it leaves the connection URL in the
  // first line of database.url, which instances and user commands later receive through Url().
  explicit Database(const fs::path& dir) : dir_(dir) {
    RunOrThrow({(kSource / "scripts" / "postgres.sh").string(), "start", dir_.string(), "0"}, "",
               dir_.parent_path() / "postgres.log");
    std::ifstream in(dir_ / "database.url");
    std::getline(in, url_);
  }
  // The exit status is ignored here. RunOrThrow would be wrong in this place, since an exception
  // that leaves a destructor terminates the program.
  ~Database() {
    RunToExit({(kSource / "scripts" / "postgres.sh").string(), "stop", dir_.string()}, "",
              dir_.parent_path() / "postgres-stop.log", 60s);
  }
  // A copy would stop the same database a second time, and the first copy destroyed would take it
  // away from the other.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  const std::string& Url() const { return url_; }

 private:
  fs::path dir_;
  std::string url_;
};

// What a figure runs against, started fresh for it and stopped after it.
struct Servers {
  // StartInstances puts an instance's port here and StartProxy replaces it with HAProxy's. After
  // StartNginx alone it is still 0, because nginx is measured only through the proxy.
  std::uint16_t port = 0;                               // where the driver connects
  std::vector<std::unique_ptr<ChildProcess>> backends;  // the instances, or nginx
  std::unique_ptr<ChildProcess> proxy;                  // none for a direct connection

  // HAProxy first, so that no request reaches a backend already gone.
  void Stop() {
    if (proxy) proxy->Stop(SIGTERM, 10s);
    for (const auto& backend : backends) backend->Stop(SIGTERM, 10s);
  }
  // The totals run from the start of each process, so Measure takes a difference of two readings.
  // Whole process trees are counted because nginx does its work in child processes of the master.
  double BackendCpuSeconds() const {
    double seconds = 0;
    for (const auto& backend : backends) seconds += ProcessTreeCpuSeconds(backend->Pid());
    return seconds;
  }
};

// One round of a figure: the driver's counts and what the servers used meanwhile.
struct FigureRun {
  LoadResult load;
  ListenCounters listen;
  double server_busy = 0;  // the backends' CPU time / (wall time x their CPUs)
  // Empty when the figure has no proxy, which keeps a direct connection distinct from an idle
  // HAProxy.
  std::optional<double> proxy_busy;
  long peak_rss_kib = 0;  // the backends' VmHWM added up
};

// The logins' run alone or beside the guesser: `run` has both flows' figures, `figure` the
// logins' with what the instances used meanwhile.
struct GuesserRun {
  Attack attack = Attack::kNone;
  OverloadRun run;
  FigureRun figure;
};

class ClusterBench {
 public:
  // Mode 0711 lets other users pass through the directory to a path they know, but not list it.
  explicit ClusterBench(Settings s)
      : s_(std::move(s)), place_(Placement::Plan()), root_("acesso-cluster-bench-") {
    // The postgres user reaches its directory through this one, nginx's workers their page.
    chmod(root_.Path().c_str(), 0711);
  }

  int Run() {
    std::cout << "acesso cluster bench, " << std::thread::hardware_concurrency() << " cores; "
              << (place_.pinned
                      ? "instances on CPUs " + CpuList(place_.instances[0]) + ", " +
                            CpuList(place_.instances[1]) + ", " + CpuList(place_.instances[2]) +
                            ", HAProxy on " + CpuList(place_.proxy) + ", driver on " +
                            CpuList(place_.driver)
                      : std::string("too few CPUs to pin: all share them"))
              << "\n";
    if (!place_.driver.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (const int cpu : place_.driver) CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);  // the driver's threads inherit it
    }
    try {
      Prepare();
      for (int round = 1; round <= s_.rounds && !g_interrupted; ++round) {
        std::cout << "round " << round << "/" << s_.rounds << std::endl;
        for (const FigureSpec& f : Figures()) {
          if (g_interrupted) break;
          Measure(f);
        }
      }
      if (s_.attack > 0ms) {
        for (const Attack attack : {Attack::kNone, Attack::kGuesser}) {
          if (g_interrupted) break;
          // The figures so far are still reported.
          try {
            MeasureGuesser(attack);
          } catch (const std::exception& e) {
            std::cout << "  " << GuesserLabel(attack) << " could not run: " << e.what()
                      << std::endl;
          }
        }
      }
    } catch (const std::exception& e) {
      std::cerr << "cluster bench: " << e.what() << "\n";
      return 1;
    }
    Report();
    return 0;
  }

 private:
  enum class Target { kProxyToInstances, kProxyToNginx, kDirect };
  // These labels tie the parts together: Measure files results under them, and Rows, Ratios and
  // Report look them up again. A label in Ratios that no figure carries would show up as not
  // measured.
  static constexpr std::string_view kLogin1 = "login, HAProxy, 1 instance";
  static constexpr std::string_view kLogin3 = "login, HAProxy, 3 instances";
  static constexpr std::string_view kFramework3 = "framework, HAProxy, 3 instances";
  static constexpr std::string_view kNginx = "static, HAProxy, nginx";
  static constexpr std::string_view kSqlite = "login, direct, SQLite";
  static constexpr std::string_view kPostgres = "login, direct, PostgreSQL";
  static constexpr std::string_view kStartDirect = "start, direct, 1 instance";
  static constexpr std::string_view kStartProxy = "start, HAProxy, 1 instance";
  // Figures fills this by position, so reordering the fields means reordering every entry there.
  struct FigureSpec {
    std::string_view label;
    std::string_view row;  // its name in the summary table
    Scenario scenario;
    Target target;
    int instances;  // kProxyToInstances: how many; kDirect: 1
    // Not looked at for nginx figures, since Measure passes it to StartInstances alone.
    bool postgres;
    int connections;
    std::string_view versus = {};  // the nginx figure of its "× nginx" column
  };

  // The order here is both the order of measurement within a round and the order of rows in the
  // table. nginx gets the count 3 as well, which gives it 3 * 2 = 6 workers on the same six CPUs
  // as the three instances of the framework figure.
  std::vector<FigureSpec> Figures() const {
    const int l = s_.login_connections, f = s_.framework_connections;
    return {
        {kLogin1, "cluster login ×1", Scenario::kLogin, Target::kProxyToInstances, 1, true, l},
        {kLogin3, "cluster login ×3", Scenario::kLogin, Target::kProxyToInstances, 3, true, l},
        {kFramework3, "cluster framework ×3", Scenario::kFramework, Target::kProxyToInstances, 3,
         true, f, kNginx},
        {kNginx, "nginx behind HAProxy", Scenario::kStatic, Target::kProxyToNginx, 3, false, f},
        {kSqlite, "login SQLite", Scenario::kLogin, Target::kDirect, 1, false, l},
        {kPostgres, "login PostgreSQL", Scenario::kLogin, Target::kDirect, 1, true, l},
        {kStartDirect, "start direct", Scenario::kStart, Target::kDirect, 1, true, f},
        {kStartProxy, "start via HAProxy", Scenario::kStart, Target::kProxyToInstances, 1, true, f},
    };
  }

  // The database, the bench user in it and in the SQLite instance's directory, the shared
  // key, and the login page that nginx serves.
  void Prepare() {
    exe_ = root_.Path() / "acesso";
    fs::copy_file(s_.acesso, exe_);
    database_ = std::make_unique<Database>(root_.Path() / "pg");
    password_ = NewRandomId();
    for (int i = 0; i < kInstances; ++i) fs::create_directories(InstanceDir(i, true));
    fs::create_directories(InstanceDir(0, false));
    RunOrThrow({exe_.string(), "user", "add", std::string(kBenchUser), "--dir",
                InstanceDir(0, true).string(), "--database", database_->Url()},
               password_ + "\n", root_.Path() / "user-add-pg.log");
    RunOrThrow({exe_.string(), "user", "add", std::string(kGuessedUser), "--dir",
                InstanceDir(0, true).string(), "--database", database_->Url()},
               NewRandomId() + "\n", root_.Path() / "user-add-guessed.log");
    RunOrThrow({exe_.string(), "user", "add", std::string(kBenchUser), "--dir",
                InstanceDir(0, false).string()},
               password_ + "\n", root_.Path() / "user-add-sqlite.log");

    Servers one = StartInstances(1, true);
    LoadOptions options = Options(Scenario::kStart, 1, one.port);
    std::string error;
    const std::optional<std::string> page = FetchLoginPage(options, error);
    if (!page) throw Error("no login page to serve from nginx: " + error);
    page_ = *page;
    fs::create_directories(root_.Path() / "nginx" / "html");
    std::ofstream(root_.Path() / "nginx" / "html" / fs::path(kStaticPath).filename(),
                  std::ios::binary)
        << page_;
    for (const fs::path& p : {root_.Path() / "nginx", root_.Path() / "nginx" / "html"}) {
      chmod(p.c_str(), 0755);
    }
    chmod((root_.Path() / "nginx" / "html" / fs::path(kStaticPath).filename()).c_str(), 0644);
    std::cout << "nginx serves " << kStaticPath << " of " << page_.size() << " bytes\n";
  }

  // Instances 0, 1 and 2 map to a, b and c with PostgreSQL. Without it every number gives the same
  // directory, so no more than one SQLite instance can run at a time.
  fs::path InstanceDir(int i, bool postgres) const {
    return root_.Path() / (postgres ? std::string(1, static_cast<char>('a' + i)) : "sqlite");
  }

  // Appends to backends_ without clearing it, so the caller must do that first. The count must be
  // at least 1, as the last port is read at the end.
  Servers StartInstances(int count, bool postgres) {
    Servers s;
    for (int i = 0; i < count; ++i) {
      const fs::path dir = InstanceDir(i, postgres);
      const std::uint16_t port = FreeLoopbackPort();
      // All instances get the same key file but a letter of their own. StartProxy gives its
      // backends letters in the same order, so the two places must stay in step. The proxy option
      // names the loopback address from which HAProxy connects.
      std::vector<std::string> argv = {exe_.string(),
                                       "--dir",
                                       dir.string(),
                                       "--port",
                                       std::to_string(port),
                                       "--instance",
                                       std::string(1, static_cast<char>('a' + i)),
                                       "--key-file",
                                       (root_.Path() / "acesso.key").string(),
                                       "--trusted-proxy",
                                       "127.0.0.1"};
      if (postgres) argv.insert(argv.end(), {"--database", database_->Url()});
      auto process = std::make_unique<ChildProcess>(
          Pinned(place_.instances[static_cast<std::size_t>(i)], argv), dir / "acesso.out");
      // Waiting for the port line means the instance is up before the next one starts and before
      // any load is sent. On failure the end of its output goes into the error.
      if (!process->WaitForLine("HTTP Port: ", 30s)) {
        throw Error("acesso did not start: " + Tail(dir / "acesso.out"));
      }
      s.backends.push_back(std::move(process));
      backends_.push_back(port);
    }
    // For a direct figure with one instance this is that instance's port. With more instances it
    // is merely provisional, since StartProxy overwrites it.
    s.port = backends_.back();
    return s;
  }

  // nginx on `count` ports, with the workers of that many instances, on their CPUs.
  Servers StartNginx(int count) {
    Servers s;
    const fs::path dir = root_.Path() / "nginx";
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    // With the daemon mode off, nginx stays the direct child of the bench, so the stored process
    // id is the master's and Stop reaches it. The user directive is written only for root, as
    // nginx can change users only then. A keep-alive time-out of 0 makes nginx close each
    // connection after its response.
    conf << "daemon off;\nmaster_process on;\nworker_processes " << count * kCpusPerInstance
         << ";\n"
         << (geteuid() == 0 ? "user nobody nogroup;\n" : "") << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 8192; }\n"
         << "http {\n  access_log off;\n  keepalive_timeout 0;\n  sendfile on;\n"
         << "  tcp_nopush on;\n  default_type text/html;\n";
    // Placing these directories under the bench's own directory lets nginx start without write
    // access to its built-in default locations.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << d << "/" << temp << ";\n";
    }
    conf << "  server {\n";
    // One port per instance gives HAProxy as many servers to balance over as in the acesso
    // figures.
    for (int i = 0; i < count; ++i) {
      backends_.push_back(FreeLoopbackPort());
      conf << "    listen 127.0.0.1:" << backends_.back() << ";\n";
    }
    // The exact-match location answers 200 without a file. The html directory holds just the login
    // page, so this path would otherwise give a 404.
    conf << "    root " << d << "/html;\n    location = /iwres/ready { return 200; }\n  }\n}\n";
    // Closing writes out the buffered text; nginx could otherwise read an incomplete
    // configuration.
    conf.close();
    std::vector<int> cpus;
    for (int i = 0; i < count; ++i) {
      const auto& own = place_.instances[static_cast<std::size_t>(i)];
      cpus.insert(cpus.end(), own.begin(), own.end());
    }
    // The -e option sets the error log from the command line, so errors that occur before the
    // configuration is read also land in the file quoted below.
    s.backends.push_back(std::make_unique<ChildProcess>(
        Pinned(cpus, {"nginx", "-p", d, "-c", (dir / "nginx.conf").string(), "-e",
                      (dir / "error.log").string()}),
        dir / "nginx.out"));
    // The loop covers this figure's ports alone, because Measure cleared the list before calling.
    for (const std::uint16_t port : backends_) {
      if (!WaitForPort(port, 10s)) throw Error("nginx did not start: " + Tail(dir / "error.log"));
    }
    return s;
  }

  // HAProxy in front of the backends just started, as deploy/haproxy-config.sh writes it,
  // logging only failed requests: the instances are told each client's own address.
  void StartProxy(Servers& s) const {
    const fs::path dir = root_.Path() / "haproxy";
    fs::create_directories(dir);
    const std::uint16_t port = FreeLoopbackPort();
    std::vector<std::string> argv = {(kSource / "deploy" / "haproxy-config.sh").string(),
                                     "--errors-only", "--bind",
                                     "127.0.0.1:" + std::to_string(port)};
    for (std::size_t i = 0; i < backends_.size(); ++i) {
      argv.push_back(std::string(1, static_cast<char>('a' + i)) +
                     "=127.0.0.1:" + std::to_string(backends_[i]));
    }
    RunOrThrow(argv, "", dir / "haproxy.cfg");
    s.proxy = std::make_unique<ChildProcess>(
        Pinned(place_.proxy, {"haproxy", "-db", "-f", (dir / "haproxy.cfg").string()}),
        dir / "haproxy.out");
    if (!WaitForPort(port, 10s)) throw Error("HAProxy did not start: " + Tail(dir / "haproxy.out"));
    s.port = port;
  }

  LoadOptions Options(Scenario scenario, int connections, std::uint16_t port) const {
    LoadOptions o;
    o.port = port;
    o.scenario = scenario;
    o.concurrency = connections;
    o.warmup = s_.warmup;
    o.duration = s_.duration;
    o.static_path = std::string(kStaticPath);
    o.user = std::string(kBenchUser);
    o.password = password_;
    // Each visit from an address of its own: from one address the login figures would
    // measure the login throttle's attempts of one user from one address (and acesso holds
    // at most MaxSessionsPerAddress sessions of one address), not the instances.
    o.spread_sources = true;
    return o;
  }

  // The order matters: start the backends, put the proxy in front, take the first readings, run
  // the load, take the second readings, and only then stop the servers.
  void Measure(const FigureSpec& f) {
    // StartInstances and StartNginx append their ports, so leftovers from the previous figure
    // would send HAProxy to servers that have stopped.
    backends_.clear();
    Servers servers;
    if (f.target == Target::kProxyToNginx) {
      servers = StartNginx(f.instances);
    } else {
      servers = StartInstances(f.instances, f.postgres);
    }
    if (f.target != Target::kDirect) StartProxy(servers);
    FigureRun run;
    // The first readings come after every server is ready, which keeps start-up work out of the
    // figure.
    const auto listen_before = ReadListenCounters();
    const double backend_before = servers.BackendCpuSeconds();
    const double proxy_before = servers.proxy ? ProcessTreeCpuSeconds(servers.proxy->Pid()) : 0;
    const auto started = std::chrono::steady_clock::now();
    run.load = RunLoad(Options(f.scenario, f.connections, servers.port));
    // Wall time is taken around the whole RunLoad call, as are the CPU readings, so both cover the
    // same span and not just the configured duration.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (wall > 0) {
      // For example, 18 CPU seconds used by three pinned instances in 3.5 seconds of wall time
      // give 18 / (3.5 * 6), or about 0.86.
      run.server_busy = (servers.BackendCpuSeconds() - backend_before) / (wall * BackendCpus(f));
      if (servers.proxy) {
        run.proxy_busy = (ProcessTreeCpuSeconds(servers.proxy->Pid()) - proxy_before) /
                         (wall * static_cast<double>(ProxyCpus().size()));
      }
    }
    run.listen = ListenCountersSince(listen_before, ReadListenCounters());
    // Peak memory has to be read while the processes still exist, hence before Stop.
    for (const auto& backend : servers.backends) {
      run.peak_rss_kib += ProcessTreePeakRssKiB(backend->Pid());
    }
    servers.Stop();
    std::cout << "  " << Line(f.label, f.connections, run.load) << std::endl;
    results_[f.label].push_back(std::move(run));
  }

  // The logins through HAProxy to three instances, alone (kNone) or beside the guesser, on
  // fresh instances. Throws Error when they cannot run (the processes it started are stopped).
  void MeasureGuesser(Attack attack) {
    backends_.clear();
    Servers servers = StartInstances(kInstances, true);
    StartProxy(servers);
    OverloadSettings o;
    o.port = servers.port;
    o.window = s_.attack;
    o.normal_user = std::string(kBenchUser);
    o.normal_password = password_;
    o.guessed_user = std::string(kGuessedUser);
    o.guesser_connections = kGuesserConnections;
    o.throttle_window = LoginLimits::kDefaultWindow;
    GuesserRun g;
    g.attack = attack;
    const auto listen_before = ReadListenCounters();
    const double backend_before = servers.BackendCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    g.run = RunOverload(attack, NormalFlow::kLogin, o);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    g.figure.load = g.run.normal;
    if (wall > 0) {
      g.figure.server_busy =
          (servers.BackendCpuSeconds() - backend_before) /
          (wall * static_cast<double>(place_.pinned ? std::size_t{kInstances} * kCpusPerInstance
                                                    : place_.driver.size()));
    }
    g.figure.listen = ListenCountersSince(listen_before, ReadListenCounters());
    for (const auto& backend : servers.backends) {
      g.figure.peak_rss_kib += ProcessTreePeakRssKiB(backend->Pid());
    }
    servers.Stop();
    std::cout << "  " << Line(GuesserLabel(attack), o.login_users, g.run.normal) << std::endl;
    if (g.run.attacker) {
      const LoadResult& a = *g.run.attacker;
      std::cout << "    guesser: " << a.guesses_checked << " checked, " << a.guesses_refused
                << " refused unchecked, " << a.errors << " errors" << std::endl;
    }
    guesser_runs_.push_back(std::move(g));
  }

  static std::string GuesserLabel(Attack attack) {
    return attack == Attack::kNone
               ? "idle logins, HAProxy, 3 instances"
               : "guesser ×" + std::to_string(kGuesserConnections) + ", HAProxy, 3 instances";
  }
  const GuesserRun* GuesserRunOf(Attack attack) const {
    for (const GuesserRun& g : guesser_runs_) {
      if (g.attack == attack) return &g;
    }
    return nullptr;
  }

  // The CPUs a figure's backends may use: their own when pinned, else all that are shared.
  double BackendCpus(const FigureSpec& f) const {
    // Three pinned instances, or nginx in their place, give 3 * 2 = 6. On a machine with eight
    // shared CPUs the answer is 8 for every figure, since the driver list then holds them all.
    const int instances = f.target == Target::kDirect ? 1 : f.instances;
    return static_cast<double>(place_.pinned ? instances * kCpusPerInstance
                                             : static_cast<int>(place_.driver.size()));
  }
  const std::vector<int>& ProxyCpus() const { return place_.pinned ? place_.proxy : place_.driver; }

  template <class F>
  std::vector<double> PerRound(std::string_view label, F value) const {
    // A label without results gives an empty list. Using find keeps the method const and adds no
    // empty entry to the map, which Rows and Report would take for a measured figure.
    std::vector<double> v;
    if (const auto it = results_.find(label); it != results_.end()) {
      for (const FigureRun& r : it->second) v.push_back(value(r));
    }
    return v;
  }
  Range Of(std::string_view label, double LoadResult::*field) const {
    return RangeOfValues(PerRound(label, [field](const FigureRun& r) { return r.load.*field; }));
  }
  // Per-round ratios of `a` to `b` (the same round ran both); nullopt when either is missing.
  std::optional<Range> Ratio(std::string_view a, std::string_view b,
                             double LoadResult::*field) const {
    const auto ia = results_.find(a), ib = results_.find(b);
    if (ia == results_.end() || ib == results_.end()) return std::nullopt;
    std::vector<double> v;
    // An interruption can leave one figure a round short. With three rounds of one and two of the
    // other, the first two pairs are compared.
    for (std::size_t i = 0; i < std::min(ia->second.size(), ib->second.size()); ++i) {
      const double base = ib->second[i].load.*field;
      // A round whose base is 0, such as one in which no visit succeeded, is dropped instead of
      // dividing by zero.
      if (base > 0) v.push_back(ia->second[i].load.*field / base);
    }
    if (v.empty()) return std::nullopt;
    // This is the range of the ratios, not the ratio of the medians. With 10, 20, 30 over 10, 10,
    // 30 the ratios are 1, 2 and 1, so the median is 1, while the medians themselves would give 20
    // / 10 = 2.
    return RangeOfValues(v);
  }
  static std::string Line(std::string_view label, int connections, const LoadResult& r) {
    char line[200];
    // A string_view need not end in a null character, so the label's length is passed as the
    // precision. The output is cut at the buffer's size, while the error text is added afterwards
    // at full length.
    std::snprintf(line, sizeof line, "%-32.*s %5d %11s %9s %8.2f %9.2f %8.1f %7llu",
                  static_cast<int>(label.size()), label.data(), connections,
                  FormatNumber(r.requests_per_s).c_str(), FormatNumber(r.visits_per_s).c_str(),
                  r.p50_ms, r.p99_ms, r.max_ms, static_cast<unsigned long long>(r.errors));
    std::string text = line;
    if (!r.first_error.empty()) text += "  (" + r.first_error + ")";
    return text;
  }

  // The figures as rows of the summary table: medians, max of the rounds' max, errors and
  // listen counts summed, the largest peak RSS.
  std::vector<SummaryRow> Rows() const {
    std::vector<SummaryRow> rows;
    for (const FigureSpec& f : Figures()) {
      const auto it = results_.find(f.label);
      if (it == results_.end()) continue;
      SummaryRow row;
      row.scenario = std::string(f.row);
      row.connections = std::to_string(f.connections);
      row.requests_per_s = Of(f.label, &LoadResult::requests_per_s);
      row.visits_per_s = Of(f.label, &LoadResult::visits_per_s);
      row.p50_ms = Of(f.label, &LoadResult::p50_ms).median;
      row.p99_ms = Of(f.label, &LoadResult::p99_ms).median;
      row.max_ms = Of(f.label, &LoadResult::max_ms).max;
      if (!f.versus.empty()) {
        row.x_nginx = Ratio(f.label, f.versus, &LoadResult::requests_per_s);
        if (const auto p50 = Ratio(f.label, f.versus, &LoadResult::p50_ms)) {
          row.p50_x_nginx = p50->median;
        }
        if (const auto p99 = Ratio(f.label, f.versus, &LoadResult::p99_ms)) {
          row.p99_x_nginx = p99->median;
        }
      }
      for (const FigureRun& r : it->second) {
        row.errors += r.load.errors;
        row.listen.overflows += r.listen.overflows;
        row.listen.drops += r.listen.drops;
        row.peak_rss_kib = std::max(row.peak_rss_kib.value_or(0), r.peak_rss_kib);
      }
      row.server_busy = Median(PerRound(f.label, [](const FigureRun& r) { return r.server_busy; }));
      rows.push_back(std::move(row));
    }
    // The logins' figures of the one run alone and beside the guesser.
    for (const GuesserRun& g : guesser_runs_) {
      SummaryRow row = OneRunRow(g.attack == Attack::kNone
                                     ? "cluster idle logins"
                                     : "cluster guesser ×" + std::to_string(kGuesserConnections),
                                 g.figure.load);
      row.listen = g.figure.listen;
      row.server_busy = g.figure.server_busy;
      row.peak_rss_kib = g.figure.peak_rss_kib;
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // A ratio of two figures, with the target it is held to when it has one.
  struct RatioSpec {
    // The key also becomes a top-level name in the JSON report, so it must differ from the names
    // Report uses there, such as table or figures. The ratio is the figure in "of" divided by the
    // one in "over".
    std::string_view key, name, of, over;
    double LoadResult::*field;
    std::optional<double> target;
  };
  // Ratios without a target are reported for information. Report treats a target as a lower limit,
  // so a latency ratio, where smaller is better, could not use one as it stands.
  static std::vector<RatioSpec> Ratios() {
    return {
        {"login_scaling_3_over_1", "login visits/s, 3 instances / 1", kLogin3, kLogin1,
         &LoadResult::visits_per_s, kLoginScalingTarget},
        {"framework_3_instances_over_nginx",
         "framework requests/s, 3 instances / nginx behind the same HAProxy", kFramework3, kNginx,
         &LoadResult::requests_per_s, kFrameworkOverNginxTarget},
        {"login_postgresql_over_sqlite", "login visits/s, PostgreSQL / SQLite", kPostgres, kSqlite,
         &LoadResult::visits_per_s, std::nullopt},
        {"start_haproxy_over_direct_requests", "start requests/s, through HAProxy / direct",
         kStartProxy, kStartDirect, &LoadResult::requests_per_s, std::nullopt},
        {"start_haproxy_over_direct_p50", "start p50, through HAProxy / direct", kStartProxy,
         kStartDirect, &LoadResult::p50_ms, std::nullopt},
    };
  }

  void Report() const {
    const std::vector<SummaryRow> rows = Rows();
    std::cout << "\nacesso behind HAProxy, median [min-max] over " << s_.rounds << " rounds of "
              << static_cast<double>(s_.duration.count()) / 1000 << " s\n\n"
              << RenderMarkdown(SummaryTable(rows))
              << "(errors, listen ovf./drops: summed over the rounds; max: the largest of any "
                 "round; server CPU and peak RSS: the instances' or nginx's together, HAProxy's "
                 "not)\n\n";

    json::array instance_cpus;
    for (const std::vector<int>& own : place_.instances) {
      instance_cpus.push_back(json::value(CpuList(own)));
    }
    json::object all{
        {"date", Now()},
        {"cores", std::thread::hardware_concurrency()},
        {"pinned", place_.pinned},
        {"instance_cpus", std::move(instance_cpus)},
        {"haproxy_cpus", CpuList(place_.proxy)},
        {"driver_cpus", CpuList(place_.driver)},
        {"rounds", s_.rounds},
        {"seconds", static_cast<double>(s_.duration.count()) / 1000},
        {"login_connections", s_.login_connections},
        {"framework_connections", s_.framework_connections},
        {"static_page_bytes", page_.size()},
    };
    json::array ratios;
    for (const RatioSpec& r : Ratios()) {
      const std::optional<Range> value = Ratio(r.of, r.over, r.field);
      if (!value) {
        std::cout << r.name << ": not measured\n";
        continue;
      }
      std::string line = std::string(r.name) + ": " + ShowRange(*value, 2) + " x";
      json::object j{{"key", r.key}, {"name", r.name}, {"ratio", ToJson(*value)}};
      if (r.target) {
        const bool met = value->median >= *r.target;
        line += "  (target >= " + FormatNumber(*r.target, 1) + " x: " + (met ? "met" : "MISSED") +
                (place_.pinned ? "" : "; CPUs shared, not pinned") + ")";
        j["target"] = *r.target;
        j["met"] = met;
      }
      std::cout << line << "\n";
      all[r.key] = ToJson(*value);
      ratios.push_back(std::move(j));
    }

    json::array table;
    for (const SummaryRow& row : rows) table.push_back(bench::ToJson(row));
    json::array figures;
    for (const FigureSpec& f : Figures()) {
      const auto it = results_.find(f.label);
      if (it == results_.end()) continue;
      json::array rounds;
      for (const FigureRun& r : it->second) {
        json::object round = bench::ToJson(r.load);
        round["listen_overflows"] = r.listen.overflows;
        round["listen_drops"] = r.listen.drops;
        round["server_busy"] = r.server_busy;
        if (r.proxy_busy) round["haproxy_busy"] = *r.proxy_busy;
        round["peak_rss_kib"] = r.peak_rss_kib;
        rounds.push_back(std::move(round));
      }
      json::object figure{{"figure", f.label},
                          {"row", f.row},
                          {"connections", f.connections},
                          {"requests_per_s", ToJson(Of(f.label, &LoadResult::requests_per_s))},
                          {"visits_per_s", ToJson(Of(f.label, &LoadResult::visits_per_s))},
                          {"p50_ms", ToJson(Of(f.label, &LoadResult::p50_ms))},
                          {"p99_ms", ToJson(Of(f.label, &LoadResult::p99_ms))},
                          {"max_ms", ToJson(Of(f.label, &LoadResult::max_ms))},
                          {"rounds", std::move(rounds)}};
      if (f.target != Target::kDirect) {
        figure["haproxy_busy"] = ToJson(RangeOfValues(
            PerRound(f.label, [](const FigureRun& r) { return r.proxy_busy.value_or(0); })));
      }
      figures.push_back(std::move(figure));
    }
    json::array guesser_runs;
    for (const GuesserRun& g : guesser_runs_) {
      json::object run{{"figure", GuesserLabel(g.attack)},
                       {"attack", AttackName(g.attack)},
                       {"normal", bench::ToJson(g.run.normal)},
                       {"server_busy", g.figure.server_busy},
                       {"peak_rss_kib", g.figure.peak_rss_kib}};
      if (g.run.attacker) run["attacker"] = bench::ToJson(*g.run.attacker);
      guesser_runs.push_back(std::move(run));
    }
    const GuesserRun* guesser = GuesserRunOf(Attack::kGuesser);
    if (guesser != nullptr && guesser->run.attacker) {
      const GuesserRun* idle = GuesserRunOf(Attack::kNone);
      json::object g = GuesserJson(kGuessedUser, *guesser->run.attacker, guesser->run.normal,
                                   idle != nullptr ? &idle->run.normal : nullptr,
                                   LoginLimits::kDefaultPairThreshold);
      std::cout << "\nguesser through HAProxy to " << kInstances
                << " instances on one PostgreSQL, logins from addresses of their own meanwhile:\n";
      for (const std::string& line : GuesserLines(GuesserLabel(Attack::kGuesser), g)) {
        std::cout << line << "\n";
      }
      all["guesser"] = std::move(g);
    }
    all["guesser_runs"] = std::move(guesser_runs);
    all["attack_s"] = static_cast<double>(s_.attack.count()) / 1000;
    all["ratios"] = std::move(ratios);
    all["table"] = std::move(table);
    all["figures"] = std::move(figures);
    all["interrupted"] = g_interrupted.load();
    WriteJson(s_.out / "cluster-latest.json", all);
    std::cout << "\nJSON: " << (s_.out / "cluster-latest.json").string() << "\n";
  }

  // Local time with its offset from UTC. The text takes 24 characters with a four-digit year, well
  // within the buffer.
  static std::string Now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &tm);
    return buffer;
  }

  Settings s_;
  Placement place_;
  TempDir root_;
  fs::path exe_;
  std::unique_ptr<Database> database_;
  std::string password_;
  std::string page_;
  std::vector<std::uint16_t> backends_;                         // of the figure being measured
  std::map<std::string_view, std::vector<FigureRun>> results_;  // by FigureSpec::label
  std::vector<GuesserRun> guesser_runs_;
};

int Main(const std::vector<std::string_view>& args) {
  Settings s;
  s.out = ExecutableDirectory();
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string_view flag = args[i], value = args[i + 1];
    int n = 0;
    bool ok = true;
    if (flag == "--acesso") {
      s.acesso = value;
    } else if (flag == "--attack-seconds") {
      ok = ParseNumber(value, n) && n >= 0 && n <= 600;
      s.attack = std::chrono::seconds(n);
    } else if (flag == "--out") {
      s.out = value;
    } else if ((ok = ParseNumber(value, n) && n > 0)) {
      if (flag == "--rounds") {
        s.rounds = n;
      } else if (flag == "--seconds") {
        s.duration = std::chrono::seconds(n);
      } else if (flag == "--warmup-ms") {
        s.warmup = std::chrono::milliseconds(n);
      } else if (flag == "--login-connections") {
        s.login_connections = n;
      } else if (flag == "--framework-connections") {
        s.framework_connections = n;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (s.acesso.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  return ClusterBench(std::move(s)).Run();
}

}  // namespace
}  // namespace acesso::bench

int main(int argc, char** argv) {
  // Skips the program name. The views point into argv, which stays valid until the program ends.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return acesso::bench::Main(args);
}
