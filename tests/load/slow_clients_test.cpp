// Slow clients against the real program: connections that trickle their head or their body,
// held while normal visitors log in.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/load_fixture.h"

namespace acesso::test {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};  // the program's total time for a request
constexpr std::chrono::seconds kCutSlack{2};
constexpr auto kTrickleInterval = 500ms;  // one byte each time: far inside any per-read wait

// Connections that send their request one byte at a time and never finish it, all driven
// from one thread with poll. Records when the server first answers each and what it sent.
class Tricklers {
 public:
  struct Held {
    int fd = -1;
    std::string rest;  // bytes still to trickle
    WallClock::time_point opened;
    std::optional<WallClock::time_point> answered;  // first byte from the server
    std::string reply;
    bool closed = false;
  };

  ~Tricklers() {
    for (Held& c : connections_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  // Opens a connection and sends `start` at once; false when it cannot connect.
  bool Open(std::uint16_t port, std::string_view start, std::string trickle) {
    Held c;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = c.fd >= 0 &&
                    ::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(c.fd, start.data(), start.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(start.size());
    c.opened = WallClock::now();
    c.rest = std::move(trickle);
    connections_.push_back(std::move(c));
    return ok;
  }

  // Trickles until the server has closed every connection or `limit` has passed.
  void Run(WallClock::duration limit) {
    const auto deadline = WallClock::now() + limit;
    auto next_byte = WallClock::now();
    std::vector<pollfd> entries;
    std::vector<Held*> open;
    while (WallClock::now() < deadline) {
      entries.clear();
      open.clear();
      for (Held& c : connections_) {
        if (c.closed) continue;
        entries.push_back({c.fd, POLLIN, 0});
        open.push_back(&c);
      }
      if (open.empty()) return;
      if (WallClock::now() >= next_byte) {
        for (Held* c : open) {
          if (c->rest.empty()) continue;
          if (::send(c->fd, c->rest.data(), 1, MSG_NOSIGNAL) == 1) c->rest.erase(0, 1);
        }
        next_byte += kTrickleInterval;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(next_byte, deadline) - WallClock::now());
      if (::poll(entries.data(), entries.size(), static_cast<int>(std::max(wait, 1ms).count())) <=
          0) {
        continue;
      }
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].revents == 0) continue;
        Held& c = *open[i];
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          if (!c.answered) c.answered = WallClock::now();
          c.reply.append(chunk, static_cast<std::size_t>(n));
        } else {
          if (!c.answered) c.answered = WallClock::now();
          c.closed = true;
        }
      }
    }
  }

  const std::vector<Held>& Connections() const { return connections_; }

 private:
  std::vector<Held> connections_;
};

// Threads of the program, waiting up to `limit` for the count to reach `at_most`.
long ThreadsWithin(pid_t pid, long at_most, std::chrono::milliseconds limit) {
  const auto deadline = WallClock::now() + limit;
  long threads = ProcStatus(pid, "Threads");
  while (threads > at_most && WallClock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    threads = ProcStatus(pid, "Threads");
  }
  return threads;
}

TEST(SlowClients, HeldTricklersLeaveVisitsFastAreCutInTimeAndGiveTheirThreadsBack) {
  constexpr int kHeads = 200, kBodies = 200;
  constexpr int kVisitors = 4, kVisitsEach = 50;
  ProgramProcess program(ACESSO_EXECUTABLE);
  const std::uint16_t port = program.WaitForPort();
  ASSERT_NE(port, 0) << program.Output() << program.Errors();
  // The start's threads and the expiry thread that the first session starts; each slow
  // connection then holds one thread more.
  const long fixed_threads = ProcStatus(program.Pid(), "Threads") + 1;
  std::string failure;
  ASSERT_TRUE(LoginVisit(port, kLoadUser, kLoadPassword, failure)) << failure;
  const long baseline = ProcStatus(program.Pid(), "Threads");

  // Opened ten at a time, each ten taken on by threads before the next: a burst beyond the
  // listen backlog of 15 would only measure the kernel's SYN retransmits.
  Tricklers tricklers;
  auto wait_until_held = [&](long opened) {
    const auto deadline = WallClock::now() + 10s;
    while (ProcStatus(program.Pid(), "Threads") < fixed_threads + opened &&
           WallClock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return ProcStatus(program.Pid(), "Threads") >= fixed_threads + opened;
  };
  for (int i = 0; i < kHeads + kBodies; ++i) {
    const bool ok =
        i < kHeads
            ? tricklers.Open(port,
                             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", std::string(400, 'a'))
            : tricklers.Open(port,
                             "POST /EXEC HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 10000\r\n\r\n",
                             "IW_SessionID_=" + std::string(400, 'b'));
    ASSERT_TRUE(ok) << i;
    if ((i + 1) % 10 == 0) {
      ASSERT_TRUE(wait_until_held(i + 1)) << i;
    }
  }
  std::cout << "slow clients held after "
            << Millis(WallClock::now() - tricklers.Connections()[0].opened) << " ms\n";

  std::jthread trickling([&] { tricklers.Run(kRequestTimeout + 15s); });
  std::vector<std::vector<WallClock::duration>> took(kVisitors);
  std::vector<std::string> failures(kVisitors);
  {
    std::vector<std::jthread> visitors;
    for (std::size_t v = 0; v < std::size_t{kVisitors}; ++v) {
      visitors.emplace_back([&, v] {
        for (int i = 0; i < kVisitsEach && failures[v].empty(); ++i) {
          if (auto d = LoginVisit(port, kLoadUser, kLoadPassword, failures[v])) {
            took[v].push_back(*d);
          }
        }
      });
    }
  }
  const auto visits_done = WallClock::now();
  trickling.join();

  std::vector<WallClock::duration> all;
  for (std::size_t v = 0; v < std::size_t{kVisitors}; ++v) {
    EXPECT_EQ(failures[v], "");
    all.insert(all.end(), took[v].begin(), took[v].end());
  }
  ASSERT_EQ(all.size(), std::size_t{kVisitors * kVisitsEach});
  const double p50 = Millis(Quantile(all, 0.50)), p99 = Millis(Quantile(all, 0.99));
  const double max = Millis(Quantile(all, 1.0));
  std::cout << "login visits beside " << kHeads + kBodies << " slow clients: p50 " << p50
            << " ms, p99 " << p99 << " ms, max " << max << " ms\n";
  EXPECT_LT(p99, 250.0);

  WallClock::time_point last_cut{};
  WallClock::duration longest{};
  int index = 0;
  for (const Tricklers::Held& c : tricklers.Connections()) {
    SCOPED_TRACE(index++ < kHeads ? "head" : "body");
    ASSERT_TRUE(c.answered);
    // The visitors ran while every slow client was still held.
    EXPECT_GT(*c.answered, visits_done);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(StatusOf(c.reply), 408) << c.reply.substr(0, 100);
    longest = std::max(longest, *c.answered - c.opened);
    last_cut = std::max(last_cut, *c.answered);
  }
  std::cout << "longest slow client held: " << Millis(longest) << " ms\n";
  EXPECT_LE(longest, kRequestTimeout + kCutSlack);

  const long threads = ThreadsWithin(program.Pid(), baseline, 60s);
  std::cout << "threads: baseline " << baseline << ", "
            << Millis(WallClock::now() - last_cut) / 1000 << " s after the last cut " << threads
            << "\n";
  EXPECT_LE(threads, baseline);
  EXPECT_LT(WallClock::now() - last_cut, 60s);

  std::string after;
  EXPECT_TRUE(LoginVisit(port, kLoadUser, kLoadPassword, after)) << after;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(20s), 0) << program.Errors();
}

}  // namespace
}  // namespace acesso::test
