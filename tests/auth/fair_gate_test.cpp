#include "auth/fair_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;

// Hang guard only: far beyond what a busy machine takes to queue a thread.
constexpr auto kHung = std::chrono::seconds(60);

// Waits until `gate` has `n` waiters; false when that never happens.
bool AwaitWaiting(const FairGate& gate, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kHung;
  while (gate.Waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FairGate, ServesKeysInTurnWhenOneHasManyWaiters) {
  FairGate gate(1);
  Mutex mu;
  std::vector<std::string> order;
  std::vector<std::jthread> threads;
  {
    FairGate::Place held = gate.Enter("10.0.0.1");
    // Queued one by one, so each key's waiters line up in a known order.
    const std::vector<std::string> arrivals = {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1",
                                               "10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"};
    for (const std::string& key : arrivals) {
      threads.emplace_back([&gate, &mu, &order, key] {
        const FairGate::Place place = gate.Enter(key);
        MutexLock lock(mu);
        order.push_back(key);
      });
      ASSERT_TRUE(AwaitWaiting(gate, threads.size()));
    }
  }
  threads.clear();  // joins
  const std::vector<std::string> expected = {"10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.2",
                                             "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1"};
  MutexLock lock(mu);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(gate.Entered(), 9u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(FairGate, NeverHandsOutMorePlacesThanItHas) {
  constexpr std::size_t kPlaces = 2;
  FairGate gate(kPlaces);
  std::atomic<std::size_t> inside{0};
  std::atomic<std::size_t> peak{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 12; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round) {
          const FairGate::Place place = gate.Enter("10.0.0." + std::to_string(i % 3));
          const std::size_t now = ++inside;
          std::size_t seen = peak.load();
          while (seen < now && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --inside;
        }
      });
    }
  }
  EXPECT_LE(peak.load(), kPlaces);
  EXPECT_EQ(gate.Entered(), 12u * 20u);
  EXPECT_EQ(gate.Waiting(), 0u);
  // Every place came back: a fresh caller gets all of them at once.
  FairGate::Place a = gate.Enter("x");
  FairGate::Place b = gate.Enter("y");
  EXPECT_EQ(gate.Waiting(), 0u);
}

}  // namespace
}  // namespace acesso
