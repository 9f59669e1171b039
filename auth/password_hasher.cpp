#include "auth/password_hasher.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/ids.h"

extern char** environ;

namespace acesso {
namespace {

// A worker is this program started again with this variable set and its socket as descriptor
// kWorkerFd; it is a worker from before main() on (see kStartedAsWorker).
constexpr char kWorkerVariable[] = "ACESSO_HASH_WORKER";
constexpr int kWorkerFd = 3;

// A request is one message: the operation's letter, then for a verification the stored hash's
// length (4 bytes, this machine's order), the stored hash and the password; for a hash, the
// password. The answer is kDone or kNotDone, then for a hash the "$argon2id$..." string.
constexpr char kHashOp = 'H';
constexpr char kVerifyOp = 'V';
constexpr char kDone = '1';
constexpr char kNotDone = '0';
constexpr std::size_t kMaxRequestBytes = std::size_t{16} * 1024;
constexpr std::size_t kMaxAnswerBytes = 1 + crypto_pwhash_STRBYTES;
// A stored "hash" longer than this is none (libsodium's are under 128 bytes); with it, every
// request fits in one message.
constexpr std::size_t kMaxStoredHashBytes =
    kMaxRequestBytes - 1 - sizeof(std::uint32_t) - kMaxPasswordBytes;
static_assert(kMaxStoredHashBytes >= crypto_pwhash_STRBYTES);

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

// The worker process: answers requests on `socket` until the program closes its end.
[[noreturn]] void WorkerMain(int socket) {
  // Whatever the program left without close-on-exec is not the worker's to hold open.
  ::close_range(static_cast<unsigned>(socket) + 1, ~0u, 0);
  // Keys typed at the program's terminal are the program's; the worker ends with its socket.
  for (const int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP}) ::signal(sig, SIG_IGN);
  // Started from /proc/self/exe, it would be listed as "exe".
  ::prctl(PR_SET_NAME, "acesso-hash");
  try {
    EnsureSodium();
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
  // Runs none of the program's exit handlers: the worker has nothing of the program's to end.
  ::_exit(0);
}

// Every program that hashes passwords holds this object, so each of them can be its own worker:
// started as one, it serves as one before its main() and its other initialisers matter.
[[maybe_unused]] const bool kStartedAsWorker = [] {
  const char* mark = std::getenv(kWorkerVariable);
  if (mark != nullptr && std::string_view(mark) == "1") WorkerMain(kWorkerFd);
  return false;
}();

// Starts this program again as a worker on `socket`; its process ID, or -1.
pid_t SpawnWorker(int socket) {
  // Started afresh rather than forked: a fork of a threaded process may inherit a lock some
  // other thread held, and would keep a copy of everything the program holds.
  std::string mark = std::string(kWorkerVariable) + "=1";
  // Only what the loader and the sanitizers read: the program's environment may hold a
  // database password, which the worker has no use for.
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view entry_text(*entry);
    const std::string_view name = entry_text.substr(0, entry_text.find('='));
    if (name.starts_with("LD_") || name == "GLIBC_TUNABLES" || name.ends_with("SAN_OPTIONS")) {
      env.push_back(*entry);
    }
  }
  env.push_back(mark.data());
  env.push_back(nullptr);
  std::string name = "acesso-hash";
  char* argv[] = {name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  pid_t pid = -1;
  if (posix_spawn_file_actions_adddup2(&actions, socket, kWorkerFd) != 0 ||
      posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a worker that is idle or lost, and reaps it.
void EndWorker(pid_t pid, int socket) {
  ::close(socket);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void CheckPasswordLength(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    throw Error("a senha tem mais de " + std::to_string(kMaxPasswordBytes) + " bytes.");
  }
}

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
  Slot(PasswordHasher& hasher, std::string_view key)
      : hasher_(hasher), place_(hasher.gate_.Enter(key)) {
    ++hasher_.runs_;
    const unsigned now = ++hasher_.running_;
    unsigned peak = hasher_.peak_.load();
    while (peak < now && !hasher_.peak_.compare_exchange_weak(peak, now)) {
    }
  }
  ~Slot() { --hasher_.running_; }  // then the place goes on to the next in the round
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  PasswordHasher& hasher_;
  const FairGate::Place place_;
};

PasswordHasher::PasswordHasher(unsigned max_concurrent, std::chrono::milliseconds answer_timeout)
    : max_workers_(std::max(1u, max_concurrent)),
      gate_(max_workers_),
      // A time-out of zero would be none at all.
      answer_timeout_(std::max(answer_timeout, std::chrono::milliseconds(1))) {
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
  if (ends[1] == kWorkerFd) {
    // dup2() onto itself would leave close-on-exec set.
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kWorkerFd + 1);
    ::close(ends[1]);
    ends[1] = moved;
  }
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(answer_timeout_.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(answer_timeout_.count() % 1000 * 1000);
  // A worker that hangs would hold its caller for ever without the time-out: no worker then.
  const bool timed = ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
  const pid_t pid = ends[1] < 0 || !timed ? -1 : SpawnWorker(ends[1]);
  if (ends[1] >= 0) ::close(ends[1]);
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

void PasswordHasher::ReapIdleWorkers() {
  MutexLock lock(workers_mu_);
  // An idle worker is in no caller's hands, so none can end or reap it meanwhile.
  std::erase_if(idle_, [](const Worker& worker) {
    const pid_t reaped = ::waitpid(worker.pid, nullptr, WNOHANG);
    // ECHILD: reaped by someone else; its process ID may already be another process's.
    if (reaped == 0 || (reaped < 0 && errno != ECHILD)) return false;
    ::close(worker.socket);
    return true;
  });
}

std::optional<std::string> PasswordHasher::Ask(const Worker& worker, std::string_view request) {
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

std::string PasswordHasher::Run(std::string_view request, std::string_view key) {
  // Hash and Verify bound what they ask, so that every request fits a worker's message.
  assert(request.size() <= kMaxRequestBytes);
  Slot slot(*this, key);
  if (std::optional<Worker> worker = TakeWorker()) {
    if (std::optional<std::string> answer = Ask(*worker, request)) {
      GiveBack(*worker);
      return *answer;
    }
    // Killed, out of memory or hung: ended here, and the next run starts a fresh one.
    EndWorker(worker->pid, worker->socket);
  }
  ++runs_in_caller_;
  return Answer(request);
}

std::string PasswordHasher::Hash(std::string_view password) {
  CheckPasswordLength(password);
  std::string request = kHashOp + std::string(password);
  const std::string answer = Run(request, {});
  sodium_memzero(request.data(), request.size());
  if (answer.size() < 2 || answer.front() != kDone) {
    throw Error("memória insuficiente para calcular o hash da senha.");
  }
  return answer.substr(1);
}

bool PasswordHasher::Verify(std::optional<std::string_view> hash, std::string_view password,
                            std::string_view key) {
  const auto began = std::chrono::steady_clock::now();
  const bool usable = hash.has_value() && hash->size() <= kMaxStoredHashBytes &&
                      password.size() <= kMaxPasswordBytes;
  // A refusal costs the same whatever refuses it: the dummy hash against what fits of the
  // password, which no password matches.
  const std::string_view stored = usable ? *hash : std::string_view(dummy_hash_);
  password = password.substr(0, kMaxPasswordBytes);
  const auto length = static_cast<std::uint32_t>(stored.size());
  std::string request(1, kVerifyOp);
  request.append(reinterpret_cast<const char*>(&length), sizeof length);
  request.append(stored).append(password);
  const std::string answer = Run(request, key);
  sodium_memzero(request.data(), request.size());
  if (verify_timer_) verify_timer_(std::chrono::steady_clock::now() - began);
  return answer == std::string_view(&kDone, 1) && usable;
}

}  // namespace acesso
