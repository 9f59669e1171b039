// Three real instances behind the real HAProxy with one real PostgreSQL: a visitor sees one
// server whatever instance serves it, whichever instance dies, drains or loses its database,
// and a client guessing passwords gets no more checks from three instances than from one.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"
#include "tests/cluster/cluster_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/page_flow.h"

namespace acesso::test {
namespace {

using namespace std::chrono_literals;

// A visitor whose session the instance `name` holds: new visits until one lands there.
std::optional<Visitor> VisitorOn(Cluster& cluster, std::string_view name,
                                 const FieldList& cookies = {}) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    Visitor visitor(cluster.Port(), cookies);
    if (visitor.Start() && visitor.Instance() == name) return visitor;
  }
  return std::nullopt;
}

std::string Statuses(const Visitor& visitor) {
  std::string text;
  for (const int status : visitor.Statuses()) text += std::to_string(status) + " ";
  return text + visitor.Last().error;
}

// What a finished visit came to, as the load threads record it.
struct VisitOutcome {
  std::string instance;
  bool ok = false;
  bool timed_out = false;   // ended on acesso's time-out page
  bool began_late = false;  // began after HAProxy had marked the killed instance down
  std::string statuses;
  std::vector<int> codes;
};

// Full visits as admin on `threads` threads until `stop`, each recorded.
class Load {
 public:
  Load(Cluster& cluster, int threads, const std::atomic<bool>& late)
      : port_(cluster.Port()), password_(cluster.AdminPassword()), late_(late) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          VisitOutcome outcome;
          outcome.began_late = late_.load();
          Visitor visitor(port_);
          outcome.ok = FullVisit(visitor, "admin", password_);
          outcome.instance = visitor.Instance();
          outcome.timed_out = visitor.TimedOut();
          outcome.statuses = Statuses(visitor);
          outcome.codes = visitor.Statuses();
          MutexLock lock(mu_);
          outcomes_.push_back(std::move(outcome));
        }
      });
    }
  }
  // Waits until `count` visits have ended, at most `limit`.
  bool WaitForVisits(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Outcomes().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<VisitOutcome> Stop() {
    for (std::jthread& t : threads_) t.request_stop();
    threads_.clear();  // joins
    return Outcomes();
  }
  std::vector<VisitOutcome> Outcomes() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return outcomes_;
  }

 private:
  std::uint16_t port_;
  std::string password_;
  const std::atomic<bool>& late_;
  Mutex mu_;
  std::vector<VisitOutcome> outcomes_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_;
};

TEST(Cluster, EveryVisitSucceedsAndEachSessionStaysOnTheInstanceItsIdNames) {
  Cluster cluster;
  ASSERT_FALSE(cluster.AdminPassword().empty()) << "no instance logged the admin password";
  constexpr int kVisits = 300;
  constexpr int kThreads = 6;
  std::atomic<int> next{0};
  std::vector<VisitOutcome> outcomes(kVisits);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < kVisits; i = next++) {
          Visitor visitor(cluster.Port());
          VisitOutcome& o = outcomes[static_cast<std::size_t>(i)];
          o.ok = FullVisit(visitor, "admin", cluster.AdminPassword());
          o.instance = visitor.Instance();
          o.statuses = Statuses(visitor);
        }
      });
    }
  }
  std::map<std::string, int> sessions;
  for (const VisitOutcome& o : outcomes) {
    EXPECT_TRUE(o.ok) << o.instance << ": " << o.statuses;
    ++sessions[o.instance];
  }
  for (const std::string& name : cluster.Names()) {
    EXPECT_GT(sessions[name], 0) << "leastconn gave instance " << name << " no visit";
  }
  EXPECT_EQ(sessions.size(), 3u);

  // Four requests a visit: the start balanced, the three posts to the instance the ID names,
  // none of them tried twice. HAProxy drops a log line rather than wait for its pipe (its
  // DroppedLogs counter), so a few may be missing; every line it logged must hold.
  const std::vector<ProxyLogLine> lines =
      cluster.Proxy().WaitForRequests(std::size_t{kVisits} * 4, 5s);
  ASSERT_LE(lines.size(), kVisits * 4u) << cluster.Proxy().Output();
  ASSERT_GE(lines.size(), kVisits * 4u * 95 / 100) << cluster.Proxy().Output();
  std::size_t posts = 0;
  for (const ProxyLogLine& line : lines) {
    SCOPED_TRACE(line.method + " " + line.path + " on " + line.server);
    EXPECT_EQ(line.status, 200);
    EXPECT_EQ(line.retries, "0");
    EXPECT_EQ(line.termination, "----");
    if (line.method == "POST") {
      ++posts;
      EXPECT_EQ(line.server, line.instance);
    } else {
      EXPECT_EQ(line.instance, "-");
    }
  }
  EXPECT_LE(posts, kVisits * 3u);
  EXPECT_LE(lines.size() - posts, static_cast<std::size_t>(kVisits));
}

TEST(Cluster, UserAddedOrGivenANewPasswordOnceLogsInOnEveryInstanceWithoutARestart) {
  Cluster cluster;
  const ProcessResult added = cluster.At("b").Run({"user", "add", "maria"}, "s3nha certa\n");
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  for (const std::string& name : cluster.Names()) {
    SCOPED_TRACE(name);
    std::optional<Visitor> visitor = VisitorOn(cluster, name);
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->Measure()) << Statuses(*visitor);
    EXPECT_FALSE(visitor->Entrar("maria", "senha errada")) << "a wrong password is refused";
    EXPECT_TRUE(visitor->Entrar("maria", "s3nha certa")) << Statuses(*visitor);
  }

  const ProcessResult changed = cluster.At("c").Run({"user", "passwd", "maria"}, "n0va senha\n");
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  for (const std::string& name : cluster.Names()) {
    SCOPED_TRACE(name);
    std::optional<Visitor> visitor = VisitorOn(cluster, name);
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->Measure()) << Statuses(*visitor);
    EXPECT_FALSE(visitor->Entrar("maria", "s3nha certa")) << "the old password is refused";
    EXPECT_TRUE(visitor->Entrar("maria", "n0va senha")) << Statuses(*visitor);
  }
}

// A client guessing one user's password with many guesses at once, its sessions on every
// instance: HAProxy tells each instance the same client address, and the instances keep the
// counts in the database, so together they check no more guesses than one instance would; the
// others are told to wait. The right password is then refused unchecked on every instance.
TEST(Cluster, GuessesSentAtOnceToEveryInstanceGetTheChecksOfOne) {
  constexpr std::string_view kRefused = "Usuário ou senha inválidos!";
  constexpr std::string_view kThrottled = "Muitas tentativas de login. Tente novamente em ";
  constexpr std::size_t kGuesses = 40;
  constexpr std::size_t kPairThreshold = 5;  // the program's LoginPairThreshold
  // A refusal is answered after up to LoginMaxDelayMs (30 s); this only guards against a hang.
  constexpr auto kAnswerLimit = 120s;
  Cluster cluster;
  const ProcessResult added = cluster.At("b").Run({"user", "add", "maria"}, "s3nha certa\n");
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  const std::vector<std::string> names = cluster.Names();

  // Every session on its login page before the first guess, spread over the instances; and
  // one more on each instance for the right password afterwards.
  std::vector<Visitor> guessers;
  for (std::size_t i = 0; i < kGuesses; ++i) {
    std::optional<Visitor> visitor = VisitorOn(cluster, names[i % names.size()]);
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->Measure()) << Statuses(*visitor);
    visitor->AnswerLimit(kAnswerLimit);
    guessers.push_back(std::move(*visitor));
  }
  std::vector<Visitor> owners;
  for (const std::string& name : names) {
    std::optional<Visitor> visitor = VisitorOn(cluster, name);
    ASSERT_TRUE(visitor) << name;
    ASSERT_TRUE(visitor->Measure()) << Statuses(*visitor);
    visitor->AnswerLimit(kAnswerLimit);
    owners.push_back(std::move(*visitor));
  }

  {
    std::latch ready(static_cast<std::ptrdiff_t>(kGuesses));
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kGuesses; ++i) {
      threads.emplace_back([&ready, &visitor = guessers[i], i] {
        ready.arrive_and_wait();
        visitor.Entrar("maria", "errada-" + std::to_string(i));
      });
    }
  }
  const auto answered = [](const Visitor& visitor, std::string_view text) {
    return visitor.Last().status == 200 &&
           HiddenField(visitor.Last(), "IW_FormClass") == "TfrmLogin" &&
           visitor.Last().body.find(text) != std::string::npos;
  };
  std::size_t checked = 0;
  std::map<std::string, std::size_t> throttled;  // by instance
  for (const Visitor& visitor : guessers) {
    if (answered(visitor, kRefused)) {
      ++checked;
    } else if (answered(visitor, kThrottled)) {
      ++throttled[visitor.Instance()];
    } else {
      ADD_FAILURE() << "neither checked nor throttled on " << visitor.Instance() << ": "
                    << Statuses(visitor) << visitor.Last().body;
    }
  }
  EXPECT_LE(checked, kPairThreshold) << "the instances checked more guesses than one would";
  EXPECT_GE(checked, 1u) << "the first guess is checked";
  for (const std::string& name : names) {
    EXPECT_GT(throttled[name], 0u) << "instance " << name << " throttled none of its guesses";
  }

  // The guesses' failures count for the window (60 s) from their check, and these are
  // admitted or refused on arrival, before it has passed.
  {
    std::vector<std::jthread> threads;
    for (Visitor& owner : owners) {
      threads.emplace_back([&owner] { owner.Entrar("maria", "s3nha certa"); });
    }
  }
  for (const Visitor& owner : owners) {
    SCOPED_TRACE(owner.Instance());
    EXPECT_TRUE(answered(owner, kThrottled)) << Statuses(owner) << owner.Last().body;
  }
}

TEST(Cluster, RememberedLoginWrittenByOneInstanceOpensOnTheOthers) {
  Cluster cluster;
  std::optional<Visitor> first = VisitorOn(cluster, "a");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Measure());
  ASSERT_TRUE(first->Entrar("admin", cluster.AdminPassword(), /*lembrar=*/true));
  std::set<std::string> names;
  for (const auto& [name, value] : first->Cookies()) names.insert(name);
  ASSERT_TRUE(names.contains("usr") && names.contains("pwd")) << Statuses(*first);

  for (const std::string name : {"b", "c"}) {
    SCOPED_TRACE(name);
    std::optional<Visitor> visitor = VisitorOn(cluster, name, first->Cookies());
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->Measure());
    EXPECT_EQ(visitor->InputValue("edtUsuario"), "admin");
    EXPECT_EQ(visitor->InputValue("edtSenha").value_or("").size(), 16u) << "the placeholder";
    // "Entrar" with the placeholder as the page filled it: the cookie's password.
    EXPECT_TRUE(visitor->Entrar("admin", std::nullopt)) << Statuses(*visitor);
  }
}

// Through HAProxy's HTTPS front end the instances know the visitor came over HTTPS: every
// answer carries HSTS, the remembered login's cookies are Secure, and posts from the https://
// page are served while an http:// page's are refused. The HTTP front end stays plain HTTP,
// whatever X-Forwarded-Proto a client sends it.
TEST(Cluster, OverHttpsThroughHaproxyCookiesAreSecureAndEveryAnswerCarriesHsts) {
  Cluster cluster;
  TlsOptions tls;
  tls.trust = cluster.Proxy().Certificate();
  const std::string https_origin = "https://127.0.0.1:" + std::to_string(cluster.TlsPort());
  struct Case {
    std::string_view what;
    std::uint16_t port;
    VisitorOptions options;
    bool https;
  };
  const Case kCases[] = {
      {"HTTPS", cluster.TlsPort(), {tls, https_origin, {}}, true},
      {"HTTP, a client's X-Forwarded-Proto replaced",
       cluster.Port(),
       {std::nullopt,
        "http://127.0.0.1:" + std::to_string(cluster.Port()),
        {{"X-Forwarded-Proto", "https"}}},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string hsts = c.https ? "max-age=31536000" : "";
    Visitor visitor(c.port, {}, c.options);
    ASSERT_TRUE(visitor.Start()) << Statuses(visitor);
    EXPECT_EQ(visitor.Last().Header("Strict-Transport-Security"), hsts);
    ASSERT_TRUE(visitor.Measure()) << Statuses(visitor);
    ASSERT_TRUE(visitor.Entrar("admin", cluster.AdminPassword(), /*lembrar=*/true))
        << Statuses(visitor);
    EXPECT_EQ(visitor.Last().Header("Strict-Transport-Security"), hsts);
    ASSERT_EQ(visitor.SetCookies().size(), 2u);
    for (const std::string& line : visitor.SetCookies()) {
      EXPECT_EQ(line.find("; secure") != std::string::npos, c.https) << line;
    }
    EXPECT_TRUE(visitor.Voltar()) << Statuses(visitor);
    EXPECT_EQ(visitor.InputValue("edtUsuario"), "admin");
  }

  // A page of http:// posting into the HTTPS site is another origin's.
  Visitor planted(cluster.TlsPort(), {},
                  {tls, "http://127.0.0.1:" + std::to_string(cluster.TlsPort()), {}});
  ASSERT_TRUE(planted.Start()) << Statuses(planted);
  EXPECT_FALSE(planted.Measure());
  EXPECT_EQ(planted.Last().status, 403);
  EXPECT_NE(planted.Last().body.find("Cross-site request refused."), std::string::npos);
  EXPECT_EQ(planted.Last().Header("Strict-Transport-Security"), "max-age=31536000");
}

TEST(Cluster, KilledInstanceLosesOnlyItsOwnSessionsAndNoVisitorSeesAProxyError) {
  Cluster cluster;
  // Visitors in the middle of their visits on b when it dies.
  std::vector<Visitor> held;
  for (int i = 0; i < 4; ++i) {
    std::optional<Visitor> visitor = VisitorOn(cluster, "b");
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->Measure());
    held.push_back(std::move(*visitor));
  }
  std::atomic<bool> down{false};
  Load load(cluster, 6, down);
  ASSERT_TRUE(load.WaitForVisits(30, 120s));

  cluster.At("b").Proc().Signal(SIGKILL);
  ASSERT_EQ(cluster.At("b").Proc().Wait(), 128 + SIGKILL);
  for (Visitor& visitor : held) {
    EXPECT_FALSE(visitor.Entrar("admin", cluster.AdminPassword()));
    EXPECT_TRUE(visitor.TimedOut()) << Statuses(visitor);
  }
  ASSERT_TRUE(cluster.Proxy().WaitForServer("b", "DOWN")) << cluster.Proxy().Output();
  down = true;
  const std::size_t before = load.Outcomes().size();
  ASSERT_TRUE(load.WaitForVisits(before + 30, 120s));
  const std::vector<VisitOutcome> outcomes = load.Stop();

  std::size_t late = 0;
  for (const VisitOutcome& o : outcomes) {
    SCOPED_TRACE(o.instance + ": " + o.statuses);
    for (const int code : o.codes) EXPECT_TRUE(code == 200 || code == 500);
    if (o.instance == "b") {
      EXPECT_TRUE(o.ok || o.timed_out);
      EXPECT_FALSE(o.began_late) << "a new visit went to the dead instance";
    } else {
      EXPECT_TRUE(o.ok);
    }
    if (o.began_late) ++late;
  }
  EXPECT_GE(late, 30u);
  for (const ProxyLogLine& line : cluster.Proxy().Requests()) {
    EXPECT_NE(line.server, "<NOSRV>");
    EXPECT_TRUE(line.status == 200 || line.status == 500) << line.status << " " << line.server;
  }
  for (const std::string name : {"a", "c"}) {
    EXPECT_FALSE(cluster.At(name).Proc().Wait(0ms)) << name << " exited";
  }
}

TEST(Cluster, DrainedInstanceTakesNoNewVisitFinishesItsOwnAndExitsZero) {
  // Checks a second apart: new visits reach the draining instance before HAProxy sees it.
  Cluster cluster(1000);
  Instance& b = cluster.At("b");
  std::vector<Visitor> held;
  for (int i = 0; i < 3; ++i) {
    std::optional<Visitor> visitor = VisitorOn(cluster, "b");
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->Measure());
    held.push_back(std::move(*visitor));
  }
  const std::size_t logged_before = cluster.Proxy().WaitForRequests(0).size();

  b.Proc().Signal(SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (HttpExchange(b.Port(), HttpGet("/iwres/ready")).status != 503) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << b.Proc().Out();
    std::this_thread::sleep_for(20ms);
  }
  // Before HAProxy marks it down, a new visit it refuses goes again to another instance.
  bool retried = false;
  for (int i = 0; i < 20 && !retried; ++i) {
    Visitor visitor(cluster.Port());
    ASSERT_TRUE(visitor.Start()) << Statuses(visitor);
    EXPECT_NE(visitor.Instance(), "b");
    const std::vector<ProxyLogLine> lines =
        cluster.Proxy().WaitForRequests(logged_before + static_cast<std::size_t>(i) + 1, 2s);
    retried = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logged_before), lines.end(),
                          [](const ProxyLogLine& line) { return line.retries == "+1"; });
  }
  EXPECT_TRUE(retried) << "no new visit was tried on the draining instance first";

  ASSERT_TRUE(cluster.Proxy().WaitForServer("b", "DOWN")) << cluster.Proxy().Output();
  for (int i = 0; i < 12; ++i) {
    Visitor visitor(cluster.Port());
    EXPECT_TRUE(FullVisit(visitor, "admin", cluster.AdminPassword())) << Statuses(visitor);
    EXPECT_NE(visitor.Instance(), "b");
  }
  // Its own visitors go on to the end of their visits there.
  for (Visitor& visitor : held) {
    EXPECT_TRUE(visitor.Entrar("admin", cluster.AdminPassword())) << Statuses(visitor);
    EXPECT_TRUE(visitor.Voltar()) << Statuses(visitor);
    EXPECT_EQ(visitor.Instance(), "b");
  }
  EXPECT_FALSE(b.Proc().Wait(0ms)) << "it exited with sessions alive";

  // The sessions end (Reset Sessions here, instead of their ten idle minutes): it exits 0.
  b.Proc().Signal(SIGHUP);
  EXPECT_EQ(b.Proc().Wait(60s), 0) << b.Proc().Out() << b.Proc().Err();
}

TEST(Cluster, LoginsWhileTheDatabaseIsDownGetTheErrorAndLaterOnesSucceed) {
  Cluster cluster;
  std::map<std::string, Visitor> visitors;
  for (const std::string& name : cluster.Names()) {
    std::optional<Visitor> visitor = VisitorOn(cluster, name);
    ASSERT_TRUE(visitor) << name;
    ASSERT_TRUE(visitor->Measure()) << name;
    visitors.emplace(name, std::move(*visitor));
  }

  std::smatch port;
  ASSERT_TRUE(std::regex_search(cluster.Database().Url(), port, std::regex(R"(:(\d+)/)")));
  const std::string database_port = port[1];
  cluster.Database().Stop();
  for (auto& [name, visitor] : visitors) {
    SCOPED_TRACE(name);
    // The first login may fail on a pooled connection the server closed, the second fails to
    // connect: libpq's message then names the server's address and port.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_FALSE(visitor.Entrar("admin", cluster.AdminPassword()));
      // The login page again, saying only that the database failed: the session lives on.
      EXPECT_EQ(visitor.Last().status, 200) << Statuses(visitor);
      EXPECT_EQ(HiddenField(visitor.Last(), "IW_FormClass"), "TfrmLogin");
      const std::string& body = visitor.Last().body;
      EXPECT_NE(body.find("Erro no banco de dados. Tente novamente mais tarde."), std::string::npos)
          << body;
      EXPECT_EQ(body.find(database_port), std::string::npos) << body;
      EXPECT_EQ(body.find("erro no banco de dados:"), std::string::npos) << body;
    }
    // The instance's log has the database's own message, with where it failed; the console's
    // loop prints it a moment after the answer went.
    const std::regex logged("Login: erro no banco de dados: [^\n]*\\b" + database_port + "\\b");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string out = cluster.At(name).Proc().Out();
    while (!std::regex_search(out, logged) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      out = cluster.At(name).Proc().Out();
    }
    EXPECT_TRUE(std::regex_search(out, logged)) << out;
  }

  cluster.Database().Start();
  for (auto& [name, visitor] : visitors) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(visitor.Entrar("admin", cluster.AdminPassword())) << Statuses(visitor);
    EXPECT_FALSE(cluster.At(name).Proc().Wait(0ms)) << "it exited";
  }
}

}  // namespace
}  // namespace acesso::test
