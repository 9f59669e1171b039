#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

namespace acesso {

// Argon2id cost of every new hash: 2 passes over 19 MiB, the floor for an interactive login.
inline constexpr unsigned long long kHashPasses = 2;
inline constexpr std::size_t kHashMemoryBytes = std::size_t{19} << 20;

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned DefaultHashConcurrency();

// Argon2id password hashing. At most `max_concurrent` hashes or verifications run at once, so
// that a burst of logins cannot take more than that many times the hash memory; the others wait.
// Thread-safe.
class PasswordHasher {
 public:
  // Computes the dummy hash once; throws Error when libsodium cannot hash.
  explicit PasswordHasher(unsigned max_concurrent = DefaultHashConcurrency());
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // A self-describing "$argon2id$..." string with a fresh salt. Throws Error when out of memory.
  std::string Hash(std::string_view password);

  // True when `password` matches `hash`. Without a hash (an unknown user) it verifies against a
  // dummy hash of the same cost and returns false, so both cost the same.
  bool Verify(std::optional<std::string_view> hash, std::string_view password);

  // The most hashes and verifications that have run at the same time so far.
  unsigned PeakConcurrent() const { return peak_.load(); }
  // Hashes and verifications started so far.
  std::uint64_t Runs() const { return runs_.load(); }

 private:
  class Slot;

  std::counting_semaphore<> gate_;
  std::atomic<unsigned> running_{0};
  std::atomic<unsigned> peak_{0};
  std::atomic<std::uint64_t> runs_{0};
  std::string dummy_hash_;
};

}  // namespace acesso
