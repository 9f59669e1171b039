#include "auth/password_hasher.h"

#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "platform/core/error.h"
#include "platform/core/ids.h"

namespace acesso {

unsigned DefaultHashConcurrency() {
  // The CPUs this process may run on, which a container or taskset may narrow far below
  // the machine's count.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Holds one of the gate's places for its scope and keeps the peak count.
class PasswordHasher::Slot {
 public:
  explicit Slot(PasswordHasher& hasher) : hasher_(hasher) {
    hasher_.gate_.acquire();
    ++hasher_.runs_;
    const unsigned now = ++hasher_.running_;
    unsigned peak = hasher_.peak_.load();
    while (peak < now && !hasher_.peak_.compare_exchange_weak(peak, now)) {
    }
  }
  ~Slot() {
    --hasher_.running_;
    hasher_.gate_.release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  PasswordHasher& hasher_;
};

PasswordHasher::PasswordHasher(unsigned max_concurrent)
    : gate_(static_cast<std::ptrdiff_t>(std::max(1u, max_concurrent))) {
  EnsureSodium();
  dummy_hash_ = Hash(NewRandomId());
}

std::string PasswordHasher::Hash(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  int result;
  {
    Slot slot(*this);
    result = crypto_pwhash_str_alg(out, password.data(), password.size(), kHashPasses,
                                   kHashMemoryBytes, crypto_pwhash_ALG_ARGON2ID13);
  }
  if (result != 0) throw Error("memória insuficiente para calcular o hash da senha.");
  return out;
}

bool PasswordHasher::Verify(std::optional<std::string_view> hash, std::string_view password) {
  // The library wants a NUL-terminated string.
  const std::string stored(hash.value_or(dummy_hash_));
  Slot slot(*this);
  const bool matches =
      crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
  return matches && hash.has_value();
}

}  // namespace acesso
