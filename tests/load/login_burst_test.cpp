// A burst of simultaneous logins with a real user against the program's pages over real
// sockets: the password hashing, not the burst, bounds the memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "auth/password_hasher.h"
#include "tests/load/load_fixture.h"
#include "tests/support/headless_host.h"

namespace acesso::test {
namespace {

constexpr int kLogins = 200;
constexpr long kMiB = 1024L * 1024;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks, hash memory included, in a quarantine of 256 MiB.
constexpr long kFreedButHeld = 256 * kMiB;
// What a hash worker, this program started again, holds of its own beside a hash's memory: the
// program's pages it touched and, here, AddressSanitizer's allocator and shadow (some 64 MiB).
constexpr long kWorkerImage = 80 * kMiB;
#else
constexpr long kFreedButHeld = 0;
constexpr long kWorkerImage = 16 * kMiB;  // some 10 MiB, most of it shared with the program
#endif
// Connection and client threads, buffers and pages of 200 logins.
constexpr long kBesidesHashing = 64 * kMiB;
// Not a speed: all 200 wait their turns at the hashing, two at a time on a 2-core machine;
// this only ends a login that would never be answered, within the test's own time-out.
constexpr auto kLoginsLimit = std::chrono::seconds(240);

// One user logging in 200 times at once from one address is 200 attempts of one pair, which the
// throttle would cut to its threshold: it is set out of the way, as the hashing is measured.
LoginLimits Unthrottled() {
  LoginLimits limits;
  limits.pair_threshold = limits.address_threshold = limits.name_threshold = 1'000'000;
  return limits;
}

TEST(LoginBurst, TwoHundredSimultaneousLoginsAreAllAnsweredWithinTheHashMemory) {
  InProcessHost host({}, Unthrottled(), {});
  std::vector<std::string> ids;
  for (int i = 0; i < kLogins; ++i) {
    ids.push_back(StartSession(host.Port()));
    ASSERT_FALSE(ids.back().empty());
    const HttpResponse login = HttpExchange(host.Port(), MeasuringPost(ids.back()));
    ASSERT_TRUE(login) << login.error;
    ASSERT_EQ(HiddenField(login, "IW_FormClass"), "TfrmLogin");
  }

  // Every login's connection is open and held by a server thread before any is sent, ten
  // connections at a time (a burst of connects beyond the listen backlog of 15 would only
  // wait for the kernel's SYN retransmits); then all 200 requests go at once.
  std::vector<HttpConnection> connections;
  for (int i = 0; i < kLogins; ++i) {
    connections.emplace_back(host.Port());
    ASSERT_TRUE(connections.back().Connected()) << connections.back().Error();
    if ((i + 1) % 10 == 0) {
      const auto deadline = WallClock::now() + 10s;
      while (host.http().ActiveConnections() < static_cast<std::size_t>(i) + 1 &&
             WallClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(host.http().ActiveConnections(), static_cast<std::size_t>(i) + 1);
    }
  }
  const long rss_before = ProcStatus(getpid(), "VmRSS") * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again here
  std::vector<HttpResponse> replies(kLogins);
  std::latch go(1);
  const auto began = WallClock::now();
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < kLogins; ++i) {
      clients.emplace_back([&, i] {
        go.wait();
        replies[i] =
            connections[i].Exchange(EntrarPost(ids[i], kLoadUser, kLoadPassword), kLoginsLimit);
      });
    }
    go.count_down();
  }
  const auto took = WallClock::now() - began;
  const long peak = ProcStatus(getpid(), "VmHWM") * 1024;

  int logged_in = 0;
  for (const HttpResponse& reply : replies) {
    if (reply && reply.status == 200 && reply.body.find(kLoggedIn) != std::string::npos) {
      ++logged_in;
    }
  }
  EXPECT_EQ(logged_in, kLogins);

  const unsigned limit = DefaultHashConcurrency();
  const PasswordHasher& hasher = host.credentials().Users().Hasher();
  const unsigned concurrent = hasher.PeakConcurrent();
  // The hash memory is the workers': each one's peak since it started, its own pages included.
  const std::vector<pid_t> workers = hasher.IdleWorkers();
  long workers_peak = 0;
  for (const pid_t pid : workers) workers_peak += ProcStatus(pid, "VmHWM") * 1024;
  std::cout << kLogins << " logins in " << Millis(took) << " ms; hashes at once " << concurrent
            << " (limit " << limit << "); peak RSS " << (peak - rss_before) / kMiB
            << " MiB over the " << rss_before / kMiB << " MiB before; " << workers.size()
            << " hash workers, their peaks " << workers_peak / kMiB << " MiB\n";
  EXPECT_LE(concurrent, limit);
  EXPECT_GE(concurrent, std::min(2u, limit));  // the logins did overlap
  EXPECT_LE(workers.size(), limit);
  EXPECT_LE(peak - rss_before + workers_peak, static_cast<long>(limit * kHashMemoryBytes) +
                                                  kBesidesHashing + kFreedButHeld +
                                                  static_cast<long>(workers.size()) * kWorkerImage);
}

}  // namespace
}  // namespace acesso::test
