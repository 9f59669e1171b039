#include "auth/password_hasher.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace acesso {
namespace {

TEST(PasswordHasher, VerifiesOnlyTheHashedPassword) {
  PasswordHasher hasher;
  const std::string hash = hasher.Hash("correta");
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_NE(hasher.Hash("correta"), hash) << "each hash has its own salt";
  EXPECT_TRUE(hasher.Verify(hash, "correta"));
  EXPECT_FALSE(hasher.Verify(hash, "Correta"));
  EXPECT_FALSE(hasher.Verify(hash, "correta "));
  EXPECT_FALSE(hasher.Verify(hash, ""));
}

TEST(PasswordHasher, WithoutAHashNothingVerifies) {
  PasswordHasher hasher;
  for (std::string_view password : {"", "admin", "correta"}) {
    EXPECT_FALSE(hasher.Verify(std::nullopt, password)) << password;
  }
}

// Many threads verifying at once: never more than the bound run together, and with a bound
// above one they do run in parallel (so the measure can see concurrency at all).
TEST(PasswordHasher, BoundsConcurrentVerifications) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2;
  for (unsigned bound : {1u, 3u}) {
    SCOPED_TRACE(bound);
    PasswordHasher hasher(bound);
    const std::string hash = hasher.Hash("senha");
    std::atomic<int> accepted{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int r = 0; r < kRounds; ++r) accepted += hasher.Verify(hash, "senha") ? 1 : 0;
        });
      }
    }
    EXPECT_EQ(accepted.load(), kThreads * kRounds);
    EXPECT_LE(hasher.PeakConcurrent(), bound);
    if (bound > 1) {
      EXPECT_GT(hasher.PeakConcurrent(), 1u);
    }
  }
}

TEST(DefaultHashConcurrency, CountsTheCpusThisProcessMayUse) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(DefaultHashConcurrency(), static_cast<unsigned>(CPU_COUNT(&set)));

  // Narrowed to one CPU on a thread of its own, so that the test process keeps its mask.
  unsigned narrowed = 0;
  std::jthread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = DefaultHashConcurrency();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace acesso
