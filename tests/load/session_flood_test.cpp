// A flood of new sessions against the program's controller and pages over real sockets, with
// the test clock driving their expiry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/forms/app_form.h"
#include "tests/load/load_fixture.h"
#include "tests/support/headless_host.h"

namespace acesso::test {
namespace {

constexpr int kSessions = 10'000;
constexpr int kClients = 8;
constexpr double kBytesPerSession = 4096;  // the memory budget of one fresh session

TEST(SessionFlood, TenThousandStartsStayInBudgetAndAllEndAtExpiryGivingTheirMemoryBack) {
  InProcessHost host;
  std::string failure;
  ASSERT_TRUE(LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure)) << failure;
  const std::size_t sessions_before = host.sessions().Count();
  const int pages_before = TIWAppForm::LiveCount();
  const std::size_t heap_before = LiveHeapBytes();
  const long rss_before = ProcStatus(getpid(), "VmRSS");

  std::vector<std::string> first_ids(kClients);
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  const auto flood_began = WallClock::now();
  {
    std::vector<std::jthread> clients;
    for (std::size_t c = 0; c < std::size_t{kClients}; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kSessions / kClients; ++i) {
          const HttpResponse reply = HttpExchange(host.Port(), StartRequest());
          const std::string id = reply ? HiddenField(reply, "IW_SessionID_") : std::string();
          if (reply.status != 200 || id.empty()) {
            ++refused;
            continue;
          }
          if (i == 0) first_ids[static_cast<std::size_t>(c)] = id;
          ++started;
        }
      });
    }
  }
  const auto flood_took = WallClock::now() - flood_began;
  ASSERT_EQ(refused.load(), 0);
  ASSERT_EQ(started.load(), kSessions);
  EXPECT_EQ(host.sessions().Count(), sessions_before + kSessions);
  EXPECT_EQ(TIWAppForm::LiveCount(), pages_before + kSessions);  // one login page each

  const std::size_t heap_flooded = LiveHeapBytes();
  const double heap_slope =
      static_cast<double>(heap_flooded - heap_before) / static_cast<double>(kSessions);
  const double rss_slope = static_cast<double>(ProcStatus(getpid(), "VmRSS") - rss_before) *
                           1024.0 / static_cast<double>(kSessions);
  std::cout << kSessions << " sessions in " << Millis(flood_took) << " ms; heap " << heap_slope
            << " B/session, RSS " << rss_slope << " B/session\n";
  EXPECT_LE(heap_slope, kBytesPerSession);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer keeps freed memory in quarantine and pads every block, so the resident size
  // tells only without one.
  EXPECT_LE(rss_slope, kBytesPerSession);
#endif

  // With ten thousand sessions live the server still answers: a new visitor logs in, and a
  // flooded session goes on to its login page. How fast is the bench's to report.
  const auto visit = LoginVisit(host.Port(), kLoadUser, kLoadPassword, failure);
  ASSERT_TRUE(visit) << failure;
  const auto post_began = WallClock::now();
  const HttpResponse login = HttpExchange(host.Port(), MeasuringPost(first_ids[0]));
  const auto post_took = WallClock::now() - post_began;
  ASSERT_TRUE(login) << login.error;
  EXPECT_EQ(HiddenField(login, "IW_FormClass"), "TfrmLogin");
  std::cout << "with " << kSessions << " sessions live: a login visit " << Millis(*visit)
            << " ms, a flooded session's measuring post " << Millis(post_took) << " ms\n";

  // Eleven idle minutes later every session has ended and given its memory back.
  const std::uint64_t passes = host.sessions().ExpiryPasses();
  host.clock().Advance(std::chrono::minutes(11));
  const auto deadline = WallClock::now() + 30s;
  while ((host.sessions().ExpiryPasses() == passes || host.sessions().Count() != 0) &&
         WallClock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(host.sessions().Count(), 0u);
  EXPECT_EQ(TIWAppForm::LiveCount(), 0);
  const std::size_t heap_after = LiveHeapBytes();
  std::cout << "heap after expiry: "
            << static_cast<long long>(heap_after) - static_cast<long long>(heap_before)
            << " B against before the flood\n";
  // What stays is the allocator's per-thread caches, not the sessions: under 1 % of it.
  EXPECT_LE(heap_after, heap_before + (heap_flooded - heap_before) / 100);
  const HttpResponse late = HttpExchange(host.Port(), MeasuringPost(first_ids[1]));
  ASSERT_TRUE(late) << late.error;
  EXPECT_EQ(late.status, 500);
  EXPECT_NE(late.body.find("A time-out has occurred"), std::string::npos);
}

}  // namespace
}  // namespace acesso::test
