// Password verifications per second at the product's cost (Argon2id, 2 passes over 19 MiB) by
// 1 and by N threads at once (N: the CPUs this process may use, at most 4), each way with as
// many places as threads, and the memory each holds, its worker processes' included:
//   BM_Verify<InWorkers>: the product's PasswordHasher, libsodium's crypto_pwhash_str_verify in
//     worker processes, one per place;
//   BM_Verify<InProcess>: Argon2Places, Debian's libargon2 in this process with each place's
//     work area mapped once and reused, the contender;
//   BM_Verify<InCaller>: libsodium in the calling thread, its memory mapped and unmapped by every
//     verification (for reference: what the workers are there to avoid).
// Counters: verifications per second (items_per_second); the memory held after the run
// (held_MiB: this process's resident growth plus the workers' resident size) and its peak
// during the run (peak_MiB). The three side by side, noise spread over all of them:
//   acesso_micro --benchmark_filter=BM_Verify --benchmark_repetitions=5
//   --benchmark_enable_random_interleaving=true

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/password_hasher.h"
#include "bench/argon2_places.h"

namespace acesso {
namespace {

constexpr std::string_view kPassword = "senha-de-medida";
constexpr double kKiBPerMiB = 1024.0;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when gone.
long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// libsodium's string for kPassword at the product's cost, as the user databases hold them.
std::string SodiumHash() {
  char out[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 ||
      crypto_pwhash_str_alg(out, kPassword.data(), kPassword.size(), kHashPasses, kHashMemoryBytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  return out;
}

// Why the contender could not stand in for the workers on an existing database: empty when
// its strings are libsodium's and libargon2's byte for byte and each side verifies the other's.
std::string FormatMismatch(bench::Argon2Places& contender, const std::string& sodium) {
  std::vector<std::uint8_t> salt(16);
  randombytes_buf(salt.data(), salt.size());
  const std::string own = contender.Hash(kPassword, salt);
  std::string library(argon2_encodedlen(static_cast<std::uint32_t>(kHashPasses),
                                        static_cast<std::uint32_t>(kHashMemoryBytes >> 10), 1,
                                        static_cast<std::uint32_t>(salt.size()), 32, Argon2_id),
                      '\0');
  if (argon2id_hash_encoded(static_cast<std::uint32_t>(kHashPasses),
                            static_cast<std::uint32_t>(kHashMemoryBytes >> 10), 1, kPassword.data(),
                            kPassword.size(), salt.data(), salt.size(), 32, library.data(),
                            library.size()) != ARGON2_OK) {
    return "libargon2 cannot hash";
  }
  library.resize(library.find('\0'));
  if (own != library) return "the contender's string is not libargon2's: " + own;
  if (!own.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) return "not the product's cost";
  if (crypto_pwhash_str_verify(own.c_str(), kPassword.data(), kPassword.size()) != 0) {
    return "libsodium refuses the contender's hash";
  }
  if (!contender.Verify(sodium, kPassword) || contender.Verify(sodium, "outra")) {
    return "the contender misreads libsodium's hash";
  }
  return {};
}

// The three ways, each over `places` places.
struct InWorkers {
  explicit InWorkers(unsigned places) : hasher(places) {}
  bool Verify(const std::string& hash, int thread) {
    return hasher.Verify(hash, kPassword, "10.0.0." + std::to_string(thread));
  }
  std::vector<pid_t> Workers() const { return hasher.IdleWorkers(); }
  std::string Mismatch(const std::string& /*sodium*/) { return {}; }
  PasswordHasher hasher;
};

struct InProcess {
  explicit InProcess(unsigned places) : contender(places) {}
  bool Verify(const std::string& hash, int thread) {
    return contender.Verify(hash, kPassword, "10.0.0." + std::to_string(thread));
  }
  std::vector<pid_t> Workers() const { return {}; }
  std::string Mismatch(const std::string& sodium) { return FormatMismatch(contender, sodium); }
  bench::Argon2Places contender;
};

struct InCaller {
  explicit InCaller(unsigned /*places*/) {}
  bool Verify(const std::string& hash, int /*thread*/) {
    return crypto_pwhash_str_verify(hash.c_str(), kPassword.data(), kPassword.size()) == 0;
  }
  std::vector<pid_t> Workers() const { return {}; }
  std::string Mismatch(const std::string& /*sodium*/) { return {}; }
};

// Shared by the threads of one run: made by thread 0 before the timed loop, ended after it.
template <class Way>
struct Shared {
  static inline std::unique_ptr<Way> way;
  static inline std::string hash;
  static inline std::string failure;
  static inline long rss_before_kib = 0;
};

template <class Way>
void BM_Verify(benchmark::State& state) {
  using S = Shared<Way>;
  const int thread = state.thread_index();
  if (thread == 0) {
    S::hash = SodiumHash();
    S::rss_before_kib = StatusKiB(getpid(), "VmRSS");
    S::way = std::make_unique<Way>(static_cast<unsigned>(state.threads()));
    S::failure = S::hash.empty() ? "libsodium cannot hash" : S::way->Mismatch(S::hash);
    // Every place used once before the count, so that its worker or area exists.
    std::vector<std::jthread> warm;
    warm.reserve(static_cast<std::size_t>(state.threads()));
    for (int t = 0; t < state.threads(); ++t) {
      warm.emplace_back([t] { S::way->Verify(S::hash, t); });
    }
    warm.clear();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again here
  }
  for (auto _ : state) {
    if (!S::failure.empty()) {
      state.SkipWithError(S::failure.c_str());
      break;
    }
    if (!S::way->Verify(S::hash, thread)) {
      state.SkipWithError("the verification refused its own password");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (thread == 0) {
    long held = StatusKiB(getpid(), "VmRSS") - S::rss_before_kib;
    long peak = StatusKiB(getpid(), "VmHWM") - S::rss_before_kib;
    for (const pid_t pid : S::way->Workers()) {
      held += StatusKiB(pid, "VmRSS");
      peak += StatusKiB(pid, "VmHWM");
    }
    state.counters["held_MiB"] = static_cast<double>(held) / kKiBPerMiB;
    state.counters["peak_MiB"] = static_cast<double>(peak) / kKiBPerMiB;
    S::way.reset();
  }
}

int Parallel() { return static_cast<int>(std::min(DefaultHashConcurrency(), 4u)); }

// A verification takes some 30 ms: a longer minimum time than the other micro-benchmarks'.
BENCHMARK_TEMPLATE(BM_Verify, InWorkers)
    ->Threads(1)
    ->Threads(Parallel())
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Verify, InProcess)
    ->Threads(1)
    ->Threads(Parallel())
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Verify, InCaller)
    ->Threads(1)
    ->Threads(Parallel())
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace acesso
