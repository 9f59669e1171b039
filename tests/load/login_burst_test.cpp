// A burst of simultaneous logins with a real user against the program's pages over real
// sockets: the password hashing, not the burst, bounds the memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/password_hasher.h"
#include "tests/load/load_fixture.h"
#include "tests/support/headless_host.h"

namespace acesso::test {
namespace {

constexpr int kLogins = 200;
constexpr long kMiB = 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks, hash memory included, in a quarantine of 256 MiB.
constexpr long kFreedButHeld = 256 * kMiB;
#else
constexpr long kFreedButHeld = 0;
#endif
// Connection and client threads, buffers and pages of 200 logins.
constexpr long kBesidesHashing = 64 * kMiB;

TEST(LoginBurst, TwoHundredSimultaneousLoginsAreAllAnsweredWithinTheHashMemory) {
  InProcessHost host;
  std::vector<std::string> ids;
  for (int i = 0; i < kLogins; ++i) {
    const std::optional<std::string> measuring = Exchange(host.Port(), StartRequest());
    ids.push_back(measuring ? HiddenField(*measuring, "IW_SessionID_") : std::string());
    ASSERT_FALSE(ids.back().empty());
    const std::optional<std::string> login = Exchange(host.Port(), MeasuringPost(ids.back()));
    ASSERT_TRUE(login);
    ASSERT_EQ(HiddenField(*login, "IW_FormClass"), "TfrmLogin");
  }

  // Every login's connection is open and held by a server thread before any is sent, ten
  // connections at a time (a burst of connects beyond the listen backlog of 15 would only
  // wait for the kernel's SYN retransmits); then all 200 requests go at once.
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kLogins; ++i) {
    connections.push_back(std::make_unique<Connection>(host.Port()));
    ASSERT_TRUE(connections.back()->Connected());
    if ((i + 1) % 10 == 0) {
      const auto deadline = WallClock::now() + 10s;
      while (host.http().ActiveConnections() < static_cast<std::size_t>(i + 1) &&
             WallClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(host.http().ActiveConnections(), static_cast<std::size_t>(i + 1));
    }
  }
  const long rss_before = ProcStatus(getpid(), "VmRSS") * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again here
  std::vector<std::optional<std::string>> replies(kLogins);
  std::latch go(1);
  const auto began = WallClock::now();
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < kLogins; ++i) {
      clients.emplace_back([&, i] {
        go.wait();
        replies[i] = connections[i]->Exchange(EntrarPost(ids[i], kLoadUser, kLoadPassword), 120s);
      });
    }
    go.count_down();
  }
  const auto took = WallClock::now() - began;
  const long peak = ProcStatus(getpid(), "VmHWM") * 1024;

  int logged_in = 0;
  for (const std::optional<std::string>& reply : replies) {
    if (reply && StatusOf(*reply) == 200 && reply->find(kLoggedIn) != std::string::npos) {
      ++logged_in;
    }
  }
  EXPECT_EQ(logged_in, kLogins);

  const unsigned limit = DefaultHashConcurrency();
  const unsigned concurrent = host.credentials().Users().Hasher().PeakConcurrent();
  std::cout << kLogins << " logins in " << Millis(took) << " ms; hashes at once " << concurrent
            << " (limit " << limit << "); peak RSS " << (peak - rss_before) / kMiB
            << " MiB over the " << rss_before / kMiB << " MiB before\n";
  EXPECT_LE(concurrent, limit);
  EXPECT_GE(concurrent, std::min(2u, limit));  // the logins did overlap
  EXPECT_LE(peak - rss_before,
            static_cast<long>(limit * kHashMemoryBytes) + kBesidesHashing + kFreedButHeld);
}

}  // namespace
}  // namespace acesso::test
