#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/fair_gate.h"
#include "platform/core/mutex.h"

namespace acesso::bench {

// Argon2id in this process with Debian's libargon2, the contender that the product's hash
// workers (libsodium in worker processes) are measured against: the same FairGate of `places`
// places, and each place's work area of kHashMemoryBytes mapped once, on first need, and reused
// through argon2_context's allocation callbacks, so that no verification maps or unmaps
// memory. Reads and writes the "$argon2id$v=19$m=...,t=...,p=...$salt$hash" strings that
// libsodium's crypto_pwhash_str writes. Thread-safe.
class Argon2Places {
 public:
  explicit Argon2Places(unsigned places);
  // Unmaps the areas.
  ~Argon2Places();
  Argon2Places(const Argon2Places&) = delete;
  Argon2Places& operator=(const Argon2Places&) = delete;

  // The product's cost (2 passes over 19 MiB) with `salt` (16 bytes), encoded; empty when
  // the library fails.
  std::string Hash(std::string_view password, const std::vector<std::uint8_t>& salt);
  // True when `password` matches the Argon2id v=19 string `hash`; false also for a string
  // that is none or that needs more memory than a place holds.
  bool Verify(std::string_view hash, std::string_view password, std::string_view key = {});

  // Bytes of work area mapped so far: kHashMemoryBytes for each place ever used at once.
  std::size_t HeldBytes() const;

 private:
  struct Parameters {
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> digest;
  };
  static std::optional<Parameters> Decode(std::string_view text);
  // Argon2id with `p`'s costs and salt into `out` in an area of a place held by the caller.
  int Run(const Parameters& p, std::string_view password, std::uint8_t* out);

  FairGate gate_;
  mutable Mutex mu_;  // a leaf
  std::vector<void*> idle_areas_ GUARDED_BY(mu_);
  std::vector<void*> all_areas_ GUARDED_BY(mu_);
};

}  // namespace acesso::bench
