#include "auth/password_hasher.h"

#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/ids.h"

namespace acesso {
namespace {

// A request is one message: the operation's letter, then for a verification the stored hash's
// length (4 bytes, this machine's order), the stored hash and the password; for a hash, the
// password. The answer is kDone or kNotDone, then for a hash the "$argon2id$..." string.
constexpr char kHashOp = 'H';
constexpr char kVerifyOp = 'V';
constexpr char kDone = '1';
constexpr char kNotDone = '0';
// Larger requests (no password the user store takes comes near) are computed in the caller.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
constexpr std::size_t kMaxAnswerBytes = 1 + crypto_pwhash_STRBYTES;
// A worker computes one hash at a time for one caller; one that has not answered after this
// is taken for lost.
constexpr std::chrono::seconds kAnswerTimeout{60};

// Computes `request` here; the same code runs in the worker and in a caller without one.
std::string Answer(std::string_view request) {
  if (request.empty()) return std::string(1, kNotDone);
  const char op = request.front();
  request.remove_prefix(1);
  if (op == kHashOp) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, request.data(), request.size(), kHashPasses, kHashMemoryBytes,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return std::string(1, kNotDone);
    }
    return kDone + std::string(out);
  }
  std::uint32_t length = 0;
  if (op != kVerifyOp || request.size() < sizeof length) return std::string(1, kNotDone);
  std::memcpy(&length, request.data(), sizeof length);
  request.remove_prefix(sizeof length);
  if (length > request.size()) return std::string(1, kNotDone);
  // The library wants a NUL-terminated string.
  const std::string stored(request.substr(0, length));
  const std::string_view password = request.substr(length);
  const bool matches =
      crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
  return std::string(1, matches ? kDone : kNotDone);
}

// The worker process: answers requests on `socket` until this side closes it. Runs in a fork of
// a threaded process, so it touches nothing another thread might have held: its socket, the
// library and the heap (which the C library makes usable after a fork).
[[noreturn]] void WorkerMain(int socket) {
  // The program's descriptors (the listener, connections, the database) are not the worker's
  // to hold open; the standard ones stay for the sanitizers' reports.
  if (socket > 3) ::close_range(3, static_cast<unsigned>(socket) - 1, 0);
  ::close_range(static_cast<unsigned>(socket) + 1, ~0u, 0);
  // Keys typed at the program's terminal are the program's; the worker ends with its socket.
  for (const int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP}) ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, "hash worker");
  try {
    std::string buffer(kMaxRequestBytes, '\0');
    for (;;) {
      const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const std::string answer = Answer({buffer.data(), static_cast<std::size_t>(got)});
      sodium_memzero(buffer.data(), static_cast<std::size_t>(got));
      if (::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer.size())) {
        break;
      }
    }
  } catch (...) {
    ::_exit(1);
  }
  // Never returns into the forked caller's frames, and runs none of its exit handlers.
  ::_exit(0);
}

// Ends a worker that is idle or lost, and reaps it.
void EndWorker(pid_t pid, int socket) {
  ::close(socket);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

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

PasswordHasher::~PasswordHasher() {
  MutexLock lock(workers_mu_);
  for (const Worker& worker : idle_) EndWorker(worker.pid, worker.socket);
  idle_.clear();
}

std::vector<pid_t> PasswordHasher::IdleWorkers() const {
  MutexLock lock(workers_mu_);
  std::vector<pid_t> pids;
  for (const Worker& worker : idle_) pids.push_back(worker.pid);
  return pids;
}

std::optional<PasswordHasher::Worker> PasswordHasher::TakeWorker() {
  {
    MutexLock lock(workers_mu_);
    if (!idle_.empty()) {
      const Worker worker = idle_.back();
      idle_.pop_back();
      return worker;
    }
  }
  // A place is held, and each place holds at most one worker: there are never more workers
  // than places.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(kAnswerTimeout.count());
  ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    WorkerMain(ends[1]);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return std::nullopt;
  }
  return Worker{pid, ends[0]};
}

void PasswordHasher::GiveBack(Worker worker) {
  MutexLock lock(workers_mu_);
  idle_.push_back(worker);
}

std::optional<std::string> PasswordHasher::Ask(Worker& worker, std::string_view request) {
  // The hash runs where the caller may run, as it would in the caller itself.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    ::sched_setaffinity(worker.pid, sizeof set, &set);
  }
  if (::send(worker.socket, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string answer(kMaxAnswerBytes, '\0');
  for (;;) {
    const ssize_t got = ::recv(worker.socket, answer.data(), answer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    answer.resize(static_cast<std::size_t>(got));
    return answer;
  }
}

std::string PasswordHasher::Run(std::string_view request) {
  Slot slot(*this);
  if (request.size() <= kMaxRequestBytes) {
    if (std::optional<Worker> worker = TakeWorker()) {
      if (std::optional<std::string> answer = Ask(*worker, request)) {
        GiveBack(*worker);
        return *answer;
      }
      // Killed, or out of memory: the next run starts a fresh one.
      EndWorker(worker->pid, worker->socket);
    }
  }
  return Answer(request);
}

std::string PasswordHasher::Hash(std::string_view password) {
  std::string request = kHashOp + std::string(password);
  const std::string answer = Run(request);
  sodium_memzero(request.data(), request.size());
  if (answer.size() < 2 || answer.front() != kDone) {
    throw Error("memória insuficiente para calcular o hash da senha.");
  }
  return answer.substr(1);
}

bool PasswordHasher::Verify(std::optional<std::string_view> hash, std::string_view password) {
  const std::string_view stored = hash.value_or(dummy_hash_);
  const auto length = static_cast<std::uint32_t>(stored.size());
  std::string request(1, kVerifyOp);
  request.append(reinterpret_cast<const char*>(&length), sizeof length);
  request.append(stored.substr(0, length)).append(password);
  const std::string answer = Run(request);
  sodium_memzero(request.data(), request.size());
  return answer == std::string_view(&kDone, 1) && hash.has_value();
}

}  // namespace acesso
