#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/fair_gate.h"
#include "platform/core/mutex.h"

namespace acesso {

// Argon2id cost of every new hash: 2 passes over 19 MiB, the floor for an interactive login.
inline constexpr unsigned long long kHashPasses = 2;
inline constexpr std::size_t kHashMemoryBytes = std::size_t{19} << 20;

// Longest password accepted, so that its sealed cookie stays well under 4,096 bytes.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// How long a hash worker may take to answer before it is taken for lost.
inline constexpr std::chrono::milliseconds kDefaultHashAnswerTimeout = std::chrono::seconds(60);

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned DefaultHashConcurrency();

// Throws Error "a senha tem mais de 1024 bytes." for a password longer than kMaxPasswordBytes.
void CheckPasswordLength(std::string_view password);

// Argon2id password hashing, and the login path's one gate. Every hash and verification takes
// one of `max_concurrent` places of a FairGate in the round of its key (a login's client
// address), so at most that many run at once (a burst of logins cannot take more than that
// many times the hash memory) and one address with many attempts waiting cannot starve the
// others. Each runs in a worker process of its own (this program started again, on first need,
// one per place at most), whose address space no other thread maps or unmaps in while the
// hash's work area is mapped, filled and unmapped; where no worker answers within
// `answer_timeout` (or none can start), in the calling thread. A password longer than
// kMaxPasswordBytes is never hashed. Thread-safe.
class PasswordHasher {
 public:
  // Computes the dummy hash once; throws Error when libsodium cannot hash.
  explicit PasswordHasher(unsigned max_concurrent = DefaultHashConcurrency(),
                          std::chrono::milliseconds answer_timeout = kDefaultHashAnswerTimeout);
  // Ends the workers and waits for them.
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // A self-describing "$argon2id$..." string with a fresh salt, computed in the round of the
  // empty key (the user commands, the first user). Throws Error when out of memory, or as
  // CheckPasswordLength (before anything is hashed).
  std::string Hash(std::string_view password);

  // True when `password` matches `hash`, computed in the round of `key`. Without a hash (an
  // unknown user), for a password longer than kMaxPasswordBytes or a stored hash too long to be
  // one, it verifies a dummy hash of the same cost instead and returns false, so all of them
  // cost the same.
  bool Verify(std::optional<std::string_view> hash, std::string_view password,
              std::string_view key = {});
  // Takes how long each Verify took, its wait for a place included (the metrics); called on
  // Verify's thread, so it must be thread-safe, cheap and never throw. Set before the hasher
  // is shared between threads.
  using VerifyTimer = std::function<void(std::chrono::nanoseconds took)>;
  void SetVerifyTimer(VerifyTimer timer) { verify_timer_ = std::move(timer); }

  // The most worker processes this hasher runs at once, its places; this process holds one
  // socket for each.
  unsigned MaxWorkers() const { return max_workers_; }
  // Reaps the idle workers that have ended (killed from outside) and forgets them. Never
  // blocks; the program's main loop calls it, so that no ended worker waits for a login.
  void ReapIdleWorkers() EXCLUDES(workers_mu_);

  // The most hashes and verifications that have run at the same time so far.
  unsigned PeakConcurrent() const { return peak_.load(); }
  // Hashes and verifications started so far.
  std::uint64_t Runs() const { return runs_.load(); }
  // Hashes and verifications waiting for a place right now.
  std::size_t Waiting() const { return gate_.Waiting(); }
  // Those of them computed in the calling thread, since no worker answered.
  std::uint64_t RunsInCaller() const { return runs_in_caller_.load(); }
  // The process IDs of the workers alive and idle right now.
  std::vector<pid_t> IdleWorkers() const EXCLUDES(workers_mu_);

 private:
  class Slot;
  // One worker process and this side of its socket.
  struct Worker {
    pid_t pid = -1;
    int socket = -1;
  };

  // An idle worker, or a new one; nullopt when none can be started, or its socket cannot
  // have its time-out.
  std::optional<Worker> TakeWorker() EXCLUDES(workers_mu_);
  void GiveBack(Worker worker) EXCLUDES(workers_mu_);
  // The worker's answer to `request`; nullopt when it did not answer (it ended, or took longer
  // than the time-out).
  static std::optional<std::string> Ask(const Worker& worker, std::string_view request);
  // Runs `request` in a worker, or in this thread when no worker answers, once it has a place
  // in the round of `key`.
  std::string Run(std::string_view request, std::string_view key);

  const unsigned max_workers_;
  FairGate gate_;
  std::atomic<unsigned> running_{0};
  std::atomic<unsigned> peak_{0};
  std::atomic<std::uint64_t> runs_{0};
  std::atomic<std::uint64_t> runs_in_caller_{0};
  const std::chrono::milliseconds answer_timeout_;
  mutable Mutex workers_mu_;  // a leaf
  std::vector<Worker> idle_ GUARDED_BY(workers_mu_);
  std::string dummy_hash_;
  VerifyTimer verify_timer_;
};

}  // namespace acesso
