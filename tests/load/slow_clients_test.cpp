// Slow clients against the program's controller and pages served in process: connections that
// trickle their head or their body, held while normal visitors log in, then cut at the total
// request time-out, shortened here so that the test waits seconds, not the program's 30 s.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// Every wait below ends by this hang guard, far beyond what a busy 2-core machine takes: past
// it the test fails as hung. It bounds no latency; what the tests prove is order and counts.
constexpr std::chrono::seconds kHung{180};

// The minimum data rate a host applies: the listener's own, or none (0 bytes/s).
struct RateRule {
  std::size_t bytes_per_second = HttpServerOptions{}.min_data_rate;
  std::chrono::milliseconds grace = HttpServerOptions{}.min_rate_grace;
};

// The program's controller, pages and listener settings, with `request_timeout` and `rate`, on
// 127.0.0.1 port 0. The program's budget of
// connections per address applies only `with_address_budget`: every client here is 127.0.0.1
// unless it binds another address. Keeps the listener's log lines.
class SlowClientsHost {
 public:
  explicit SlowClientsHost(std::chrono::milliseconds request_timeout, RateRule rate = {},
                           bool with_address_budget = false)
      : host_([&](HttpServerOptions& options, const TIWServerSettings& s) {
          options.backlog = s.ListenBacklog;
          options.max_connections = static_cast<std::size_t>(s.MaxConnections);
          if (with_address_budget) {
            options.max_connections_per_address =
                static_cast<std::size_t>(s.MaxConnectionsPerAddress);
          }
          options.max_head_bytes = s.MaxHeaderBytes;
          options.max_body_bytes = s.MaxBodyBytes;
          options.request_timeout = request_timeout;
          options.min_data_rate = rate.bytes_per_second;
          options.min_rate_grace = rate.grace;
          options.log = [this](std::string_view line) {
            MutexLock lock(mu_);
            lines_.emplace_back(line);
            logged_ = lines_.size();
          };
        }) {}

  HttpServer& http() { return host_.http(); }
  std::uint16_t Port() const { return host_.Port(); }
  std::size_t Logged() const { return logged_.load(); }
  std::vector<std::string> Lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  // The log comes before the host, which writes to it until it has stopped.
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::atomic<std::size_t> logged_ = 0;
  InProcessHost host_;
};

// Connections that send their request one byte at a time and never finish it, opened and
// driven from one thread: each pass offers every open connection its next byte when one is due
// and reads what the server sent. Records when the client read the server's first answer on
// each, what it sent and whether the client was still sending then.
class Tricklers {
 public:
  struct Shape {
    std::string start;    // sent at once
    std::string trickle;  // then one byte each interval
  };
  struct Held {
    std::optional<HttpConnection> connection;
    std::string rest;              // bytes still to trickle
    std::size_t steps_sent = 0;    // intervals since `opened` whose piece has gone
    WallClock::time_point opened;  // before connecting: no deadline of the server starts earlier
    std::optional<WallClock::time_point> answered;  // first byte from the server, or its close
    bool sending_at_answer = false;                 // bytes were still to trickle then
    std::string reply;
    bool closed = false;
  };

  // Each connection comes from `source` (IPv4 text) when given, and sends `piece` bytes each
  // interval.
  Tricklers(std::uint16_t port, std::vector<Shape> shapes, WallClock::duration interval,
            std::string source = {}, std::size_t piece = 1)
      : port_(port),
        shapes_(std::move(shapes)),
        interval_(interval),
        source_(std::move(source)),
        piece_(piece) {}

  // Opens the connections in rounds of kOpenRound, each round once `taken(opened so far)` is
  // true (a burst beyond the listen backlog would only measure the kernel's SYN retransmits),
  // and trickles, until the server has closed every connection or `limit` has passed.
  void Run(const std::function<bool(std::size_t)>& taken, WallClock::duration limit) {
    const auto deadline = WallClock::now() + limit;
    auto next_byte = WallClock::now();
    connections_.reserve(shapes_.size());
    while (WallClock::now() < deadline) {
      if (connections_.size() < shapes_.size() && taken(connections_.size())) {
        for (int i = 0; i < kOpenRound && connections_.size() < shapes_.size(); ++i) {
          Open(shapes_[connections_.size()]);
        }
        if (connections_.size() == shapes_.size() && !all_open_) {
          all_open_at_ = WallClock::now();
          all_open_ = true;
        }
      }
      const bool byte_due = WallClock::now() >= next_byte;
      if (byte_due) next_byte += interval_;
      bool any_open = false;
      Held* oldest = nullptr;  // the unanswered connection whose deadline on the server is next
      for (Held& c : connections_) {
        if (c.closed) continue;
        if (byte_due && !c.rest.empty()) {
          // The pieces owed since the connection opened, all at once: a pass that came late
          // (a busy machine) does not lower the client's rate.
          const auto steps =
              static_cast<std::size_t>((WallClock::now() - c.opened) / interval_) + 1;
          const std::size_t owed = std::min(c.rest.size(), (steps - c.steps_sent) * piece_);
          if (owed > 0 && c.connection->Send(c.rest.substr(0, owed))) {
            c.rest.erase(0, owed);
            c.steps_sent = steps;
          }
        }
        if (c.connection->Readable(0ms)) Read(c);
        any_open = any_open || !c.closed;
        if (!c.closed && !c.answered && oldest == nullptr) oldest = &c;
      }
      if (!any_open && all_open_) return;
      // Waits on the connection the server answers next, so that its answer is read when it
      // comes; the others are read on the pass it ends.
      const auto wait = all_open_ ? std::chrono::ceil<std::chrono::milliseconds>(
                                        std::min(next_byte, deadline) - WallClock::now())
                                  : 1ms;
      if (oldest == nullptr) {
        std::this_thread::sleep_for(std::max(wait, 1ms));
      } else if (oldest->connection->Readable(std::max(wait, 1ms))) {
        Read(*oldest);
      }
    }
  }

  // Safe to read while Run() goes on.
  bool AllOpen() const { return all_open_.load(); }
  WallClock::time_point AllOpenAt() const { return all_open_at_.load(); }
  int Answered() const { return answered_.load(); }
  // Only once Run() has returned.
  const std::vector<Held>& Connections() const { return connections_; }
  int FailedToOpen() const { return failed_to_open_; }

 private:
  void Open(const Shape& shape) {
    Held& c = connections_.emplace_back();
    c.opened = WallClock::now();
    c.connection.emplace(port_, kHttpLimit, source_);
    if (!c.connection->Connected() || !c.connection->Send(shape.start)) {
      ++failed_to_open_;
      c.closed = true;
    }
    c.rest = shape.trickle;
  }

  // Takes what the server has sent on `c`, without waiting for more.
  void Read(Held& c) {
    const Received received = c.connection->ReadToClose(1ms);
    if (!c.answered) {
      // When the client read the first byte (or the close); "now" when that was before.
      c.answered = received.first_byte.value_or(WallClock::now());
      c.sending_at_answer = !c.rest.empty();
      ++answered_;
    }
    c.reply += received.bytes;
    c.closed = received.closed;
  }

  const std::uint16_t port_;
  const std::vector<Shape> shapes_;
  const WallClock::duration interval_;
  const std::string source_;
  const std::size_t piece_;
  std::vector<Held> connections_;
  int failed_to_open_ = 0;
  std::atomic<WallClock::time_point> all_open_at_{};
  std::atomic<bool> all_open_ = false;
  std::atomic<int> answered_ = 0;
};

// `heads` connections that trickle `head_bytes` of a header field, then `bodies` that trickle
// `body_bytes` of a form body declared `content_length` long.
std::vector<Tricklers::Shape> SlowShapes(int heads, std::size_t head_bytes, int bodies,
                                         std::size_t content_length, std::size_t body_bytes) {
  std::vector<Tricklers::Shape> shapes;
  for (int i = 0; i < heads; ++i) {
    shapes.push_back(
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", std::string(head_bytes, 'a')});
  }
  for (int i = 0; i < bodies; ++i) {
    shapes.push_back(
        {"POST /EXEC HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(content_length) + "\r\n\r\n",
         "IW_SessionID_=" + std::string(body_bytes, 'b')});
  }
  return shapes;
}

// kHeads connections that trickle a header field, then kBodies that trickle a form body.
std::vector<Tricklers::Shape> SlowRequests() {
  return SlowShapes(kHeads, 400, kBodies, 10000, 400);
}

// Waits for a condition that other threads make true; false once the hang guard passes.
template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = kHung) {
  const auto deadline = WallClock::now() + limit;
  while (!predicate()) {
    if (WallClock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One line for each cut trickler: kHeads cut reading the head and kBodies reading the body, each
// with `cause`, and no other line.
void ExpectCutReadingHeadsAndBodies(const std::vector<std::string>& lines, std::string_view cause) {
  const std::string head = "reading the head: " + std::string(cause);
  const std::string body = "reading the body: " + std::string(cause);
  int heads = 0, bodies = 0;
  for (const std::string& line : lines) {
    if (line.find(head) != std::string::npos) {
      ++heads;
    } else if (line.find(body) != std::string::npos) {
      ++bodies;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(heads, kHeads);
  EXPECT_EQ(bodies, kBodies);
}

TEST(SlowClients, HeldTricklersLeaveEveryVisitServed) {
  constexpr int kVisitors = 4, kVisitsEach = 50;
  // Far beyond the test, and no minimum rate: only the stop ends the slow connections, so
  // every visit below runs beside all of them.
  SlowClientsHost host(std::chrono::minutes(10), RateRule{0, {}});
  std::string failure;
  ASSERT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;

  Tricklers tricklers(host.Port(), SlowRequests(), 500ms);
  const auto opening = WallClock::now();
  std::jthread trickling([&] {
    tricklers.Run([&](std::size_t opened) { return host.http().ActiveConnections() >= opened; },
                  kHung);
  });
  ASSERT_TRUE(Eventually([&] { return tricklers.AllOpen(); }));
  ASSERT_TRUE(
      Eventually([&] { return host.http().ActiveConnections() >= std::size_t{kHeads + kBodies}; }));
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
  EXPECT_EQ(all.size(), std::size_t{kVisitors} * kVisitsEach);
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
  EXPECT_EQ(host.http().HandlerThreadsBusy(), 0u);
}

// The most handler threads busy at any one look over `span`, looking every few milliseconds.
std::size_t MostBusyOver(HttpServer& http, WallClock::duration span) {
  std::size_t most = 0;
  for (const auto end = WallClock::now() + span; WallClock::now() < end;) {
    most = std::max(most, http.HandlerThreadsBusy());
    std::this_thread::sleep_for(2ms);
  }
  return most;
}

TEST(SlowClients, AThousandSlowClientsHoldNoHandlerThreadWhileVisitsAreServed) {
  constexpr int kSlowHeads = 500, kSlowBodies = 500, kVisits = 5;
  // Each sends 75 bytes every 100 ms, 750 B/s: above the minimum rate of 500 B/s, so none is
  // cut while the test holds them (a few seconds), as they would be below it.
  constexpr RateRule kRate{500, std::chrono::milliseconds(2000)};
  constexpr auto kInterval = 100ms;
  constexpr std::size_t kPiece = 75;
  // Both ends of every connection are this process's, besides its own files.
  constexpr rlim_t kDescriptors = 2 * (kSlowHeads + kSlowBodies) + 512;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kDescriptors) {
    ASSERT_GE(limit.rlim_max, kDescriptors) << "the hard open-file limit is too low for the test";
    limit.rlim_cur = kDescriptors;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  SlowClientsHost host(std::chrono::minutes(10), kRate);
  std::string failure;
  ASSERT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;
  const long threads_before = ProcStatus(::getpid(), "Threads");

  // Heads that stay under the head limit for the 9 s their bytes last, and bodies far longer.
  Tricklers tricklers(host.Port(), SlowShapes(kSlowHeads, 7000, kSlowBodies, 100000, 99000),
                      kInterval, {}, kPiece);
  std::jthread trickling([&] {
    tricklers.Run([&](std::size_t opened) { return host.http().ActiveConnections() >= opened; },
                  kHung);
  });
  ASSERT_TRUE(Eventually([&] { return tricklers.AllOpen(); }));
  const std::size_t kSlow = kSlowHeads + kSlowBodies;
  ASSERT_TRUE(Eventually([&] { return host.http().ActiveConnections() >= kSlow; }));
  // Past every slow client's grace, so that the minimum rate applies to all of them.
  std::this_thread::sleep_until(tricklers.AllOpenAt() + kRate.grace + 500ms);

  // All of them are being read, and none takes a handler thread, before the visits, while
  // they are served (each request a thread for its handler alone) and after them.
  EXPECT_EQ(MostBusyOver(host.http(), 300ms), 0u);
  for (int i = 0; i < kVisits; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;
  }
  EXPECT_EQ(MostBusyOver(host.http(), 300ms), 0u);
  EXPECT_EQ(tricklers.Answered(), 0) << "a slow client was cut";
  EXPECT_GE(host.http().ActiveConnections(), kSlow);
  EXPECT_LT(host.http().HandlerThreads(), kSlow);
  // Not a thread more than before them but the test's own trickling one.
  EXPECT_LE(ProcStatus(::getpid(), "Threads"), threads_before + 1);
  EXPECT_TRUE(host.Lines().empty());

  host.http().Stop();
  trickling.join();
  EXPECT_EQ(tricklers.FailedToOpen(), 0);
  for (const Tricklers::Held& c : tricklers.Connections()) {
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(c.reply, "");  // the stop answers nothing
  }
}

TEST(SlowClients, TricklersAreCutAtTheTotalTimeAndGiveTheirThreadsBack) {
  constexpr std::chrono::milliseconds kRequestTimeout{2000};
  constexpr auto kTrickleInterval = 100ms;  // one byte each time: far inside any per-read wait
  SlowClientsHost host(kRequestTimeout);
  std::string failure;
  ASSERT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;
  // The expiry thread of the first session is running; the listener's threads all started
  // with it.
  ASSERT_TRUE(Eventually([&] { return host.http().HandlerThreadsBusy() == 0; }));
  const long baseline = ProcStatus(::getpid(), "Threads");

  Tricklers tricklers(host.Port(), SlowRequests(), kTrickleInterval);
  // A connection is taken once it is served or has been cut (and logged).
  tricklers.Run(
      [&](std::size_t opened) { return host.http().ActiveConnections() + host.Logged() >= opened; },
      kHung);

  EXPECT_EQ(tricklers.FailedToOpen(), 0);
  int index = 0;
  WallClock::duration shortest = WallClock::duration::max();
  for (const Tricklers::Held& c : tricklers.Connections()) {
    SCOPED_TRACE((index < kHeads ? "head " : "body ") + std::to_string(index));
    ++index;
    ASSERT_TRUE(c.answered);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(ParseResponse(c.reply).status, 408) << c.reply.substr(0, 100);
    // Not before the server's deadline, whose clock started after `opened`.
    EXPECT_GE(*c.answered - c.opened, kRequestTimeout);
    // A time-out per read would never cut a client that sends a byte every 100 ms.
    EXPECT_TRUE(c.sending_at_answer);
    shortest = std::min(shortest, *c.answered - c.opened);
  }
  std::cout << "shortest slow client held: " << Millis(shortest) << " ms\n";

  // One line for each: what it was reading when its time was up.
  ASSERT_TRUE(Eventually([&] { return host.Logged() >= std::size_t{kHeads + kBodies}; }));
  ExpectCutReadingHeadsAndBodies(host.Lines(), "not complete within 2000 ms; answered 408");

  // Nothing is left: no connection, no busy handler thread, and no thread more than before.
  EXPECT_TRUE(Eventually([&] { return host.http().ActiveConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return host.http().HandlerThreadsBusy() == 0; }))
      << host.http().HandlerThreadsBusy();
  EXPECT_TRUE(Eventually([&] { return ProcStatus(::getpid(), "Threads") <= baseline; }))
      << ProcStatus(::getpid(), "Threads") << " threads, " << baseline << " before";

  std::string after;
  EXPECT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, after)) << after;
}

TEST(SlowClients, TricklersBelowTheRateAreCutAfterTheirGraceNotAtTheTotalTime) {
  constexpr RateRule kRate{500, std::chrono::milliseconds(1000)};
  // Beyond the hang guard of the run: a cut at the total time would not come in the test.
  constexpr std::chrono::milliseconds kRequestTimeout = kHung + std::chrono::seconds(60);
  constexpr auto kTrickleInterval = 100ms;  // 10 B/s, far below the rate
  SlowClientsHost host(kRequestTimeout, kRate);
  std::string failure;
  ASSERT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;

  Tricklers tricklers(host.Port(), SlowRequests(), kTrickleInterval);
  tricklers.Run(
      [&](std::size_t opened) { return host.http().ActiveConnections() + host.Logged() >= opened; },
      kHung);

  EXPECT_EQ(tricklers.FailedToOpen(), 0);
  int index = 0;
  for (const Tricklers::Held& c : tricklers.Connections()) {
    SCOPED_TRACE((index < kHeads ? "head " : "body ") + std::to_string(index));
    ++index;
    ASSERT_TRUE(c.answered);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(ParseResponse(c.reply).status, 408) << c.reply.substr(0, 100);
    // The grace runs from the first byte, which the client sent after `opened`.
    EXPECT_GE(*c.answered - c.opened, kRate.grace);
    EXPECT_TRUE(c.sending_at_answer);
  }

  // The server's own cause for each: the rate, not the total time.
  ASSERT_TRUE(Eventually([&] { return host.Logged() >= std::size_t{kHeads + kBodies}; }));
  ExpectCutReadingHeadsAndBodies(host.Lines(), "below 500 bytes/s after 1000 ms; answered 408");
  EXPECT_TRUE(Eventually([&] { return host.http().ActiveConnections() == 0; }));

  std::string after;
  EXPECT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, after)) << after;
}

TEST(SlowClients, TricklersFromOneAddressPastItsBudgetAreRefusedAtOnceAndOthersAreServed) {
  constexpr int kVisitors = 2, kVisitsEach = 20;
  SlowClientsHost host(std::chrono::minutes(10), RateRule{0, {}}, /*with_address_budget=*/true);
  const std::size_t budget = static_cast<std::size_t>(TIWServerSettings{}.MaxConnectionsPerAddress);
  ASSERT_LT(budget, std::size_t{kHeads + kBodies});

  Tricklers tricklers(host.Port(), SlowRequests(), 500ms, "127.0.0.2");
  std::jthread trickling([&] {
    // A connection is taken once it is served or has been answered.
    tricklers.Run(
        [&](std::size_t opened) {
          return host.http().ActiveConnections() + static_cast<std::size_t>(tricklers.Answered()) >=
                 opened;
        },
        kHung);
  });
  const auto refused = static_cast<int>(std::size_t{kHeads + kBodies} - budget);
  ASSERT_TRUE(Eventually([&] { return tricklers.AllOpen() && tricklers.Answered() == refused; }));
  EXPECT_EQ(host.http().ActiveConnections(), budget);

  // Visitors from 127.0.0.1 log in beside the full budget of 127.0.0.2.
  std::vector<std::string> failures(kVisitors);
  {
    std::vector<std::jthread> visitors;
    for (std::size_t v = 0; v < std::size_t{kVisitors}; ++v) {
      visitors.emplace_back([&, v] {
        for (int i = 0; i < kVisitsEach && failures[v].empty(); ++i) {
          LoginVisit(host.Port(), kLoadUser, kLoadPassword, failures[v]);
        }
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(tricklers.Answered(), refused);  // none of the held ones was cut meanwhile

  host.http().Stop();
  trickling.join();
  EXPECT_EQ(tricklers.FailedToOpen(), 0);
  int busy = 0, held = 0;
  for (const Tricklers::Held& c : tricklers.Connections()) {
    EXPECT_TRUE(c.closed);
    if (c.reply.empty()) {
      ++held;  // ended by the stop, which answers nothing
    } else {
      EXPECT_EQ(ParseResponse(c.reply).status, 503) << c.reply.substr(0, 100);
      ++busy;
    }
  }
  EXPECT_EQ(busy, refused);
  EXPECT_EQ(held, static_cast<int>(budget));
}

}  // namespace
}  // namespace acesso::test
