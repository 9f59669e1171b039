#include "auth/password_hasher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <thread>
#include <vector>

namespace acesso {
namespace {

constexpr std::string_view kStandardPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

TEST(PasswordHasher, VerifiesOnlyTheHashedPassword) {
  PasswordHasher hasher;
  const std::string hash = hasher.Hash("correta");
  EXPECT_EQ(hash.rfind(kStandardPrefix, 0), 0u) << hash;
  EXPECT_NE(hasher.Hash("correta"), hash) << "each hash has its own salt";
  EXPECT_TRUE(hasher.Verify(hash, "correta"));
  EXPECT_FALSE(hasher.Verify(hash, "Correta"));
  EXPECT_FALSE(hasher.Verify(hash, "correta "));
  EXPECT_FALSE(hasher.Verify(hash, ""));
}

// Databases written before keep working, and what we write verifies with the other library too.
TEST(PasswordHasher, ReadsAndWritesTheStandardEncoding) {
  PasswordHasher hasher(1);
  const std::string password = "São Paulo 1";
  char stored[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(stored, password.data(), password.size(), kHashPasses,
                                  kHashMemoryBytes, crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_TRUE(hasher.Verify(stored, password)) << stored;
  EXPECT_FALSE(hasher.Verify(stored, "São Paulo 2"));

  const std::string ours = hasher.Hash(password);
  EXPECT_EQ(crypto_pwhash_str_verify(ours.c_str(), password.data(), password.size()), 0) << ours;
  EXPECT_NE(crypto_pwhash_str_verify(ours.c_str(), "x", 1), 0);
}

// A stored hash of another cost than ours still verifies, in memory of its own when larger.
TEST(PasswordHasher, VerifiesWhatIsStoredAtOtherCosts) {
  PasswordHasher hasher(1);
  struct Case {
    unsigned long long passes;
    std::size_t memory;
  };
  constexpr Case kCases[] = {{1, std::size_t{8} << 20}, {3, std::size_t{32} << 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.memory);
    char stored[crypto_pwhash_STRBYTES];
    ASSERT_EQ(
        crypto_pwhash_str_alg(stored, "senha", 5, c.passes, c.memory, crypto_pwhash_ALG_ARGON2ID13),
        0);
    EXPECT_TRUE(hasher.Verify(stored, "senha"));
    EXPECT_FALSE(hasher.Verify(stored, "senhA"));
  }
  EXPECT_EQ(hasher.HeldBytes(), kHashMemoryBytes) << "a larger block is not kept";
}

TEST(PasswordHasher, RefusesMalformedOrUnboundedHashes) {
  PasswordHasher hasher(1);
  const std::string good = hasher.Hash("senha");
  ASSERT_TRUE(hasher.Verify(good, "senha"));
  const std::string tail = good.substr(kStandardPrefix.size());  // salt$digest
  const std::string salt = tail.substr(0, tail.find('$'));
  const std::string digest = tail.substr(tail.find('$') + 1);
  const std::string kCases[] = {
      "",
      good.substr(0, good.size() - 1),                           // digest one character short
      good + "A",                                                // trailing text
      "$argon2i$v=19$m=19456,t=2,p=1$" + tail,                   // another variant
      "$argon2id$v=16$m=19456,t=2,p=1$" + tail,                  // another version
      "$argon2id$m=19456,t=2,p=1$" + tail,                       // no version
      "$argon2id$v=19$m=19456,t=2,p=2$" + tail,                  // lanes
      "$argon2id$v=19$m=0,t=2,p=1$" + tail,                      // no memory
      "$argon2id$v=19$m=7,t=2,p=1$" + tail,                      // below the library's minimum
      "$argon2id$v=19$m=4194304,t=2,p=1$" + tail,                // 4 GiB
      "$argon2id$v=19$m=19456,t=0,p=1$" + tail,                  // no pass
      "$argon2id$v=19$m=19456,t=1000000,p=1$" + tail,            // a million passes
      "$argon2id$v=19$m=019456,t=2,p=1$" + tail,                 // leading zero
      "$argon2id$v=19$m=+19456,t=2,p=1$" + tail,                 // sign
      "$argon2id$v=19$m=99999999999,t=2,p=1$" + tail,            // beyond 32 bits
      "$argon2id$v=19$t=2,m=19456,p=1$" + tail,                  // fields out of order
      std::string(kStandardPrefix) + salt,                       // no digest
      std::string(kStandardPrefix) + "$" + digest,               // no salt
      std::string(kStandardPrefix) + "AAAA$" + digest,           // 3-byte salt
      std::string(kStandardPrefix) + salt + "$AAAA",             // 3-byte digest
      std::string(kStandardPrefix) + salt + "$" + digest + "=",  // padding
      std::string(kStandardPrefix) + salt + "$" + std::string(200, 'A'),   // 150-byte digest
      std::string(kStandardPrefix) + salt + "$" + digest.substr(1) + "*",  // not base64
  };
  for (const std::string& hash : kCases) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(hasher.Verify(hash, "senha"));
  }
}

TEST(PasswordHasher, WithoutAHashNothingVerifies) {
  PasswordHasher hasher;
  for (std::string_view password : {"", "admin", "correta"}) {
    EXPECT_FALSE(hasher.Verify(std::nullopt, password)) << password;
  }
}

// Many threads verifying at once, for a known and an unknown user: never more than the bound
// run together, with a bound above one they do run in parallel (an unknown user's check takes
// its place in the gate like any other), and no more blocks are kept than ran at once.
TEST(PasswordHasher, BoundsConcurrentVerifications) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2;
  for (bool known : {true, false}) {
    for (unsigned bound : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(bound) + (known ? " known" : " unknown"));
      PasswordHasher hasher(bound);
      const std::string hash = hasher.Hash("senha");
      const std::optional<std::string_view> stored =
          known ? std::optional<std::string_view>(hash) : std::nullopt;
      std::atomic<int> accepted{0};
      {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) accepted += hasher.Verify(stored, "senha") ? 1 : 0;
          });
        }
      }
      EXPECT_EQ(accepted.load(), known ? kThreads * kRounds : 0);
      EXPECT_LE(hasher.PeakConcurrent(), bound);
      if (bound > 1) {
        EXPECT_GT(hasher.PeakConcurrent(), 1u);
      }
      EXPECT_GE(hasher.HeldBytes(), kHashMemoryBytes);
      EXPECT_LE(hasher.HeldBytes(), hasher.PeakConcurrent() * kHashMemoryBytes);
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
