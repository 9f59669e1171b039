// Slow clients against the program's controller and pages served in process: connections that
// trickle their head or their body, held while normal visitors log in, then cut at the total
// request time-out, shortened here so that the test waits seconds, not the program's 30 s.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "host/ServerController.h"
#include "pages/untLogin.h"
#include "platform/core/mutex.h"
#include "tests/load/load_fixture.h"

namespace acesso::test {
namespace {

constexpr int kHeads = 200, kBodies = 200;
constexpr int kOpenRound = 10;  // opened together, each round once the server has taken the last

// The program's controller, pages and listener settings, with `request_timeout`, on 127.0.0.1
// port 0; connection threads retire after 200 ms idle. Keeps the listener's log lines.
class SlowClientsHost {
 public:
  explicit SlowClientsHost(std::chrono::milliseconds request_timeout) {
    drain_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) log_.Drain(100ms);
    });
    credentials_ = OpenCredentials(dir_.path());
    credentials_->Users().Add(kLoadUser, kLoadPassword);
    registry_.SetMainForm<TfrmLogin>();
    registry_.SetControllerClass<TIWServerController>();
    registry_.SetCredentials(credentials_.get());
    controller_ = TIWServerControllerBase::Create(registry_, dir_.path() / "port.ini");
    sessions_ = std::make_unique<SessionManager>(registry_, *controller_, log_, clock_);
    const TIWServerSettings& s = controller_->Settings();
    HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    options.backlog = s.ListenBacklog;
    options.max_connections = static_cast<std::size_t>(s.MaxConnections);
    options.max_head_bytes = s.MaxHeaderBytes;
    options.max_body_bytes = s.MaxBodyBytes;
    options.request_timeout = request_timeout;
    options.idle_thread_timeout = 200ms;
    options.log = [this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
      logged_ = lines_.size();
    };
    http_ = std::make_unique<HttpServer>(std::move(options),
                                         [this](TWebRequest& request, TWebResponse& response) {
                                           sessions_->Handle(request, response);
                                         });
    http_->Start();
  }

  ~SlowClientsHost() {
    http_->Stop();
    sessions_->EndAll();
    http_.reset();
    sessions_.reset();
    controller_.reset();
    drain_.request_stop();
    log_.Wake();
  }

  SlowClientsHost(const SlowClientsHost&) = delete;
  SlowClientsHost& operator=(const SlowClientsHost&) = delete;

  HttpServer& http() { return *http_; }
  std::uint16_t Port() const { return http_->Port(); }
  std::size_t Logged() const { return logged_.load(); }
  std::vector<std::string> Lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  testing::TempDir dir_;
  ManualClock clock_;
  LogQueue log_;
  std::jthread drain_;
  std::unique_ptr<StoredCredentials> credentials_;
  ProgramRegistry registry_;  // the program's page and controller, credentials_
  std::unique_ptr<TIWServerControllerBase> controller_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<HttpServer> http_;
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::atomic<std::size_t> logged_ = 0;
};

// Connections that send their request one byte at a time and never finish it, opened and
// driven from one thread with poll. Records when the server first answers each, what it sent
// and whether the client was still sending then.
class Tricklers {
 public:
  struct Spec {
    std::string start;    // sent at once
    std::string trickle;  // then one byte each interval
  };
  struct Held {
    int fd = -1;
    std::string rest;              // bytes still to trickle
    WallClock::time_point opened;  // before connecting: no deadline of the server starts earlier
    std::optional<WallClock::time_point> answered;  // first byte from the server, or its close
    bool sending_at_answer = false;                 // bytes were still to trickle then
    std::string reply;
    bool closed = false;
  };

  Tricklers(std::uint16_t port, std::vector<Spec> specs, WallClock::duration interval)
      : port_(port), specs_(std::move(specs)), interval_(interval) {}
  ~Tricklers() {
    for (Held& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

  // Opens the connections in rounds of kOpenRound, each round once `taken(opened so far)` is
  // true (a burst beyond the listen backlog would only measure the kernel's SYN retransmits),
  // and trickles, until the server has closed every connection or `limit` has passed.
  void Run(const std::function<bool(std::size_t)>& taken, WallClock::duration limit) {
    const auto deadline = WallClock::now() + limit;
    auto next_byte = WallClock::now();
    std::vector<pollfd> entries;
    std::vector<Held*> open;
    connections_.reserve(specs_.size());
    while (WallClock::now() < deadline) {
      if (connections_.size() < specs_.size() && taken(connections_.size())) {
        for (int i = 0; i < kOpenRound && connections_.size() < specs_.size(); ++i) {
          Open(specs_[connections_.size()]);
        }
        if (connections_.size() == specs_.size()) all_open_ = true;
      }
      entries.clear();
      open.clear();
      for (Held& c : connections_) {
        if (c.closed) continue;
        entries.push_back({c.fd, POLLIN, 0});
        open.push_back(&c);
      }
      if (open.empty() && all_open_) return;
      if (WallClock::now() >= next_byte) {
        for (Held* c : open) {
          if (c->rest.empty()) continue;
          if (::send(c->fd, c->rest.data(), 1, MSG_NOSIGNAL) == 1) c->rest.erase(0, 1);
        }
        next_byte += interval_;
      }
      const auto wait = all_open_ ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::min(next_byte, deadline) - WallClock::now())
                                  : 1ms;
      if (::poll(entries.data(), entries.size(), static_cast<int>(std::max(wait, 1ms).count())) <=
          0) {
        continue;
      }
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].revents == 0) continue;
        Held& c = *open[i];
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (!c.answered) {
          c.answered = WallClock::now();
          c.sending_at_answer = !c.rest.empty();
          ++answered_;
        }
        if (n > 0) {
          c.reply.append(chunk, static_cast<std::size_t>(n));
        } else {
          c.closed = true;
        }
      }
    }
  }

  // Safe to read while Run() goes on.
  bool AllOpen() const { return all_open_.load(); }
  int Answered() const { return answered_.load(); }
  // Only once Run() has returned.
  const std::vector<Held>& Connections() const { return connections_; }
  int FailedToOpen() const { return failed_to_open_; }

 private:
  void Open(const Spec& spec) {
    Held c;
    c.opened = WallClock::now();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = c.fd >= 0 &&
                    ::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(c.fd, spec.start.data(), spec.start.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(spec.start.size());
    if (!ok) ++failed_to_open_;
    c.closed = !ok;
    c.rest = spec.trickle;
    connections_.push_back(std::move(c));
  }

  const std::uint16_t port_;
  const std::vector<Spec> specs_;
  const WallClock::duration interval_;
  std::vector<Held> connections_;
  int failed_to_open_ = 0;
  std::atomic<bool> all_open_ = false;
  std::atomic<int> answered_ = 0;
};

// kHeads connections that trickle a header field, then kBodies that trickle a form body.
std::vector<Tricklers::Spec> SlowRequests() {
  std::vector<Tricklers::Spec> specs;
  for (int i = 0; i < kHeads; ++i) {
    specs.push_back({"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", std::string(400, 'a')});
  }
  for (int i = 0; i < kBodies; ++i) {
    specs.push_back(
        {"POST /EXEC HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: 10000\r\n\r\n",
         "IW_SessionID_=" + std::string(400, 'b')});
  }
  return specs;
}

// Waits, bounded, for a condition that other threads make true.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = WallClock::now() + limit;
  while (!predicate()) {
    if (WallClock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SlowClients, HeldTricklersLeaveEveryVisitServed) {
  constexpr int kVisitors = 4, kVisitsEach = 50;
  // Far beyond the test: only the stop ends the slow connections, so every visit below runs
  // beside all of them.
  SlowClientsHost host(std::chrono::minutes(10));
  std::string failure;
  ASSERT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;

  Tricklers tricklers(host.Port(), SlowRequests(), 500ms);
  const auto opening = WallClock::now();
  std::jthread trickling([&] {
    tricklers.Run([&](std::size_t opened) { return host.http().ActiveConnections() >= opened; },
                  120s);
  });
  ASSERT_TRUE(Eventually([&] { return tricklers.AllOpen(); }, 60s));
  ASSERT_TRUE(Eventually(
      [&] { return host.http().ActiveConnections() >= std::size_t{kHeads + kBodies}; }, 10s));
  std::cout << "slow clients held after " << Millis(WallClock::now() - opening) << " ms\n";

  std::vector<std::vector<WallClock::duration>> took(kVisitors);
  std::vector<std::string> failures(kVisitors);
  {
    std::vector<std::jthread> visitors;
    for (std::size_t v = 0; v < std::size_t{kVisitors}; ++v) {
      visitors.emplace_back([&, v] {
        for (int i = 0; i < kVisitsEach && failures[v].empty(); ++i) {
          if (auto d = LoginVisit(host.Port(), kLoadUser, kLoadPassword, failures[v])) {
            took[v].push_back(*d);
          }
        }
      });
    }
  }
  // Every slow client was still held when the last visit ended.
  EXPECT_EQ(tricklers.Answered(), 0);
  EXPECT_GE(host.http().ActiveConnections(), std::size_t{kHeads + kBodies});

  std::vector<WallClock::duration> all;
  for (std::size_t v = 0; v < std::size_t{kVisitors}; ++v) {
    EXPECT_EQ(failures[v], "");
    all.insert(all.end(), took[v].begin(), took[v].end());
  }
  EXPECT_EQ(all.size(), std::size_t{kVisitors * kVisitsEach});
  std::cout << "login visits beside " << kHeads + kBodies << " slow clients: p50 "
            << Millis(Quantile(all, 0.50)) << " ms, p99 " << Millis(Quantile(all, 0.99))
            << " ms, max " << Millis(Quantile(all, 1.0)) << " ms\n";

  host.http().Stop();
  trickling.join();
  EXPECT_EQ(tricklers.FailedToOpen(), 0);
  for (const Tricklers::Held& c : tricklers.Connections()) {
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(c.reply, "");  // the stop answers nothing
  }
  EXPECT_EQ(host.http().Threads(), 0u);
}

TEST(SlowClients, TricklersAreCutAtTheTotalTimeAndGiveTheirThreadsBack) {
  constexpr std::chrono::milliseconds kRequestTimeout{2000};
  constexpr auto kTrickleInterval = 100ms;  // one byte each time: far inside any per-read wait
  SlowClientsHost host(kRequestTimeout);
  std::string failure;
  ASSERT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;
  // The expiry thread of the first session is running; connection threads retire when idle.
  ASSERT_TRUE(Eventually([&] { return host.http().Threads() == 0; }, 10s));
  const long baseline = ProcStatus(::getpid(), "Threads");

  Tricklers tricklers(host.Port(), SlowRequests(), kTrickleInterval);
  // A connection is taken once it is served or has been cut (and logged).
  tricklers.Run(
      [&](std::size_t opened) { return host.http().ActiveConnections() + host.Logged() >= opened; },
      kRequestTimeout + 60s);

  EXPECT_EQ(tricklers.FailedToOpen(), 0);
  int index = 0;
  WallClock::duration shortest = WallClock::duration::max();
  for (const Tricklers::Held& c : tricklers.Connections()) {
    SCOPED_TRACE((index < kHeads ? "head " : "body ") + std::to_string(index));
    ++index;
    ASSERT_TRUE(c.answered);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(StatusOf(c.reply), 408) << c.reply.substr(0, 100);
    // Not before the server's deadline, whose clock started after `opened`.
    EXPECT_GE(*c.answered - c.opened, kRequestTimeout);
    // A time-out per read would never cut a client that sends a byte every 100 ms.
    EXPECT_TRUE(c.sending_at_answer);
    shortest = std::min(shortest, *c.answered - c.opened);
  }
  std::cout << "shortest slow client held: " << Millis(shortest) << " ms\n";

  // One line for each: what it was reading when its time was up.
  ASSERT_TRUE(Eventually([&] { return host.Logged() >= std::size_t{kHeads + kBodies}; }, 10s));
  int heads = 0, bodies = 0;
  for (const std::string& line : host.Lines()) {
    if (line.find("reading the head: not complete within 2000 ms; answered 408") !=
        std::string::npos) {
      ++heads;
    } else if (line.find("reading the body: not complete within 2000 ms; answered 408") !=
               std::string::npos) {
      ++bodies;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(heads, kHeads);
  EXPECT_EQ(bodies, kBodies);

  // The threads come back: none serves, and those parked retire.
  EXPECT_TRUE(Eventually([&] { return host.http().ActiveConnections() == 0; }, 10s));
  EXPECT_TRUE(Eventually([&] { return host.http().Threads() == 0; }, 10s)) << host.http().Threads();
  EXPECT_TRUE(Eventually([&] { return ProcStatus(::getpid(), "Threads") <= baseline; }, 10s))
      << ProcStatus(::getpid(), "Threads") << " threads, " << baseline << " before";

  std::string after;
  EXPECT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, after)) << after;
}

}  // namespace
}  // namespace acesso::test
