#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/mutex.h"

namespace acesso {

// Argon2id cost of every new hash: 2 passes over 19 MiB, the floor for an interactive login.
inline constexpr unsigned long long kHashPasses = 2;
inline constexpr std::size_t kHashMemoryBytes = std::size_t{19} << 20;

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned DefaultHashConcurrency();

// Argon2id password hashing in the standard "$argon2id$v=19$m=...,t=...,p=...$salt$hash" form.
// At most `max_concurrent` hashes or verifications run at once; the others wait. Each running
// one works in a memory area of kHashMemoryBytes that is allocated and touched on first need
// and then kept and reused until the hasher ends: up to max_concurrent × 19 MiB stays resident
// (76 MiB with 4 CPUs), and no verification maps, faults or unmaps memory. Thread-safe.
class PasswordHasher {
 public:
  // Computes the dummy hash once; throws Error when libsodium cannot start or memory is short.
  explicit PasswordHasher(unsigned max_concurrent = DefaultHashConcurrency());
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // A self-describing "$argon2id$..." string with a fresh salt. Throws Error when out of memory.
  std::string Hash(std::string_view password);

  // True when `password` matches `hash`. Without a hash (an unknown user) it verifies against a
  // dummy hash of the same cost and returns false, so both cost the same. A malformed hash, or
  // one with parameters beyond sane limits, is false. Throws Error when out of memory.
  bool Verify(std::optional<std::string_view> hash, std::string_view password);

  // The most hashes and verifications that have run at the same time so far.
  unsigned PeakConcurrent() const { return peak_.load(); }

  // Bytes of hash memory the hasher holds now (kept areas); never above max × kHashMemoryBytes.
  std::size_t HeldBytes() const EXCLUDES(mu_);

 private:
  class Slot;
  using Area = std::unique_ptr<std::uint64_t[]>;  // kHashMemoryBytes

  std::counting_semaphore<> gate_;
  std::atomic<unsigned> running_{0};
  std::atomic<unsigned> peak_{0};
  mutable Mutex mu_;
  std::vector<Area> idle_areas_ GUARDED_BY(mu_);
  std::size_t areas_ GUARDED_BY(mu_) = 0;
  std::string dummy_hash_;
};

}  // namespace acesso
