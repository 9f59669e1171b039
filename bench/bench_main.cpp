// acesso_bench: acesso and nginx side by side on loopback, alternated over several rounds,
// each started fresh for every figure; then acesso under attack beside a normal flow of
// visitors, acesso's memory per session and per page pass, and the time of one password
// verification. Prints one table of medians with min-max and every acesso figure as a ratio
// to nginx's; writes the same as JSON and plots it as SVG.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/login_throttle.h"
#include "auth/password_hasher.h"
#include "bench/load_driver.h"
#include "bench/overload.h"
#include "bench/plot.h"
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
    "usage: acesso_bench --acesso PATH [--server-cpus LIST] [--rounds 5] [--seconds 3]\n"
    "         [--warmup-ms 500] [--concurrency 1,16,64,256] [--sessions 10000]\n"
    "         [--passes 1000] [--attack-seconds 60] [--cluster FILE] [--out DIR]\n"
    "         [--attacks flood,trickle,guesser,slow-body,held] [--held-connections 100000]\n"
    "         [--slow-body-addresses 40] [--https with|only|off] [--tls-held 1000]\n"
    "         (--attack-seconds 0 leaves out the attack scenarios, --attacks keeps those named;\n"
    "         --cluster: the cluster bench's cluster-latest.json, reported with the rest; --https\n"
    "         only: the HTTPS rows and their plain baselines at 64 connections, then the memory\n"
    "         per TLS connection held over --tls-held connections)\n"
    "       acesso_bench --cpu-split   prints the server's and the driver's CPU lists\n";

constexpr std::string_view kBenchUser = "bench";
// The program's MaxSessionsPerAddress, and the share of it that the normal flow of an
// overload run may fill from its one address.
constexpr double kSessionsPerAddress = 1'000;
constexpr double kSessionBudgetShare = 0.8;
// The guesser's target: an existing user other than the one who logs in meanwhile.
constexpr std::string_view kGuessedUser = "guessed";
// The guesser from one connection, and from as many at once as a script would open.
constexpr int kGuesserConnections[] = {1, 64};
constexpr std::string_view kStaticPath = "/login.html";
constexpr int kPinnedServerCpus = 4;
constexpr int kMinCoresToPin = 8;
constexpr int kVerifications = 15;
constexpr int kMaxParallelVerifications = 1000;
constexpr auto kParallelVerifySpan = 3s;
// The connections at which the accept path's targets are checked; the start scenario's
// listen queue is compared at the first.
constexpr int kTargetLevels[] = {64, 256};
constexpr int kTargetConcurrency = kTargetLevels[0];
// The start scenario is measured once more with this listen queue, beside the server's own.
constexpr int kLongBacklog = 128;
constexpr std::string_view kLongBacklogLabel = "start/128";
constexpr std::size_t kFallbackPageBytes = std::size_t{8} * 1024;
// Descriptors beyond the held connections, in this process (its own and the normal flow's) and
// in the server, which inherits the limit (its MaxDelayedAnswers, 1,024, its own files and its
// database's and workers' reserve): the server can then take the normal flow's connections.
constexpr long kDescriptorMargin = 2'048;
// The server's memory and descriptors are read this often during an overload run.
constexpr auto kServerSampleEvery = 250ms;

// The HTTPS figures: the label's suffix after the scenario's ("start https", "static https
// resumed"); each acesso figure is compared with nginx's of the same suffix.
constexpr std::string_view kHttpsFull = " https";
constexpr std::string_view kHttpsResumed = " https resumed";

enum class Https { kNone, kFull, kResumed };

// What the server under test records besides serving: the start scenario is measured with
// each of these on, beside the same scenario with both off, in every round.
enum class Observe { kOff, kMetrics, kAccessLog, kBoth };
constexpr Observe kObserved[] = {Observe::kMetrics, Observe::kAccessLog, Observe::kBoth};
// Prometheus's scrape, at a shorter interval than any operator would set.
constexpr auto kScrapeEvery = 1s;

std::string_view ObserveLabel(Observe observe) {
  switch (observe) {
    case Observe::kOff:
      return "start";
    case Observe::kMetrics:
      return "start metrics";
    case Observe::kAccessLog:
      return "start access log";
    case Observe::kBoth:
      return "start metrics+log";
  }
  return "start";
}

std::string_view HttpsSuffix(Https https) {
  switch (https) {
    case Https::kNone:
      return "";
    case Https::kFull:
      return kHttpsFull;
    case Https::kResumed:
      return kHttpsResumed;
  }
  return "";
}

// The HTTPS suffix of a figure's label, or empty.
std::string_view HttpsSuffixOf(std::string_view label) {
  for (std::string_view suffix : {kHttpsResumed, kHttpsFull}) {
    if (label.ends_with(suffix)) return suffix;
  }
  return "";
}

bool IsNginx(std::string_view label) { return label.starts_with("static"); }
// The nginx figure `label` is compared with: over the same transport.
std::string NginxLabel(std::string_view label) {
  return "static" + std::string(HttpsSuffixOf(label));
}
// "nginx", "nginx https", ... for nginx's figures, else the label.
std::string ServerLabel(std::string_view label) {
  return IsNginx(label) ? "nginx" + std::string(HttpsSuffixOf(label)) : std::string(label);
}

// Read between measurements, so this flag does not cut short a figure under way. Once it is set,
// the overload and memory runs not yet begun are skipped, but the summary and the result files are
// still written and Run returns 130.
std::atomic<bool> g_interrupted{false};

// Does no more than store to an atomic, since a signal handler may not lock, allocate or print.
void OnSignal(int) { g_interrupted = true; }

// Waits `span`, or less when `stop` is requested meanwhile; true when it was.
bool WaitOrStop(const std::stop_token& stop, std::chrono::milliseconds span) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, span, [] { return false; });
  return stop.stop_requested();
}

struct Settings {
  fs::path acesso;
  std::vector<int> server_cpus;  // empty: the servers share every CPU with the driver
  int rounds = 5;
  std::chrono::milliseconds duration = 3s;
  std::chrono::milliseconds warmup = 500ms;
  std::vector<int> levels = {1, 16, 64, 256};
  int sessions = 10'000;
  int passes = 1'000;
  std::chrono::milliseconds attack = 60s;  // 0: no attack scenarios
  // The attacks run (their idle runs come with them).
  std::vector<Attack> attacks = {Attack::kFlood, Attack::kTrickle, Attack::kGuesser,
                                 Attack::kSlowBody, Attack::kHeld};
  int held_connections = 100'000;
  int slow_body_addresses = 40;
  std::string open_file_note;  // how the open-file limit was raised, or what stopped it
  fs::path cluster;            // the cluster bench's results; empty: none
  fs::path out;
  // The HTTPS rows beside the rest, alone (with their plain baselines), or not at all.
  enum class HttpsRows { kWith, kOnly, kOff } https = HttpsRows::kWith;
  int tls_held = 1'000;  // TLS connections held for the memory per connection
};

// The bench's certificate, made at its start: both servers get the same one.
struct TlsFiles {
  fs::path certificate, key;
};

// A self-signed ECDSA P-256 certificate for 127.0.0.1 in `dir`, its key of mode 0600.
TlsFiles MakeCertificate(const fs::path& dir) {
  fs::create_directories(dir);
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  const auto status = RunToExit(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-days", "30", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       files.key.string(), "-out", files.certificate.string()},
      "", dir / "openssl.log", 60s);
  if (status != 0)
    throw Error("openssl could not make the certificate: " + Tail(dir / "openssl.log"));
  chmod(files.key.c_str(), 0600);
  return files;
}

// GET /metrics on 127.0.0.1:`port` every kScrapeEvery until stopped, as Prometheus would;
// counts the scrapes answered 200.
std::jthread Scraper(std::uint16_t port, std::shared_ptr<std::atomic<int>> scrapes) {
  return std::jthread([port, scrapes = std::move(scrapes)](const std::stop_token& stop) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    while (!WaitOrStop(stop, kScrapeEvery)) {
      try {
        boost::asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(5s);
        stream.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        http::request<http::empty_body> get{http::verb::get, "/metrics", 11};
        get.set(http::field::host, "127.0.0.1");
        http::write(stream, get);
        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        http::read(stream, buffer, answer);
        if (answer.result_int() == 200) scrapes->fetch_add(1);
      } catch (const std::exception&) {
        // A scrape that failed is not counted; the figure says how many were.
      }
    }
  });
}

// A server under test: started fresh for every figure, stopped right after it.
struct Running {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;
  std::filesystem::path access_log;           // empty: none
  std::shared_ptr<std::atomic<int>> scrapes;  // null: no metrics listener
  std::jthread scraper;                       // stopped and joined with the figure
};

class Acesso {
 public:
  Acesso(const Settings& s, const fs::path& dir) : settings_(s), dir_(dir) {
    fs::create_directories(dir_);
    exe_ = dir_ / "acesso";
    // Run from a copy so that port.ini can sit beside the program without touching the directory
    // it came from.
    fs::copy_file(s.acesso, exe_, fs::copy_options::overwrite_existing);
    // Port 0 leaves the choice of a free port to the system, which is why Start has to read the
    // port from the server's output. The temporary stream is closed at the end of this statement,
    // before the executable first runs.
    std::ofstream(dir_ / "port.ini") << "[PORTS]\nPort=0\n";
    password_ = NewRandomId();
    AddUser(kBenchUser, password_);
    // This password is not kept: the guessing attack needs a name that exists, not a right answer.
    AddUser(kGuessedUser, NewRandomId());
  }

  // Starts the server; a `backlog` other than 0 replaces its listen queue's length through
  // the preload library, the binary staying the same.
  Running Start(int backlog = 0, const TlsFiles* tls = nullptr,
                Observe observe = Observe::kOff) const {
    Running r;
    std::vector<std::string> argv{exe_.string()};
    std::uint16_t metrics_port = 0;
    if (observe == Observe::kMetrics || observe == Observe::kBoth) {
      metrics_port = FreeLoopbackPort();
      argv.insert(argv.end(), {"--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
    }
    if (observe == Observe::kAccessLog || observe == Observe::kBoth) {
      r.access_log = dir_ / "access.log";
      fs::remove(r.access_log);
      argv.insert(argv.end(), {"--access-log", r.access_log.string()});
    }
    if (tls != nullptr) {
      argv.insert(argv.end(), {"--ssl-port", std::to_string(FreeLoopbackPort()), "--tls-cert",
                               tls->certificate.string(), "--tls-key", tls->key.string()});
    }
    std::vector<std::string> env;
    if (backlog > 0) {
      env = {std::string("LD_PRELOAD=") + ACESSO_BENCH_BACKLOG_LIBRARY,
             "ACESSO_BENCH_BACKLOG=" + std::to_string(backlog)};
    }
    r.process = std::make_unique<ChildProcess>(Pinned(settings_.server_cpus, std::move(argv)),
                                               dir_ / "acesso.out", env);
    const auto line = r.process->WaitForLine(tls != nullptr ? "HTTPS Port: " : "HTTP Port: ", 30s);
    if (!line || !ParseNumber(std::string_view(*line), r.port) || r.port == 0) {
      r.process->Stop(SIGKILL, 1s);
      throw Error("acesso did not report its port: " + Tail(dir_ / "acesso.out"));
    }
    if (metrics_port != 0) {
      r.scrapes = std::make_shared<std::atomic<int>>(0);
      r.scraper = Scraper(metrics_port, r.scrapes);
    }
    return r;
  }
  const std::string& Password() const { return password_; }
  // The first line of the last server's output that holds `text`; empty when none does.
  std::string OutputLine(std::string_view text) const {
    std::ifstream in(dir_ / "acesso.out");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

 private:
  void AddUser(std::string_view name, const std::string& password) const {
    // The password goes through standard input, where the command reads one line when it is not on
    // a terminal; as an argument it would show in process listings. An empty status means that the
    // command did not exit within 60 s.
    const auto status = RunToExit({exe_.string(), "user", "add", std::string(name)},
                                  password + "\n", dir_ / "user-add.log", 60s);
    if (status != 0) {
      throw Error("\"acesso user add\" failed (" +
                  (status ? "status " + std::to_string(*status) : std::string("time-out")) +
                  "): " + Tail(dir_ / "user-add.log"));
    }
  }

  const Settings& settings_;
  fs::path dir_;
  fs::path exe_;
  std::string password_;
};

class Nginx {
 public:
  Nginx(const Settings& s, const fs::path& dir, std::string_view page) : settings_(s), dir_(dir) {
    fs::create_directories(dir_ / "html");
    std::ofstream(dir_ / "html" / fs::path(kStaticPath).filename(), std::ios::binary) << page;
    // The workers drop root and must still read the page.
    for (const fs::path& p : {dir_.parent_path(), dir_, dir_ / "html"}) {
      chmod(p.c_str(), 0755);
    }
    // Set explicitly, since the umask may have left the new file unreadable to the user the
    // workers run as.
    chmod((dir_ / "html" / fs::path(kStaticPath).filename()).c_str(), 0644);
  }

  Running Start(const TlsFiles* tls = nullptr) const {
    Running r;
    r.port = FreeLoopbackPort();
    WriteConfig(r.port, tls);
    r.process = std::make_unique<ChildProcess>(
        Pinned(settings_.server_cpus,
               {"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-e",
                (dir_ / "error.log").string()}),
        dir_ / "nginx.out");
    if (!WaitForPort(r.port, 10s)) {
      r.process->Stop(SIGKILL, 1s);
      throw Error("nginx did not start; see " + (dir_ / "error.log").string());
    }
    return r;
  }

 private:
  // Over HTTPS with acesso's settings: the same certificate, TLS 1.2 and 1.3, the same TLS 1.2
  // ciphers and groups (1.3's suites OpenSSL's own on both), server preference, a session
  // cache and tickets.
  void WriteConfig(std::uint16_t port, const TlsFiles* tls) const {
    const std::string d = dir_.string();
    const std::size_t workers = settings_.server_cpus.empty()
                                    ? std::max(1u, std::thread::hardware_concurrency())
                                    : settings_.server_cpus.size();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\n"
         << (geteuid() == 0 ? "user nobody nogroup;\n" : "") << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 8192; }\n"
         << "http {\n  access_log off;\n  keepalive_timeout 0;\n  sendfile on;\n"
         << "  tcp_nopush on;\n  default_type text/html;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << d << "/" << temp << ";\n";
    }
    conf << "  server {\n    listen 127.0.0.1:" << port << (tls != nullptr ? " ssl" : "")
         << ";\n    root " << d << "/html;\n";
    if (tls != nullptr) {
      conf << "    ssl_certificate " << tls->certificate.string() << ";\n"
           << "    ssl_certificate_key " << tls->key.string() << ";\n"
           << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
           << "    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;\n"
           << "    ssl_ecdh_curve X25519:prime256v1:secp384r1;\n"
           << "    ssl_prefer_server_ciphers on;\n"
           << "    ssl_session_cache shared:SSL:10m;\n    ssl_session_timeout 5m;\n"
           << "    ssl_session_tickets on;\n";
    }
    conf << "  }\n}\n";
  }

  const Settings& settings_;
  fs::path dir_;
};

// One password verification at the product's cost, on the first server CPU, in ms (median).
double VerifyMilliseconds(const Settings& s) {
  double median = 0;
  std::string error;
  // A thread of its own takes the affinity change; set on the main thread, it would also be
  // inherited by the load threads started later. An exception is carried out as text, because one
  // that left the thread function would end the program.
  std::thread timer([&] {
    try {
      if (!s.server_cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(s.server_cpus.front(), &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      }
      PasswordHasher hasher(1);
      const std::string hash = hasher.Hash("senha-de-medida");
      std::vector<double> times;
      // Of 15 timings the median is the eighth in order, so a few slow ones, such as a first run
      // on cold memory, do not move it. The hash was made before the loop and is not timed.
      for (int i = 0; i < kVerifications; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = hasher.Verify(hash, "senha-de-medida");
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!ok) throw Error("the verification refused its own password");
      }
      median = Median(times);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  timer.join();
  if (!error.empty()) throw Error("password verification: " + error);
  return median;
}

// Verifications per second of `threads` threads verifying at once on the server's CPUs, as
// the server's connection threads do; bounded by `span` and a count.
double ParallelVerificationsPerSecond(const Settings& s, unsigned threads,
                                      std::chrono::milliseconds span) {
  // One place per thread, so that no worker waits at the hasher's gate and the CPUs set the limit.
  PasswordHasher hasher(threads);
  const std::string hash = hasher.Hash("senha-de-medida");
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + span;
  {
    // The threads are joined when this block ends, so the counters are final and the elapsed time
    // covers verifications still running at the deadline. If 4 threads finish 240 verifications in
    // 3.2 s, the result is 240 / 3.2 = 75 per second, not 240 / 3 = 80.
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        if (!s.server_cpus.empty()) {
          cpu_set_t set;
          CPU_ZERO(&set);
          // Every worker may use the whole server set and the scheduler spreads them, unlike the
          // single timing above, which is tied to one CPU.
          for (int cpu : s.server_cpus) CPU_SET(cpu, &set);
          pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
        try {
          for (int i = 0;
               i < kMaxParallelVerifications && std::chrono::steady_clock::now() < deadline; ++i) {
            if (!hasher.Verify(hash, "senha-de-medida")) failed = true;
            ++done;
          }
        } catch (const std::exception&) {
          // Only noted here, since an exception may not leave the thread; the caller's thread
          // throws after the join.
          failed = true;
        }
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) throw Error("password verification failed while measuring its throughput");
  return seconds > 0 ? static_cast<double>(done.load()) / seconds : 0;
}

struct Figure {
  std::string label;  // "static" for nginx, else the scenario
  int concurrency = 0;
  std::vector<LoadResult> rounds;
  std::vector<ListenCounters> listen;
  std::vector<double> server_busy;   // the server's CPU time / (wall time x its CPUs)
  std::vector<double> server_cpu_s;  // the server's CPU time over the run, warm-up included
  std::vector<long> peak_rss_kib;
  std::vector<double> steal;  // the host's share of the server's CPUs (/proc/stat)
  // The share of the server's CPUs that other processes of the machine ran on them.
  std::vector<double> others;
  std::vector<int> scrapes;                 // /metrics answered during the figure, per round
  std::vector<std::uint64_t> logged_lines;  // the access log's lines at the server's stop
};

// The lines of `file`; 0 when it cannot be read.
std::uint64_t LineCount(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The server's descriptors and VmRSS at one moment.
struct ServerSample {
  long descriptors = 0;
  long rss_kib = 0;
};

// One attack scenario's run, or an idle run of its normal flow, each on a fresh server.
struct OverloadFigure {
  Attack attack = Attack::kNone;
  NormalFlow flow = NormalFlow::kVisit;
  int guessers = 0;  // kGuesser: its connections
  OverloadRun run;
  ListenCounters listen;
  double server_busy = 0;
  long peak_rss_kib = 0;
  double steal = 0, others = 0;
  // Before the attack, and the most of each through the run (not at the same moment: a slow
  // body's memory grows after its connection is counted).
  ServerSample before, most;
  std::string lowered;  // the server's line on lowering MaxConnections to its open-file limit
};

template <class F>
Range RangeOf(const std::vector<LoadResult>& rounds, F value) {
  std::vector<double> v;
  v.reserve(rounds.size());
  for (const LoadResult& r : rounds) v.push_back(value(r));
  if (v.empty()) return {};
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// Per-round ratios of acesso to nginx (the same round ran both).
template <class F>
Range RatioOf(const Figure& a, const Figure& n, F value) {
  // A round in which the machine is slow hits both servers and cancels out: 500 against 1,000 and
  // 250 against 500 are both 0.5. Rounds where nginx's value is 0 are left out, as they have no
  // ratio. The shorter list bounds the loop, because an interrupted run may have measured nginx
  // once more than acesso.
  std::vector<double> v;
  for (std::size_t i = 0; i < std::min(a.rounds.size(), n.rounds.size()); ++i) {
    const double base = value(n.rounds[i]);
    if (base > 0) v.push_back(value(a.rounds[i]) / base);
  }
  if (v.empty()) return {};
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// The first figure of /proc/loadavg: runnable tasks over the last minute, machine-wide.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? "?" : first;
}

std::string Now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Holds the formats used in this program, the longest being the date with time and offset at 24
  // characters. A result that did not fit would leave the contents unspecified.
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)), root_("acesso-bench-") {}

  int Run() {
    std::cout << "acesso bench " << Now("%Y-%m-%d %H:%M") << ", "
              << std::thread::hardware_concurrency() << " cores; " << Placement() << "\n";
    if (!s_.open_file_note.empty()) std::cout << s_.open_file_note << "\n";
    run_started_ = {ReadCpuTimes(s_.server_cpus), ReadCpuTimes({}), LoadAverage()};
    std::optional<Acesso> acesso;
    std::string page;
    try {
      acesso.emplace(s_, root_.Path() / "acesso");
      page = ProbeLoginPage(*acesso);
    } catch (const std::exception& e) {
      std::cout << "acesso cannot be measured: " << e.what() << "\n";
      acesso.reset();
      page = "<html><body>" + std::string(kFallbackPageBytes, 'x') + "</body></html>";
    }
    Nginx nginx(s_, root_.Path() / "nginx", page);
    std::cout << "nginx serves " << kStaticPath << " of " << page.size() << " bytes"
              << (acesso ? ", the size of acesso's login page\n" : "\n");

    const bool https_only = s_.https == Settings::HttpsRows::kOnly;
    if (s_.https != Settings::HttpsRows::kOff) {
      try {
        tls_ = MakeCertificate(root_.Path() / "tls");
      } catch (const std::exception& e) {
        std::cout << "no HTTPS figures: " << e.what() << "\n";
      }
    }
    if (https_only) {
      // The HTTPS rows and, as their baselines, the plain ones of the same scenario.
      s_.levels = {kTargetConcurrency};
    } else {
      MeasureVerification();
    }

    for (int round = 1; round <= s_.rounds && !g_interrupted; ++round) {
      std::cout << "round " << round << "/" << s_.rounds << std::endl;
      for (int level : s_.levels) {
        Measure(
            "static", level, [&] { return nginx.Start(); }, Scenario::kStatic, "");
        for (Scenario sc : {Scenario::kStart, Scenario::kFramework, Scenario::kLogin}) {
          if (g_interrupted || !acesso || (https_only && sc != Scenario::kStart)) break;
          Measure(
              std::string(ScenarioName(sc)), level, [&] { return acesso->Start(); }, sc,
              acesso->Password());
          if (sc == Scenario::kStart && level == kTargetConcurrency && !https_only) {
            Measure(
                std::string(kLongBacklogLabel), level, [&] { return acesso->Start(kLongBacklog); },
                sc, acesso->Password());
            for (const Observe observe : kObserved) {
              if (g_interrupted) break;
              Measure(
                  std::string(ObserveLabel(observe)), level,
                  [&] { return acesso->Start(0, nullptr, observe); }, sc, acesso->Password());
            }
          }
        }
      }
      if (acesso && tls_) MeasureHttps(*acesso, nginx);
    }
    if (!g_interrupted && acesso && s_.attack > 0ms && !https_only) MeasureOverload(*acesso);
    if (!g_interrupted && acesso && !https_only) MeasureMemory(*acesso);
    if (!g_interrupted && acesso && tls_) MeasureTlsMemory(*acesso);
    run_ended_ = {ReadCpuTimes(s_.server_cpus), ReadCpuTimes({}), LoadAverage()};
    if (!s_.cluster.empty()) AddCluster();
    PrintSummary();
    WriteResults();
    if (g_interrupted) return 130;
    return acesso ? 0 : 1;
  }

 private:
  void MeasureVerification() {
    verify_ms_ = VerifyMilliseconds(s_);
    // The server's gate is as wide as the CPUs it runs on; this program's own mask is the
    // driver's when the two are placed apart, and says nothing about it.
    hash_concurrency_ = static_cast<unsigned>(s_.server_cpus.empty() ? AffinityCpus().size()
                                                                     : s_.server_cpus.size());
    std::cout << "one password verification: " << FormatNumber(verify_ms_, 1) << " ms; hash "
              << "concurrency " << hash_concurrency_ << " (the server's gate)\n";
    parallel_at_cores_ = ParallelVerificationsPerSecond(s_, hash_concurrency_, kParallelVerifySpan);
    std::cout << "verifications at once on the server's CPUs: " << hash_concurrency_ << " threads "
              << FormatNumber(parallel_at_cores_, 1) << "/s\n\n";
  }

  double ServerCpuCount() const {
    return static_cast<double>(s_.server_cpus.empty() ? AffinityCpus().size()
                                                      : s_.server_cpus.size());
  }

  std::string Placement() const {
    const std::vector<int> mine = AffinityCpus();
    if (s_.server_cpus.empty()) {
      return "server and driver share all " + std::to_string(mine.size()) + " CPUs (fewer than " +
             std::to_string(kMinCoresToPin) + " cores: no pinning)";
    }
    return "server pinned with taskset to CPUs " + CpuList(s_.server_cpus) + ", driver on " +
           CpuList(mine);
  }

  // Starts a server just for this one page. It is stopped before the result is looked at, so the
  // failure path leaves no server running. A throw from here makes Run go on without acesso.
  std::string ProbeLoginPage(const Acesso& acesso) {
    Running server = acesso.Start();
    LoadOptions o = Options(Scenario::kFramework, 1, server.port);
    std::string error;
    const auto page = FetchLoginPage(o, error);
    server.process->Stop(SIGTERM, 30s);
    if (!page) throw Error("acesso's login page could not be fetched: " + error);
    return *page;
  }

  // Sets everything but the password, which Measure and the pass measurement in MeasureMemory add
  // themselves.
  LoadOptions Options(Scenario sc, int level, std::uint16_t port) const {
    LoadOptions o;
    o.port = port;
    o.scenario = sc;
    o.concurrency = level;
    o.warmup = s_.warmup;
    o.duration = s_.duration;
    o.static_path = kStaticPath;
    o.user = kBenchUser;
    // Many clients, as the server budgets sessions per client address: from one address the
    // figures would measure that budget.
    o.spread_sources = true;
    return o;
  }

  template <class StartServer>
  void Measure(const std::string& label, int level, StartServer start, Scenario sc,
               const std::string& password, Https https = Https::kNone) {
    Running server = start();
    LoadOptions o = Options(sc, level, server.port);
    o.password = password;
    o.tls = https != Https::kNone;
    o.tls_resume = https == Https::kResumed;
    const auto listen_before = ReadListenCounters();
    const auto times_before = ReadCpuTimes(s_.server_cpus);
    const double cpu_before = ProcessTreeCpuSeconds(server.process->Pid());
    const auto started = std::chrono::steady_clock::now();
    LoadResult r = RunLoad(o);
    const auto times_after = ReadCpuTimes(s_.server_cpus);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu_used = ProcessTreeCpuSeconds(server.process->Pid()) - cpu_before;
    const auto listen_after = ReadListenCounters();
    const long peak_rss = ProcessTreePeakRssKiB(server.process->Pid());
    if (server.scraper.joinable()) {
      server.scraper.request_stop();
      server.scraper.join();
    }
    const int status = server.process->Stop(SIGTERM, 60s);
    if (status != 0) {
      std::cout << "  (" << (IsNginx(label) ? "nginx" : "acesso") << " exited with status "
                << status << ")\n";
    }
    Figure& f = figures_[{label, level}];
    if (server.scrapes) f.scrapes.push_back(server.scrapes->load());
    // Read after the stop, which writes what was still queued.
    if (!server.access_log.empty()) f.logged_lines.push_back(LineCount(server.access_log));
    f.label = label;
    f.concurrency = level;
    f.rounds.push_back(r);
    f.listen.push_back(ListenCountersSince(listen_before, listen_after));
    f.server_busy.push_back(wall > 0 ? cpu_used / (wall * ServerCpuCount()) : 0);
    const double steal = StealShare(times_before, times_after);
    f.others.push_back(std::max(0.0, BusyShare(times_before, times_after) - f.server_busy.back()));
    f.server_cpu_s.push_back(cpu_used);
    f.peak_rss_kib.push_back(peak_rss);
    f.steal.push_back(steal);
    std::cout << "  " << ResultLine(ServerLabel(label), r) << "  steal "
              << FormatNumber(100 * steal, 1) << "%, others " << FormatNumber(100 * f.others.back())
              << "%" << std::endl;
  }

  // `start` over HTTPS at the target's connections, every handshake a full one and then every
  // one resumed, each beside nginx over HTTPS with the same certificate and settings.
  void MeasureHttps(const Acesso& acesso, const Nginx& nginx) {
    for (Https https : {Https::kFull, Https::kResumed}) {
      if (g_interrupted) return;
      const std::string suffix(HttpsSuffix(https));
      Measure(
          "static" + suffix, kTargetConcurrency, [&] { return nginx.Start(&*tls_); },
          Scenario::kStatic, "", https);
      if (g_interrupted) return;
      Measure(
          "start" + suffix, kTargetConcurrency, [&] { return acesso.Start(0, &*tls_); },
          Scenario::kStart, acesso.Password(), https);
    }
  }

  void MeasureTlsMemory(const Acesso& acesso) {
    std::cout << "memory per TLS connection held" << std::endl;
    Running server = acesso.Start(0, &*tls_);
    LoadOptions o = Options(Scenario::kStart, 1, server.port);
    o.tls = true;
    tls_held_ = MeasureTlsHoldSlope(o, server.process->Pid(), s_.tls_held);
    server.process->Stop(SIGTERM, 60s);
  }

  // Measures each slope on its own server, so that memory taken by the started sessions is not
  // already present when the passes are counted.
  void MeasureMemory(const Acesso& acesso) {
    std::cout << "memory" << std::endl;
    {
      Running server = acesso.Start();
      sessions_ = MeasureSessionSlope(Options(Scenario::kStart, 1, server.port),
                                      server.process->Pid(), s_.sessions);
      server.process->Stop(SIGTERM, 60s);
    }
    {
      Running server = acesso.Start();
      LoadOptions o = Options(Scenario::kLogin, 1, server.port);
      o.password = acesso.Password();
      passes_ = MeasurePassSlope(o, server.process->Pid(), s_.passes);
      server.process->Stop(SIGTERM, 60s);
    }
  }

  // The cluster bench ran before this one, on CPUs of its own choosing: its rows join the
  // table, its targets the target lines; a file it did not write leaves one line saying so.
  void AddCluster() {
    try {
      AddedScenario cluster = ReadClusterScenario(s_.cluster);
      added_rows_.insert(added_rows_.end(), cluster.rows.begin(), cluster.rows.end());
      added_targets_.insert(added_targets_.end(), cluster.target_lines.begin(),
                            cluster.target_lines.end());
      added_sections_.push_back(std::move(cluster.section));
    } catch (const std::exception& e) {
      // A missing file and an unreadable one get different explanations. In both cases the reason
      // goes into the text and the JSON, and the run goes on with its exit status unchanged.
      const std::string why =
          fs::exists(s_.cluster)
              ? std::string(e.what())
              : "no " + s_.cluster.string() + ": the cluster bench failed or did not run";
      added_sections_.push_back(
          {"cluster", "cluster: no figures (" + why + ")", {}, {}, {{"error", why}}});
    }
  }

  // Returns null when the label was not measured at that level; the reporting methods then leave
  // out the row, line or point. The pointer stays valid while other figures are added, as std::map
  // does not move its nodes.
  const Figure* Find(std::string_view label, int level) const {
    const auto it = figures_.find({std::string(label), level});
    return it == figures_.end() ? nullptr : &it->second;
  }

  OverloadSettings BaseOverload() const {
    OverloadSettings o;
    o.window = s_.attack;
    // A longer window gets a slower normal flow, which must not meet the session budget.
    const double seconds = Seconds(o.lead + o.window);
    o.visits_per_s = std::min(o.visits_per_s, kSessionBudgetShare * kSessionsPerAddress / seconds);
    o.normal_user = kBenchUser;
    o.guessed_user = kGuessedUser;
    o.throttle_window = LoginLimits::kDefaultWindow;
    o.held_connections = s_.held_connections;
    o.slow_body_addresses = s_.slow_body_addresses;
    return o;
  }
  OverloadSettings OverloadOptions(std::uint16_t port, const Acesso& acesso) const {
    OverloadSettings o = BaseOverload();
    o.port = port;
    o.normal_password = acesso.Password();
    return o;
  }

  static std::string OverloadLabel(const OverloadFigure& f, const OverloadSettings& o) {
    switch (f.attack) {
      case Attack::kNone:
        return f.flow == NormalFlow::kVisit ? "idle visits" : "idle logins";
      case Attack::kFlood:
        return "flood ×" + std::to_string(o.flood_connections);
      case Attack::kTrickle:
        return "trickle ×" + std::to_string(o.tricklers);
      case Attack::kGuesser:
        return "guesser ×" + std::to_string(f.guessers);
      case Attack::kSlowBody:
        return "slow body ×" + std::to_string(o.slow_body_addresses * o.slow_body_per_address);
      case Attack::kHeld:
        return "held ×" + std::to_string(o.held_connections);
    }
    return "?";
  }

  // Each attack and each normal flow's idle run on a fresh server, the idle run first.
  void MeasureOverload(const Acesso& acesso) {
    const OverloadSettings defaults = BaseOverload();
    std::cout << "overload: normal visits from " << defaults.normal_address
              << ", each normal login from an address of its own, attacker from "
              << defaults.attacker_address << ", " << FormatNumber(Seconds(s_.attack), 0)
              << " s counted after " << FormatNumber(Seconds(defaults.lead), 0) << " s of attack"
              << std::endl;
    const auto wanted = [this](Attack a) {
      return std::find(s_.attacks.begin(), s_.attacks.end(), a) != s_.attacks.end() &&
             (a != Attack::kHeld || s_.held_connections > 0) &&
             (a != Attack::kSlowBody || s_.slow_body_addresses > 0);
    };
    std::vector<std::pair<Attack, NormalFlow>> runs;
    std::vector<int> guessers;
    const auto add = [&](Attack a, NormalFlow flow, int guesser_connections = 0) {
      runs.emplace_back(a, flow);
      guessers.push_back(guesser_connections);
    };
    const bool visits = wanted(Attack::kFlood) || wanted(Attack::kTrickle) ||
                        wanted(Attack::kSlowBody) || wanted(Attack::kHeld);
    if (visits) add(Attack::kNone, NormalFlow::kVisit);
    for (const Attack a : {Attack::kFlood, Attack::kTrickle, Attack::kSlowBody, Attack::kHeld}) {
      if (wanted(a)) add(a, NormalFlow::kVisit);
    }
    if (wanted(Attack::kGuesser)) {
      add(Attack::kNone, NormalFlow::kLogin);
      for (const int connections : kGuesserConnections) {
        add(Attack::kGuesser, NormalFlow::kLogin, connections);
      }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto [attack, flow] = runs[i];
      if (g_interrupted) break;
      Running server = acesso.Start();
      OverloadSettings o = OverloadOptions(server.port, acesso);
      o.guesser_connections = std::max(1, guessers[i]);
      OverloadFigure f;
      f.attack = attack;
      f.flow = flow;
      f.guessers = guessers[i];
      const auto listen_before = ReadListenCounters();
      const auto times_before = ReadCpuTimes(s_.server_cpus);
      const double cpu_before = ProcessTreeCpuSeconds(server.process->Pid());
      const auto started = std::chrono::steady_clock::now();
      try {
        // The server's descriptors and memory through the run: what the attack's connections
        // cost it is its highest VmRSS over its most descriptors.
        std::jthread sampler([&f, pid = server.process->Pid()](const std::stop_token& stop) {
          bool first = true;
          do {
            const auto descriptors = OpenDescriptors(pid);
            const auto rss = ReadRssKiB(pid);
            if (!descriptors || !rss) continue;
            const ServerSample now{*descriptors, *rss};
            if (first) f.before = now;
            f.most.descriptors = std::max(first ? 0 : f.most.descriptors, now.descriptors);
            f.most.rss_kib = std::max(first ? 0 : f.most.rss_kib, now.rss_kib);
            first = false;
          } while (!WaitOrStop(stop, kServerSampleEvery));
        });
        f.run = RunOverload(attack, flow, o);
      } catch (const std::exception& e) {
        std::cout << "  " << OverloadLabel(f, o) << " could not run: " << e.what() << std::endl;
        server.process->Stop(SIGTERM, 60s);
        continue;
      }
      const auto times_after = ReadCpuTimes(s_.server_cpus);
      f.steal = StealShare(times_before, times_after);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      f.server_busy = wall > 0 ? (ProcessTreeCpuSeconds(server.process->Pid()) - cpu_before) /
                                     (wall * ServerCpuCount())
                               : 0;
      f.others = std::max(0.0, BusyShare(times_before, times_after) - f.server_busy);
      f.listen = ListenCountersSince(listen_before, ReadListenCounters());
      f.peak_rss_kib = ProcessTreePeakRssKiB(server.process->Pid());
      const int status = server.process->Stop(SIGTERM, 60s);
      f.lowered = acesso.OutputLine("MaxConnections lowered");
      if (status != 0) std::cout << "  (acesso exited with status " << status << ")\n";
      std::cout << "  " << ResultLine(OverloadLabel(f, o), f.run.normal) << std::endl;
      overload_.push_back(std::move(f));
    }
  }

  // Returns null when the idle run failed or was never reached. The pointer refers into overload_,
  // which no longer grows once reporting has begun.
  const OverloadFigure* IdleOf(NormalFlow flow) const {
    for (const OverloadFigure& f : overload_) {
      if (f.attack == Attack::kNone && f.flow == flow) return &f;
    }
    return nullptr;
  }

  static double Seconds(std::chrono::milliseconds ms) {
    return static_cast<double>(ms.count()) / 1000;
  }

  // Every row of the one table: nginx and acesso's scenarios by connections, then the
  // overload runs, then the rows that added scenarios bring.
  std::vector<SummaryRow> SummaryRows() const {
    std::vector<SummaryRow> rows;
    const auto rps = [](const LoadResult& r) { return r.requests_per_s; };
    const auto vps = [](const LoadResult& r) { return r.visits_per_s; };
    const auto p50 = [](const LoadResult& r) { return r.p50_ms; };
    const auto p99 = [](const LoadResult& r) { return r.p99_ms; };
    const auto max = [](const LoadResult& r) { return r.max_ms; };
    for (int level : s_.levels) {
      for (std::string_view label :
           {std::string_view("static"), std::string_view("start"), kLongBacklogLabel,
            ObserveLabel(Observe::kMetrics), ObserveLabel(Observe::kAccessLog),
            ObserveLabel(Observe::kBoth), std::string_view("framework"), std::string_view("login"),
            std::string_view("static https"), std::string_view("start https"),
            std::string_view("static https resumed"), std::string_view("start https resumed")}) {
        const Figure* f = Find(label, level);
        if (f == nullptr) continue;
        const Figure* n = Find(NginxLabel(label), level);
        const bool compared = f != n && n != nullptr;
        SummaryRow row;
        row.scenario = ServerLabel(label);
        row.connections = std::to_string(level);
        row.requests_per_s = RangeOf(f->rounds, rps);
        row.visits_per_s = RangeOf(f->rounds, vps);
        row.p50_ms = RangeOf(f->rounds, p50).median;
        row.p99_ms = RangeOf(f->rounds, p99).median;
        row.max_ms = RangeOf(f->rounds, max).max;
        if (compared) {
          row.x_nginx = RatioOf(*f, *n, rps);
          row.p50_x_nginx = RatioOf(*f, *n, p50).median;
          row.p99_x_nginx = RatioOf(*f, *n, p99).median;
        }
        for (const LoadResult& r : f->rounds) row.errors += r.errors;
        for (const ListenCounters& c : f->listen) {
          row.listen.overflows += c.overflows;
          row.listen.drops += c.drops;
        }
        row.server_busy = Median(f->server_busy);
        row.steal = Median(f->steal);
        row.others = Median(f->others);
        if (!f->peak_rss_kib.empty()) {
          row.peak_rss_kib = *std::max_element(f->peak_rss_kib.begin(), f->peak_rss_kib.end());
        }
        rows.push_back(std::move(row));
      }
    }
    const OverloadSettings o = BaseOverload();
    for (const OverloadFigure& f : overload_) {
      SummaryRow row = OneRunRow(OverloadLabel(f, o), f.run.normal);
      row.listen = f.listen;
      row.server_busy = f.server_busy;
      row.peak_rss_kib = f.peak_rss_kib;
      row.steal = f.steal;
      row.others = f.others;
      rows.push_back(std::move(row));
    }
    rows.insert(rows.end(), added_rows_.begin(), added_rows_.end());
    return rows;
  }

  static bool HoldsConnections(Attack a) { return a == Attack::kSlowBody || a == Attack::kHeld; }

  // The normal flow's targets beside an attack, against the same flow's idle run: no error,
  // and under 3 x idle the visit's median beside connections that hold (slow body, held),
  // the p99 beside the others.
  struct FlowTargets {
    bool errors_met = false;
    const LoadResult* idle = nullptr;
    bool median = false;  // the visit p50's target, else the p99's
    double ratio = 0;
    bool met = false;
  };
  FlowTargets TargetsOf(const OverloadFigure& f) const {
    FlowTargets t;
    const LoadResult& r = f.run.normal;
    t.errors_met = r.errors == 0 && r.visits > 0;
    t.median = HoldsConnections(f.attack);
    if (const OverloadFigure* idle = IdleOf(f.flow)) {
      t.idle = &idle->run.normal;
      const double base = t.median ? t.idle->visit_p50_ms : t.idle->p99_ms;
      const double value = t.median ? r.visit_p50_ms : r.p99_ms;
      t.ratio = base > 0 ? value / base : 0;
      t.met = base > 0 && r.visits > 0 && value < 3 * base;
    }
    return t;
  }

  // What each connection an attack held cost the server: the growth of its VmRSS to its
  // highest over that of its descriptors to their most, from before the attack.
  static std::optional<double> KiBPerHeldConnection(const OverloadFigure& f) {
    const long held = f.most.descriptors - f.before.descriptors;
    if (held <= 0) return std::nullopt;
    return static_cast<double>(f.most.rss_kib - f.before.rss_kib) / static_cast<double>(held);
  }

  std::vector<std::string> OverloadTargetLines() const {
    std::vector<std::string> lines;
    const OverloadSettings o = BaseOverload();
    for (const OverloadFigure& f : overload_) {
      if (f.attack == Attack::kNone || f.attack == Attack::kGuesser) continue;
      const FlowTargets t = TargetsOf(f);
      std::string text = "  " + OverloadLabel(f, o) + ": normal flow errors " +
                         std::to_string(f.run.normal.errors) + " (0) " +
                         (t.errors_met ? "met" : "MISSED");
      if (t.idle != nullptr) {
        text += std::string("; ") + (t.median ? "visit p50 " : "p99 ") + FormatNumber(t.ratio, 2) +
                " x idle (< 3 x) " + (t.met ? "met" : "MISSED");
      }
      if (HoldsConnections(f.attack) || f.attack == Attack::kTrickle) {
        if (const auto kib = KiBPerHeldConnection(f)) {
          text += "; " + FormatNumber(*kib, 2) + " KiB of server RSS per held connection";
        }
      }
      text += CpuNote(f.steal, f.others);
      lines.push_back(std::move(text));
    }
    return lines;
  }

  ReportSection OverloadSection() const {
    const OverloadSettings o = BaseOverload();
    ReportSection section{
        "overload",
        "overload (normal flow: " + FormatNumber(o.visits_per_s, 0) + " visits/s over " +
            std::to_string(o.visit_users) + " users from " + o.normal_address + ", or " +
            FormatNumber(o.logins_per_s, 0) + " logins/s over " + std::to_string(o.login_users) +
            " users, each login from an address of its own; attacker from " + o.attacker_address +
            "; " + FormatNumber(Seconds(s_.attack), 0) + " s counted after " +
            FormatNumber(Seconds(o.lead), 0) + " s of attack; each on a fresh server):",
        {},
        {},
        {}};
    if (!s_.open_file_note.empty()) section.lines.push_back("  " + s_.open_file_note);
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const auto ratio_text = [](double value, double idle) {
      return FormatNumber(value, 2) + " ms against idle " + FormatNumber(idle, 2) +
             " ms = " + (idle > 0 ? FormatNumber(value / idle, 2) + " x" : std::string("-"));
    };
    const auto kinds = [](const LoadResult& r) {
      std::string text;
      for (const auto& [kind, n] : r.error_kinds) {
        text += (text.empty() ? "" : ", ") + kind + " " + FormatNumber(static_cast<double>(n));
      }
      return text.empty() ? std::string() : " (" + text + ")";
    };
    json::array runs;
    for (const OverloadFigure& f : overload_) {
      const LoadResult& r = f.run.normal;
      json::object j{{"name", OverloadLabel(f, o)},
                     {"attack", AttackName(f.attack)},
                     {"normal_flow", f.flow == NormalFlow::kVisit ? "visit" : "login"},
                     {"normal", bench::ToJson(r)},
                     {"listen", bench::ToJson(f.listen)},
                     {"server_busy", f.server_busy},
                     {"peak_rss_kib", f.peak_rss_kib}};
      if (f.run.attacker) j["attacker"] = bench::ToJson(*f.run.attacker);
      if (f.run.trickle) j["trickle"] = bench::ToJson(*f.run.trickle);
      if (f.run.hold) {
        j["hold"] = bench::ToJson(*f.run.hold);
        j["hold_wait_s"] = f.run.hold_wait_s;
        j["held_at_start"] = f.run.held_at_start;
      }
      j["steal"] = f.steal;
      j["others"] = f.others;
      const OverloadFigure* idle = IdleOf(f.flow);
      const std::string label = OverloadLabel(f, o);
      if (f.attack == Attack::kNone) {
        section.lines.push_back("  " + label + ": p50 " + FormatNumber(r.p50_ms, 2) + " ms, p99 " +
                                FormatNumber(r.p99_ms, 2) + " ms, visit p50 " +
                                FormatNumber(r.visit_p50_ms, 2) + " ms, " +
                                FormatNumber(r.visits_per_s, 1) + " visits/s, errors " +
                                std::to_string(r.errors) + kinds(r));
        runs.push_back(std::move(j));
        continue;
      }
      if (f.run.attacker) {
        const LoadResult& a = *f.run.attacker;
        if (f.attack == Attack::kGuesser) {
          json::object guesser =
              GuesserJson(o.guessed_user, a, r, idle != nullptr ? &idle->run.normal : nullptr,
                          LoginLimits::kDefaultPairThreshold);
          for (std::string& line : GuesserLines(label, guesser)) {
            section.lines.push_back(std::move(line));
          }
          j["guesser"] = std::move(guesser);
        } else {
          section.lines.push_back(
              "  " + label + ": " + std::to_string(a.concurrency) +
              " connections of session starts: " + FormatNumber(a.requests_per_s) +
              " answered/s with a session" + kinds(a));
        }
      }
      if (f.run.hold) {
        const HoldResult& h = *f.run.hold;
        std::string answers;
        for (const auto& [code, n] : h.answers) {
          answers +=
              (answers.empty() ? "" : ", ") + code + " " + FormatNumber(static_cast<double>(n));
        }
        const std::string what =
            f.attack == Attack::kSlowBody
                ? std::to_string(o.slow_body_addresses) + " addresses from " + o.slow_body_source +
                      " x " + std::to_string(o.slow_body_per_address) +
                      " connections, each a POST body " + "at " +
                      FormatNumber(o.slow_body_rate, 0) + " bytes/s (the server's floor: 500)"
                : FormatNumber(static_cast<double>(h.slots)) + " silent connections, " +
                      std::to_string(o.held_per_address) + " per address from " + o.held_source +
                      ", connected over " + FormatNumber(Seconds(o.held_ramp), 0) + " s";
        section.lines.push_back(
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per figure
            "  " + label + ": " + what + "; " + FormatNumber(f.run.held_at_start) +
            " held when the normal " + "flow started, " + FormatNumber(f.run.hold_wait_s, 1) +
            " s after the first connect" +
            (h.all_open_after_s > 0
                 ? " (all " + FormatNumber(static_cast<double>(h.slots)) + " at once after " +
                       FormatNumber(h.all_open_after_s, 1) + " s)"
                 : " (never all at once)"));
        section.lines.push_back(
            "    " + FormatNumber(static_cast<double>(h.opened)) + " connected, at most " +
            FormatNumber(h.peak_open) + " at once, " + FormatNumber(h.open_at_end) +
            " held at the end; " + FormatNumber(static_cast<double>(h.closed_by_server)) +
            " ended by the server after a median " + FormatNumber(h.held_p50_s, 1) + " s (" +
            FormatNumber(static_cast<double>(h.answered)) + " with an answer" +
            (answers.empty() ? "" : ": " + answers) + "); " +
            FormatNumber(static_cast<double>(h.connect_failures)) + " connects failed" +
            (h.first_error.empty() ? "" : " (first: " + h.first_error + ")"));
      }
      if (HoldsConnections(f.attack) || f.attack == Attack::kTrickle) {
        if (const auto kib = KiBPerHeldConnection(f)) {
          section.lines.push_back(
              "    server: " +
              FormatNumber(static_cast<double>(f.most.descriptors - f.before.descriptors)) +
              " descriptors over its idle " +
              FormatNumber(static_cast<double>(f.before.descriptors)) + " at the most, VmRSS " +
              FormatNumber(static_cast<double>(f.before.rss_kib) / 1024, 1) + " MiB before, " +
              FormatNumber(static_cast<double>(f.most.rss_kib) / 1024, 1) +
              " MiB at its highest (sampled every " +
              FormatNumber(static_cast<double>(kServerSampleEvery.count())) +
              " ms): " + FormatNumber(*kib, 2) + " KiB per held connection");
          if (HoldsConnections(f.attack) && !f.lowered.empty()) {
            section.lines.push_back("    server's log: " + f.lowered);
            j["server_lowered"] = f.lowered;
          }
          j["server_held"] = {{"descriptors_before", f.before.descriptors},
                              {"rss_kib_before", f.before.rss_kib},
                              {"descriptors_most", f.most.descriptors},
                              {"rss_kib_most", f.most.rss_kib},
                              {"kib_per_connection", *kib}};
        }
      }
      if (f.run.trickle) {
        const TrickleResult& t = *f.run.trickle;
        section.lines.push_back(
            "  " + label + ": " + std::to_string(o.tricklers) + " slots, a header byte every " +
            FormatNumber(Seconds(o.trickle_interval), 0) +
            " s: " + FormatNumber(static_cast<double>(t.opened)) +
            " connected (the client's side of the handshake), at most " +
            FormatNumber(t.peak_open) + " at once, " + FormatNumber(t.open_at_end) +
            " still held at the end; " + FormatNumber(static_cast<double>(t.closed_by_server)) +
            " ended by the server (" + FormatNumber(static_cast<double>(t.answered)) +
            " with an answer); " + FormatNumber(static_cast<double>(t.connect_failures)) +
            " connects failed" + (t.first_error.empty() ? "" : " (first: " + t.first_error + ")"));
      }
      const bool no_errors = r.errors == 0 && r.visits > 0;
      std::string normal = "    normal flow: errors " + std::to_string(r.errors) + kinds(r) +
                           " (0) " + verdict(no_errors);
      json::object targets{{"errors", r.errors}, {"errors_met", no_errors}};
      if (idle != nullptr) {
        const LoadResult& i = idle->run.normal;
        const bool p99_met = i.p99_ms > 0 && r.p99_ms < 3 * i.p99_ms;
        normal += "; p99 " + ratio_text(r.p99_ms, i.p99_ms) + " (< 3 x) " + verdict(p99_met);
        targets["p99_x_idle"] = i.p99_ms > 0 ? r.p99_ms / i.p99_ms : 0;
        targets["p99_met"] = p99_met;
        if (HoldsConnections(f.attack)) {
          const FlowTargets t = TargetsOf(f);
          normal += "; visit p50 " + ratio_text(r.visit_p50_ms, i.visit_p50_ms) + " (< 3 x) " +
                    verdict(t.met) + "; " + FormatNumber(static_cast<double>(r.visits)) +
                    " visits (idle " + FormatNumber(static_cast<double>(i.visits)) + ")";
          targets["visit_p50_x_idle"] = t.ratio;
          targets["visit_p50_met"] = t.met;
        }
        if (f.attack == Attack::kGuesser) {
          // The guesser's lines show it beside its figures.
          const bool login_met = i.visit_p50_ms > 0 && r.visit_p50_ms < 2 * i.visit_p50_ms;
          targets["login_p50_x_idle"] = i.visit_p50_ms > 0 ? r.visit_p50_ms / i.visit_p50_ms : 0;
          targets["login_p50_met"] = login_met;
        }
      }
      normal += "; " + FormatNumber(r.visits_per_s, 1) + " visits/s; peak RSS " +
                FormatNumber(static_cast<double>(f.peak_rss_kib) / 1024, 1) + " MiB";
      section.lines.push_back(normal);
      j["targets"] = std::move(targets);
      runs.push_back(std::move(j));
    }
    section.json = {{"normal_address", o.normal_address},
                    {"attacker_address", o.attacker_address},
                    {"window_s", Seconds(s_.attack)},
                    {"lead_s", Seconds(o.lead)},
                    {"visits_per_s", o.visits_per_s},
                    {"visit_users", o.visit_users},
                    {"logins_per_s", o.logins_per_s},
                    {"login_users", o.login_users},
                    {"flood_connections", o.flood_connections},
                    {"tricklers", o.tricklers},
                    {"trickle_interval_s", Seconds(o.trickle_interval)},
                    {"slow_body_source", o.slow_body_source},
                    {"slow_body_addresses", o.slow_body_addresses},
                    {"slow_body_per_address", o.slow_body_per_address},
                    {"slow_body_rate", o.slow_body_rate},
                    {"held_source", o.held_source},
                    {"held_connections", o.held_connections},
                    {"held_per_address", o.held_per_address},
                    {"held_ramp_s", Seconds(o.held_ramp)},
                    {"runs", std::move(runs)}};
    return section;
  }

  // The sections after the table, in order; a scenario added later appends its own.
  std::vector<ReportSection> Sections() const {
    std::vector<ReportSection> sections{TargetsSection()};
    if (Find(ObserveLabel(Observe::kBoth), kTargetConcurrency)) {
      sections.push_back(ObservingSection());
    }
    if (tls_) sections.push_back(HttpsSection());
    if (!overload_.empty()) sections.push_back(OverloadSection());
    sections.insert(sections.end(), added_sections_.begin(), added_sections_.end());
    return sections;
  }

  void PrintSummary() const {
    std::cout << "\nacesso against nginx (static page of the login page's size), "
              << Now("%Y-%m-%d") << ", " << std::thread::hardware_concurrency() << " cores; "
              << Placement() << "\n"
              << s_.rounds << " rounds, alternated; per figure a fresh server, "
              << FormatNumber(Seconds(s_.warmup), 1) << " s warm-up, "
              << FormatNumber(Seconds(s_.duration), 1)
              << " s counted; median [min-max] over the rounds; × nginx: per-round ratio\n"
              << "steal time over the whole run: " << FormatNumber(100 * RunSteal().server, 1)
              << "% of the server's CPUs, " << FormatNumber(100 * RunSteal().machine, 1)
              << "% of the machine's (/proc/stat); load average " << run_started_.load_average
              << " at the start, " << run_ended_.load_average << " at the end\n\n";
    std::cout << RenderMarkdown(SummaryTable(SummaryRows()));
    std::cout
        << "(visits: start 1, framework 3, login 4 requests; × nginx of visits/s is not shown, "
           "nginx visits being single requests; p50 and p99 (× nginx): medians over the rounds; "
           "max: the largest of any round; listen ovf./drops: the kernel's ListenOverflows and "
           "ListenDrops during the figure, summed over the rounds, machine-wide, warm-up "
           "included; server CPU: its CPU time over the figure's wall time and its CPUs, "
           "median; peak RSS: VmHWM of the server's processes, the largest of the rounds; "
           "steal / others: the shares of the server's CPUs that the host took and that other "
           "processes of the machine used during the figure, medians. "
           "Overload rows: the normal flow's figures (conn.: its users) beside the attacker "
           "named, ×: the attacker's connections)\n";
    for (const ReportSection& section : Sections()) std::cout << "\n" << RenderSection(section);
  }

  static std::string CpuNote(double steal, double others) {
    return "   (steal " + FormatNumber(100 * steal, 1) + "%, others " + FormatNumber(100 * others) +
           "%)";
  }

  struct Steal {
    double server = 0, machine = 0;
  };
  Steal RunSteal() const {
    return {StealShare(run_started_.server, run_ended_.server),
            StealShare(run_started_.machine, run_ended_.machine)};
  }

  // requests/s, p50 and p99 against connections, one line per server and scenario.
  std::string Plot() const {
    struct Line {
      std::string_view label, name, colour;
    };
    // The start run with the long listen queue has no line here: it is measured at one level,
    // which would give a single point.
    constexpr Line kLines[] = {{"static", "nginx", "#444444"},
                               {"start", "start", "#1f77b4"},
                               {"framework", "framework", "#2ca02c"},
                               {"login", "login", "#d62728"}};
    const std::vector<double> ticks(s_.levels.begin(), s_.levels.end());
    Panel throughput{"Requests/s", "connections", "requests/s (log)", ticks, {}};
    Panel latency{"Latency: p50 dashed, p99 solid", "connections", "ms (log)", ticks, {}};
    for (const Line& l : kLines) {
      // The third value selects a dashed line, which only the p50 series uses; p50 and p99 of a
      // scenario share one colour in the latency panel.
      Series rps{std::string(l.name), std::string(l.colour), false, {}};
      Series p50{std::string(l.name) + " p50", std::string(l.colour), true, {}};
      Series p99{std::string(l.name) + " p99", std::string(l.colour), false, {}};
      for (int level : s_.levels) {
        const Figure* f = Find(l.label, level);
        if (f == nullptr) continue;
        const double x = level;
        rps.points.emplace_back(
            x, RangeOf(f->rounds, [](const LoadResult& r) { return r.requests_per_s; }).median);
        p50.points.emplace_back(
            x, RangeOf(f->rounds, [](const LoadResult& r) { return r.p50_ms; }).median);
        p99.points.emplace_back(
            x, RangeOf(f->rounds, [](const LoadResult& r) { return r.p99_ms; }).median);
      }
      // A scenario without any figure, such as those of acesso after a failed probe, is left out
      // of both panels.
      if (rps.points.empty()) continue;
      throughput.series.push_back(std::move(rps));
      latency.series.push_back(std::move(p50));
      latency.series.push_back(std::move(p99));
    }
    return RenderSvg("acesso against nginx, " + Now("%Y-%m-%d %H:%M") + ", " +
                         std::to_string(std::thread::hardware_concurrency()) + " cores, " +
                         std::to_string(s_.rounds) +
                         (s_.rounds == 1 ? " round" : " rounds (medians)"),
                     {throughput, latency});
  }

  ReportSection TargetsSection() const {
    std::string levels;
    for (const int level : kTargetLevels) {
      levels += (levels.empty() ? "" : " and ") + std::to_string(level);
    }
    ReportSection section{"targets",
                          "targets (at " + levels +
                              " connections; steal / others: the shares of the server's CPUs "
                              "that the host took and that other processes used during the "
                              "figure, medians over the rounds):",
                          {},
                          {},
                          {}};
    // The lines are formatted with their newline, as printf writes them.
    const auto emit = [&section](std::string text) {
      if (!text.empty() && text.back() == '\n') text.pop_back();
      section.lines.push_back(std::move(text));
    };
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const auto rps = [](const LoadResult& r) { return r.requests_per_s; };
    const auto p99_of = [](const LoadResult& r) { return r.p99_ms; };
    const auto max_of = [](const LoadResult& r) { return r.max_ms; };
    char line[320];
    for (const int level : kTargetLevels) {
      const Figure* n = Find("static", level);
      if (const Figure* f = Find("start", level); f && n) {
        const double ratio = RatioOf(*f, *n, rps).median;
        const double p99 = RangeOf(f->rounds, p99_of).median;
        double max_ms = 0;
        for (const LoadResult& r : f->rounds) max_ms = std::max(max_ms, r.max_ms);
        std::uint64_t drops = 0;
        for (const ListenCounters& c : f->listen) drops += c.drops;
        const std::string steal = CpuNote(Median(f->steal), Median(f->others));
        std::snprintf(line, sizeof line,
                      "  start      %3d  requests/s   %6.2f x nginx      >= 0.55 x   %s%s\n", level,
                      ratio, verdict(ratio >= 0.55), steal.c_str());
        emit(line);
        std::snprintf(line, sizeof line,
                      "  start      %3d  p99          %6.2f ms           <= 5 ms     %s%s\n", level,
                      p99, verdict(p99 <= 5), steal.c_str());
        emit(line);
        std::snprintf(line, sizeof line,
                      "  start      %3d  max          %6.1f ms           <= 50 ms    %s%s\n", level,
                      max_ms, verdict(max_ms <= 50), steal.c_str());
        emit(line);
        std::snprintf(line, sizeof line,
                      "  start      %3d  listen drops %6llu             0           %s%s\n", level,
                      static_cast<unsigned long long>(drops), verdict(drops == 0), steal.c_str());
        emit(line);
        if (const Figure* b = Find(kLongBacklogLabel, level)) {
          std::snprintf(
              line, sizeof line,
              "                  p99 at listen backlog 15: %.2f ms (max %.1f ms); at %d: %.2f ms "
              "(max %.1f ms)\n",
              p99, RangeOf(f->rounds, max_of).median, kLongBacklog,
              RangeOf(b->rounds, p99_of).median, RangeOf(b->rounds, max_of).median);
          emit(line);
        }
      }
      if (const Figure* f = Find("framework", level); f && n) {
        const double ratio = RatioOf(*f, *n, rps).median;
        std::snprintf(line, sizeof line,
                      "  framework  %3d  requests/s   %6.2f x nginx      >= 0.5 x    %s%s\n", level,
                      ratio, verdict(ratio >= 0.5),
                      CpuNote(Median(f->steal), Median(f->others)).c_str());
        emit(line);
      }
      if (const Figure* f = Find("login", level); f && parallel_at_cores_ > 0) {
        const double visits =
            RangeOf(f->rounds, [](const LoadResult& r) { return r.visits_per_s; }).median;
        // What the same number of verifications running side by side reaches, without HTTP.
        const double bound = parallel_at_cores_;
        std::snprintf(line, sizeof line,
                      "  login      %3d  visits/s     %6.1f (%.2f x %.1f verifications/s on %u "
                      "threads)  >= 0.9 x   %s%s\n",
                      level, visits, visits / bound, bound, hash_concurrency_,
                      verdict(visits >= 0.9 * bound),
                      CpuNote(Median(f->steal), Median(f->others)).c_str());
        emit(line);
      }
    }
    if (parallel_at_cores_ > 0) {
      std::snprintf(line, sizeof line, "                  (one verification: %.1f ms)\n",
                    verify_ms_);
      emit(line);
    }
    for (std::string& text : OverloadTargetLines()) section.lines.push_back(std::move(text));
    if (sessions_.steps > 0) {
      std::snprintf(line, sizeof line,
                    "  memory     per session  %6.2f KiB          <= 2 KiB    %s   (%llu sessions, "
                    "VmRSS %ld -> %ld KiB)\n",
                    sessions_.kib_per_step, verdict(sessions_.kib_per_step <= 2),
                    static_cast<unsigned long long>(sessions_.steps), sessions_.rss_before_kib,
                    sessions_.rss_after_kib);
      emit(line);
    }
    if (passes_.steps > 0) {
      std::snprintf(line, sizeof line,
                    "  memory     per pass     %6.2f KiB          <= 3 KiB    %s   (%llu passes, "
                    "VmRSS %ld -> %ld KiB)\n",
                    passes_.kib_per_step, verdict(passes_.kib_per_step <= 3),
                    static_cast<unsigned long long>(passes_.steps), passes_.rss_before_kib,
                    passes_.rss_after_kib);
      emit(line);
    }
    for (const MemorySlope* m : {&sessions_, &passes_}) {
      if (m->errors > 0) {
        emit("  memory run errors: " + std::to_string(m->errors) + " (" + m->first_error + ")");
      }
    }
    section.lines.insert(section.lines.end(), added_targets_.begin(), added_targets_.end());
    return section;
  }

  // Median over the rounds of the server's CPU time per `count(round)`, in microseconds.
  template <class Count>
  static double CpuMicrosecondsPer(const Figure& f, Count count) {
    std::vector<double> v;
    for (std::size_t i = 0; i < std::min(f.rounds.size(), f.server_cpu_s.size()); ++i) {
      const auto n = count(f.rounds[i]);
      if (n > 0) v.push_back(f.server_cpu_s[i] * 1e6 / static_cast<double>(n));
    }
    return v.empty() ? 0 : Median(v);
  }

  // The HTTPS figures: throughput against nginx over the same TLS both ways, the share of
  // resumed handshakes, the server's CPU per handshake, and memory per TLS connection held.
  // What the metrics and the access log cost: start with each on against start with both off,
  // round by round, at the target's connections.
  ReportSection ObservingSection() const {
    ReportSection section{"observing",
                          "metrics and access log (start at " + std::to_string(kTargetConcurrency) +
                              " connections, each on against both off in the same round; "
                              "/metrics scraped every " +
                              std::to_string(std::chrono::seconds(kScrapeEvery).count()) +
                              " s; the access log to a file):",
                          {},
                          {},
                          {}};
    const Figure* off = Find("start", kTargetConcurrency);
    if (off == nullptr) return section;
    const auto rps = [](const LoadResult& r) { return r.requests_per_s; };
    const auto p99 = [](const LoadResult& r) { return r.p99_ms; };
    const auto answered = [](const LoadResult& r) { return r.answered_all; };
    json::array rows;
    for (const Observe observe : kObserved) {
      const Figure* on = Find(ObserveLabel(observe), kTargetConcurrency);
      if (on == nullptr) continue;
      const Range ratio = RatioOf(*on, *off, rps);
      const double cost = 1 - ratio.median;
      const bool met = cost <= 0.05;
      const double cpu_on = CpuMicrosecondsPer(*on, answered);
      const double cpu_off = CpuMicrosecondsPer(*off, answered);
      std::vector<double> lines_per_answer;
      for (std::size_t i = 0; i < std::min(on->logged_lines.size(), on->rounds.size()); ++i) {
        if (on->rounds[i].answered_all > 0) {
          lines_per_answer.push_back(static_cast<double>(on->logged_lines[i]) /
                                     static_cast<double>(on->rounds[i].answered_all));
        }
      }
      std::vector<double> scrapes(on->scrapes.begin(), on->scrapes.end());
      char line[320];
      std::snprintf(line, sizeof line,
                    "  %-18s requests/s %5.3f x off [%5.3f-%5.3f], cost %+5.1f%% (<= 5%%)  %s; "
                    "p99 %5.2f x off; server CPU per answer %.0f us against %.0f us",
                    std::string(ObserveLabel(observe)).c_str(), ratio.median, ratio.min, ratio.max,
                    100 * cost, met ? "met" : "MISSED", RatioOf(*on, *off, p99).median, cpu_on,
                    cpu_off);
      section.lines.emplace_back(line);
      if (!scrapes.empty() || !lines_per_answer.empty()) {
        std::string detail = "  " + std::string(18, ' ');
        if (!scrapes.empty()) {
          detail += " scrapes answered per figure: " + FormatNumber(Median(scrapes), 0);
        }
        if (!lines_per_answer.empty()) {
          detail += " log lines per answered request: " + FormatNumber(Median(lines_per_answer), 3);
        }
        section.lines.push_back(detail);
      }
      rows.push_back(json::object{{"scenario", ObserveLabel(observe)},
                                  {"x_off_requests_per_s", ToJson(ratio)},
                                  {"cost", cost},
                                  {"met", met},
                                  {"x_off_p99", RatioOf(*on, *off, p99).median},
                                  {"cpu_us_per_answer_on", cpu_on},
                                  {"cpu_us_per_answer_off", cpu_off},
                                  {"scrapes", Median(scrapes)},
                                  {"log_lines_per_answer", Median(lines_per_answer)}});
    }
    section.json = {{"rows", std::move(rows)}};
    return section;
  }

  ReportSection HttpsSection() const {
    ReportSection section{"https",
                          "https (start at " + std::to_string(kTargetConcurrency) +
                              " connections; both servers with the bench's ECDSA P-256 "
                              "certificate, TLS 1.2 and 1.3, the same TLS 1.2 ciphers, a session "
                              "cache and tickets):",
                          {},
                          {},
                          {}};
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const auto rps = [](const LoadResult& r) { return r.requests_per_s; };
    const auto answered = [](const LoadResult& r) { return r.answered_all; };
    const auto handshakes = [](const LoadResult& r) { return r.tls_handshakes; };
    const auto resumed_share = [](const Figure& f) {
      std::uint64_t all = 0, resumed = 0;
      for (const LoadResult& r : f.rounds) {
        all += r.tls_handshakes;
        resumed += r.tls_resumed;
      }
      return all > 0 ? static_cast<double>(resumed) / static_cast<double>(all) : 0.0;
    };
    const Figure* plain = Find("start", kTargetConcurrency);
    const Figure* plain_nginx = Find("static", kTargetConcurrency);
    const double plain_us = plain ? CpuMicrosecondsPer(*plain, answered) : 0;
    const double plain_nginx_us = plain_nginx ? CpuMicrosecondsPer(*plain_nginx, answered) : 0;
    json::array rows;
    for (std::string_view suffix : {kHttpsFull, kHttpsResumed}) {
      const Figure* f = Find("start" + std::string(suffix), kTargetConcurrency);
      const Figure* n = Find("static" + std::string(suffix), kTargetConcurrency);
      if (f == nullptr || n == nullptr) continue;
      const Range ratio = RatioOf(*f, *n, rps);
      const double acesso_us = CpuMicrosecondsPer(*f, handshakes);
      const double nginx_us = CpuMicrosecondsPer(*n, handshakes);
      const std::string name = "start" + std::string(suffix);
      char line[320];
      std::snprintf(line, sizeof line, "  %-20s requests/s %6.2f x nginx%-15s >= 0.5 x   %s",
                    name.c_str(), ratio.median, std::string(suffix).c_str(),
                    verdict(ratio.median >= 0.5));
      section.lines.emplace_back(line);
      std::snprintf(line, sizeof line,
                    "  %-20s handshakes resumed: acesso %.1f%%, nginx %.1f%%; server CPU per "
                    "handshake (the whole connection): acesso %.0f us, nginx %.0f us",
                    "", 100 * resumed_share(*f), 100 * resumed_share(*n), acesso_us, nginx_us);
      section.lines.emplace_back(line);
      if (plain_us > 0 && plain_nginx_us > 0) {
        std::snprintf(line, sizeof line,
                      "  %-20s over plain HTTP's connection (acesso %.0f us, nginx %.0f us): "
                      "acesso +%.0f us, nginx +%.0f us",
                      "", plain_us, plain_nginx_us, acesso_us - plain_us,
                      nginx_us - plain_nginx_us);
        section.lines.emplace_back(line);
      }
      rows.push_back(json::object{{"scenario", name},
                                  {"x_nginx_requests_per_s", ToJson(ratio)},
                                  {"met", ratio.median >= 0.5},
                                  {"resumed_share_acesso", resumed_share(*f)},
                                  {"resumed_share_nginx", resumed_share(*n)},
                                  {"cpu_us_per_handshake_acesso", acesso_us},
                                  {"cpu_us_per_handshake_nginx", nginx_us}});
    }
    if (tls_held_.steps > 0) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "  memory per TLS connection held: %.2f KiB (%llu connections after the "
                    "handshake, idle; VmRSS %ld -> %ld KiB)",
                    tls_held_.kib_per_step, static_cast<unsigned long long>(tls_held_.steps),
                    tls_held_.rss_before_kib, tls_held_.rss_after_kib);
      section.lines.emplace_back(line);
    }
    if (tls_held_.errors > 0) {
      section.lines.push_back("  TLS connections not held: " + std::to_string(tls_held_.errors) +
                              " (" + tls_held_.first_error + ")");
    }
    section.json = {{"rows", std::move(rows)},
                    {"cpu_us_per_plain_connection_acesso", plain_us},
                    {"cpu_us_per_plain_connection_nginx", plain_nginx_us},
                    {"memory_per_tls_connection", bench::ToJson(tls_held_)}};
    return section;
  }

  void WriteResults() const {
    json::array measurements;
    json::array summary;
    for (const auto& [key, f] : figures_) {
      for (std::size_t i = 0; i < f.rounds.size(); ++i) {
        json::object m = bench::ToJson(f.rounds[i]);
        m["server"] = IsNginx(f.label) ? "nginx" : "acesso";
        m["server_cpu_s"] = f.server_cpu_s[i];
        m["round"] = i + 1;
        m["listen_overflows"] = f.listen[i].overflows;
        m["listen_drops"] = f.listen[i].drops;
        m["server_busy"] = f.server_busy[i];
        m["peak_rss_kib"] = f.peak_rss_kib[i];
        m["steal"] = f.steal[i];
        m["others"] = f.others[i];
        measurements.push_back(std::move(m));
      }
      json::object sm{
          {"server", IsNginx(f.label) ? "nginx" : "acesso"},
          {"scenario", f.label},
          {"concurrency", f.concurrency},
          {"requests_per_s",
           ToJson(RangeOf(f.rounds, [](const LoadResult& r) { return r.requests_per_s; }))},
          {"visits_per_s",
           ToJson(RangeOf(f.rounds, [](const LoadResult& r) { return r.visits_per_s; }))},
          {"p50_ms", ToJson(RangeOf(f.rounds, [](const LoadResult& r) { return r.p50_ms; }))},
          {"p99_ms", ToJson(RangeOf(f.rounds, [](const LoadResult& r) { return r.p99_ms; }))},
          {"max_ms", ToJson(RangeOf(f.rounds, [](const LoadResult& r) { return r.max_ms; }))}};
      if (const Figure* n = Find(NginxLabel(f.label), f.concurrency); n && n != &f) {
        sm["x_nginx_requests_per_s"] =
            ToJson(RatioOf(f, *n, [](const LoadResult& r) { return r.requests_per_s; }));
        sm["x_nginx_p50_ms"] = ToJson(RatioOf(f, *n, [](const LoadResult& r) { return r.p50_ms; }));
        sm["x_nginx_p99_ms"] = ToJson(RatioOf(f, *n, [](const LoadResult& r) { return r.p99_ms; }));
      }
      summary.push_back(std::move(sm));
    }
    json::array levels;
    for (int l : s_.levels) levels.push_back(l);
    json::array table;
    for (const SummaryRow& row : SummaryRows()) table.push_back(bench::ToJson(row));
    json::object sections;
    for (ReportSection& section : Sections()) sections[section.key] = std::move(section.json);
    const json::object all{
        {"date", Now("%Y-%m-%dT%H:%M:%S%z")},
        {"cores", std::thread::hardware_concurrency()},
        {"server_cpus", CpuList(s_.server_cpus)},
        {"driver_cpus", CpuList(AffinityCpus())},
        {"rounds", s_.rounds},
        {"warmup_s", static_cast<double>(s_.warmup.count()) / 1000},
        {"seconds", static_cast<double>(s_.duration.count()) / 1000},
        {"concurrency", std::move(levels)},
        {"verify_ms", verify_ms_},
        {"hash_concurrency", hash_concurrency_},
        {"parallel_verifications_per_s_at_cores", parallel_at_cores_},
        {"server_hash_gate", hash_concurrency_},
        {"login_bound_visits_per_s", verify_ms_ > 0 ? hash_concurrency_ / (verify_ms_ / 1000) : 0},
        {"memory_per_session", bench::ToJson(sessions_)},
        {"memory_per_pass", bench::ToJson(passes_)},
        {"attack_s", Seconds(s_.attack)},
        {"steal_server_cpus", RunSteal().server},
        {"steal_machine", RunSteal().machine},
        {"load_average_start", run_started_.load_average},
        {"load_average_end", run_ended_.load_average},
        {"open_file_limit", s_.open_file_note},
        {"table", std::move(table)},
        {"sections", std::move(sections)},
        {"summary", std::move(summary)},
        {"measurements", std::move(measurements)},
        {"interrupted", g_interrupted.load()},
    };
    const fs::path file = s_.out / ("bench-" + Now("%Y%m%d-%H%M%S") + ".json");
    WriteJson(file, all);
    WriteJson(s_.out / "bench-latest.json", all);
    std::cout << "\nJSON: " << file.string() << "\n";
    const fs::path svg = s_.out / "bench-latest.svg";
    std::ofstream(svg) << Plot();
    std::cout << "plot: " << svg.string() << "\n";
  }

  Settings s_;
  TempDir root_;
  std::map<std::pair<std::string, int>, Figure> figures_;
  double verify_ms_ = 0;
  unsigned hash_concurrency_ = 1;
  double parallel_at_cores_ = 0;
  MemorySlope sessions_, passes_;
  std::optional<TlsFiles> tls_;  // the certificate of the HTTPS figures; none: no such figures
  MemorySlope tls_held_;
  std::vector<OverloadFigure> overload_;
  // A scenario kept in a file of its own (a cluster run, say) appends its rows for the one
  // table, its target lines and its section here; the table, the text and the JSON take them
  // as they are.
  std::vector<SummaryRow> added_rows_;
  std::vector<std::string> added_targets_;
  std::vector<ReportSection> added_sections_;
  // /proc/stat at the run's start and end: the server's CPUs, and the machine's.
  struct RunTimes {
    std::optional<CpuTimes> server, machine;
    std::string load_average;
  };
  RunTimes run_started_, run_ended_;
};

// The servers get the first four CPUs of this process, the driver the rest, when there are
// enough of them; otherwise all share.
int PrintCpuSplit() {
  const std::vector<int> cpus = AffinityCpus();
  if (static_cast<int>(cpus.size()) < kMinCoresToPin) {
    // An empty line is a valid answer here: given to --server-cpus, the empty value means that
    // server and driver share the CPUs.
    std::cout << "\n";
    return 0;
  }
  // Counts positions in the list, not CPU numbers: with CPUs 2 to 11 allowed, the server gets 2 to
  // 5 and the driver 6 to 11.
  const auto split = cpus.begin() + kPinnedServerCpus;
  std::cout << CpuList({cpus.begin(), split}) << " " << CpuList({split, cpus.end()}) << "\n";
  return 0;
}

int Main(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && args[0] == "--cpu-split") return PrintCpuSplit();
  Settings s;
  s.out = ExecutableDirectory();
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string_view flag = args[i], value = args[i + 1];
    bool ok = true;
    int n = 0;
    if (flag == "--acesso") {
      s.acesso = value;
    } else if (flag == "--server-cpus") {
      if (!value.empty()) {
        const auto cpus = ParseCpuList(value);
        ok = cpus.has_value();
        if (ok) s.server_cpus = *cpus;
      }
    } else if (flag == "--rounds") {
      ok = ParseNumber(value, s.rounds) && s.rounds >= 1 && s.rounds <= 50;
    } else if (flag == "--seconds") {
      ok = ParseNumber(value, n) && n >= 1 && n <= 120;
      s.duration = std::chrono::seconds(n);
    } else if (flag == "--warmup-ms") {
      ok = ParseNumber(value, n) && n >= 0 && n <= 10'000;
      s.warmup = std::chrono::milliseconds(n);
    } else if (flag == "--concurrency") {
      const auto levels = ParseCpuList(value);
      ok = levels.has_value();
      if (ok) s.levels = *levels;
    } else if (flag == "--sessions") {
      ok = ParseNumber(value, s.sessions) && s.sessions >= 10 && s.sessions <= 1'000'000;
    } else if (flag == "--passes") {
      ok = ParseNumber(value, s.passes) && s.passes >= 10 && s.passes <= 100'000;
    } else if (flag == "--attack-seconds") {
      ok = ParseNumber(value, n) && n >= 0 && n <= 600;
      s.attack = std::chrono::seconds(n);
    } else if (flag == "--attacks") {
      s.attacks.clear();
      for (std::string_view rest = value; ok && !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto attack = ParseAttack(name);
        ok = attack.has_value() && *attack != Attack::kNone;
        if (ok) s.attacks.push_back(*attack);
      }
    } else if (flag == "--held-connections") {
      ok = ParseNumber(value, s.held_connections) && s.held_connections >= 0 &&
           s.held_connections <= 1'000'000;
    } else if (flag == "--slow-body-addresses") {
      ok = ParseNumber(value, s.slow_body_addresses) && s.slow_body_addresses >= 0 &&
           s.slow_body_addresses <= 10'000;
    } else if (flag == "--cluster") {
      s.cluster = value;
    } else if (flag == "--out") {
      s.out = value;
    } else if (flag == "--https") {
      using Rows = Settings::HttpsRows;
      ok = value == "with" || value == "only" || value == "off";
      s.https = value == "only" ? Rows::kOnly : value == "off" ? Rows::kOff : Rows::kWith;
    } else if (flag == "--tls-held") {
      ok = ParseNumber(value, s.tls_held) && s.tls_held >= 10 && s.tls_held <= 100'000;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "acesso_bench: bad " << flag << " " << value << "\n" << kUsage;
      return 2;
    }
  }
  if (s.acesso.empty() || !fs::exists(s.acesso)) {
    std::cerr << "acesso_bench: no acesso executable at \"" << s.acesso.string() << "\"\n"
              << kUsage;
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The held connections are as many descriptors here as in the server, which inherits the
  // limit; the hard limit is raised when this process may.
  const bool holds =
      s.attack > 0ms && s.held_connections > 0 &&
      std::find(s.attacks.begin(), s.attacks.end(), Attack::kHeld) != s.attacks.end();
  const OpenFileLimit limit =
      RaiseOpenFileLimit(holds ? s.held_connections + kDescriptorMargin : 0);
  if (holds) {
    s.open_file_note =
        "open-file limit " +
        (limit.soft < 0 ? std::string("unbounded") : FormatNumber(static_cast<double>(limit.soft)));
    if (limit.hard_before >= 0 && limit.soft > limit.hard_before) {
      s.open_file_note +=
          " (hard limit raised from " + FormatNumber(static_cast<double>(limit.hard_before)) + ")";
    }
    if (limit.soft >= 0 && limit.soft < s.held_connections + kDescriptorMargin) {
      const int fit = static_cast<int>(std::max(0L, limit.soft - kDescriptorMargin));
      s.open_file_note += "; " + limit.refused + ": held connections lowered from " +
                          FormatNumber(s.held_connections) + " to " + FormatNumber(fit);
      s.held_connections = fit;
    }
  } else {
    RaiseOpenFileLimit();
  }
  return Bench(std::move(s)).Run();
}

}  // namespace
}  // namespace acesso::bench

// An exception that gets this far ends with status 1, as does a run in which acesso could not be
// measured. Bad usage gives 2 and an interrupted run 130.
int main(int argc, char** argv) {
  try {
    return acesso::bench::Main(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "acesso_bench: " << e.what() << "\n";
    return 1;
  }
}
