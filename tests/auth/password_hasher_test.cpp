#include "auth/password_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/mutex.h"

namespace acesso {
namespace {

using namespace std::chrono_literals;

// Hang guard only: far beyond what a busy machine takes to queue a thread.
constexpr auto kHung = std::chrono::seconds(60);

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

// Hashes (the user commands) and verifications (the logins) go through the one gate: never
// more than its places run together, and with more than one place they do run in parallel.
TEST(PasswordHasher, HashesAndVerificationsShareOneBound) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2;
  for (unsigned places : {1u, 3u}) {
    SCOPED_TRACE(places);
    PasswordHasher hasher(places);
    const std::string hash = hasher.Hash("senha");
    std::atomic<int> right{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int r = 0; r < kRounds; ++r) {
            const bool ok = t % 2 == 0 ? hasher.Verify(hash, "senha", "10.0.0." + std::to_string(t))
                                       : hasher.Verify(hasher.Hash("outra"), "outra");
            right += ok ? 1 : 0;
          }
        });
      }
    }
    EXPECT_EQ(right.load(), kThreads * kRounds);
    EXPECT_LE(hasher.PeakConcurrent(), places);
    if (places > 1) {
      EXPECT_GT(hasher.PeakConcurrent(), 1u);
    }
  }
}

// One address with many attempts waiting cannot starve another: with one place, each of the
// other address's verifications waits for at most the one attempt of the flood that had its
// turn, where a queue in arrival order would make it wait behind all of them.
TEST(PasswordHasher, TakesTurnsBetweenKeys) {
  constexpr int kFlood = 6;
  constexpr int kOwnRuns = 3;
  constexpr int kMaxFloodRounds = 40;  // bounds the flood should the other key never finish
  PasswordHasher hasher(1);
  const std::string hash = hasher.Hash("senha");
  Mutex mu;
  std::string order;  // 'f' for the flood's verifications, 'o' for the other key's, as they end
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> flood;
    for (int t = 0; t < kFlood; ++t) {
      flood.emplace_back([&] {
        for (int r = 0; r < kMaxFloodRounds && !done; ++r) {
          EXPECT_FALSE(hasher.Verify(hash, "errada", "10.0.0.1"));
          MutexLock lock(mu);
          order += 'f';
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + kHung;
    while (hasher.Waiting() < kFlood - 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (hasher.Waiting() < kFlood - 1) {
      done = true;
      FAIL() << "the flood never queued";
    }
    for (int r = 0; r < kOwnRuns; ++r) {
      EXPECT_TRUE(hasher.Verify(hash, "senha", "192.0.2.7"));
      MutexLock lock(mu);
      order += 'o';
    }
    done = true;
  }
  MutexLock lock(mu);
  SCOPED_TRACE(order);
  std::size_t own = order.find('o');
  ASSERT_NE(own, std::string::npos);
  for (int r = 1; r < kOwnRuns; ++r) {
    const std::size_t next = order.find('o', own + 1);
    ASSERT_NE(next, std::string::npos);
    // One of the flood's in between: the turn after the other key's goes back to the flood.
    // One more stands for an end told late by a descheduled thread.
    EXPECT_LE(next - own - 1, 2u);
    own = next;
  }
}

// The parent process ID of `pid`, from /proc; -1 when it is gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The workers are this process's children, hold none of its other descriptors (a listener
// left open in one would outlive the server) nor its environment (a database password), and
// are reaped with their hasher.
TEST(PasswordHasher, HashesInChildrenThatEndWithIt) {
  constexpr std::string_view kSecret = "postgresql://acesso:segredo@db.example/acesso";
  struct SetVariable {
    SetVariable(const char* name, std::string_view value) : name_(name) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): before the hasher starts
      ::setenv(name, std::string(value).c_str(), 1);
    }
    ~SetVariable() { ::unsetenv(name_); }  // NOLINT(concurrency-mt-unsafe): after it ends
    const char* name_;
  } database("ACESSO_DATABASE", kSecret);
  // Above any descriptor a worker has of its own.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int kept[2] = {::fcntl(pipe_ends[0], F_DUPFD, 100), ::fcntl(pipe_ends[1], F_DUPFD, 100)};
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_GE(kept[0], 100);
  ASSERT_GE(kept[1], 100);
  std::vector<pid_t> workers;
  {
    PasswordHasher hasher(2);
    const std::string hash = hasher.Hash("senha");
    EXPECT_TRUE(hasher.Verify(hash, "senha"));
    workers = hasher.IdleWorkers();
    ASSERT_FALSE(workers.empty());
    for (const pid_t pid : workers) {
      SCOPED_TRACE(pid);
      EXPECT_NE(pid, ::getpid());
      EXPECT_EQ(ParentOf(pid), ::getpid());
      std::vector<int> fds;
      for (const auto& entry :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.push_back(std::stoi(entry.path().filename().string()));
      }
      // The standard three and the worker's socket.
      EXPECT_LE(fds.size(), 4u);
      for (const int fd : kept) EXPECT_EQ(std::count(fds.begin(), fds.end(), fd), 0) << fd;
      std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
      const std::string environment((std::istreambuf_iterator<char>(environ_file)),
                                    std::istreambuf_iterator<char>());
      EXPECT_NE(environment.find("ACESSO_HASH_WORKER=1"), std::string::npos);
      EXPECT_EQ(environment.find(kSecret), std::string::npos);
    }
  }
  for (const pid_t pid : workers) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << "already reaped: " << pid;
  }
  ::close(kept[0]);
  ::close(kept[1]);
}

// A worker killed from outside (the OOM killer, an operator) costs no answer: the run it was
// asked for gets its true result, and the next one a fresh worker.
TEST(PasswordHasher, AKilledWorkerIsReplaced) {
  PasswordHasher hasher(1);
  const std::string hash = hasher.Hash("senha");
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    const std::vector<pid_t> before = hasher.IdleWorkers();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    EXPECT_EQ(hasher.Verify(hash, right ? "senha" : "errada"), right);
    EXPECT_TRUE(hasher.Verify(hash, "senha"));
    const std::vector<pid_t> after = hasher.IdleWorkers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), before.front());
    EXPECT_EQ(::waitpid(before.front(), nullptr, WNOHANG), -1) << "the killed one is reaped";
  }
}

// Blocks until `pid`, a child, has ended, and leaves it unreaped.
void AwaitEnd(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// True when `pid` is no child of this process any more: it ended and was reaped.
bool Reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A password over the limit is refused before anything hashes it: Hash throws as the user
// store's check does, and Verify refuses even the password's own hash, at the price of one
// verification in a worker (a dummy one, as for an unknown user), never in the caller.
TEST(PasswordHasher, RefusesAPasswordOverTheLimitWithoutHashingIt) {
  PasswordHasher hasher(1);
  const std::string longest(kMaxPasswordBytes, 'x');
  const std::string hash_of_longest = hasher.Hash(longest);
  EXPECT_TRUE(hasher.Verify(hash_of_longest, longest));
  for (const std::size_t size : {kMaxPasswordBytes + 1, std::size_t{20000}}) {
    SCOPED_TRACE(size);
    const std::string password(size, 'x');
    try {
      hasher.Hash(password);
      ADD_FAILURE() << "hashed";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "a senha tem mais de 1024 bytes.");
    }
    // Made past the hasher, at the lowest cost libsodium takes.
    char own_hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str(own_hash, password.data(), password.size(),
                                crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN),
              0);
    ASSERT_EQ(crypto_pwhash_str_verify(own_hash, password.data(), password.size()), 0);
    const std::uint64_t runs = hasher.Runs();
    EXPECT_FALSE(hasher.Verify(std::string_view(own_hash), password));
    EXPECT_FALSE(hasher.Verify(hash_of_longest, password)) << "its first bytes are no login";
    EXPECT_FALSE(hasher.Verify(std::nullopt, password));
    EXPECT_EQ(hasher.Runs(), runs + 3) << "each refusal costs one verification";
  }
  // A stored value far longer than any hash is none, and is refused in a worker too.
  EXPECT_FALSE(hasher.Verify(std::string(20000, '$'), "senha"));
  EXPECT_EQ(hasher.RunsInCaller(), 0u);
}

// A worker killed while idle is reaped when the program's loop asks, with no login meanwhile;
// a live one stays.
TEST(PasswordHasher, AnIdleWorkerThatEndsIsReapedWithoutALogin) {
  PasswordHasher hasher(1);
  const std::string hash = hasher.Hash("senha");
  const std::vector<pid_t> idle = hasher.IdleWorkers();
  ASSERT_EQ(idle.size(), 1u);
  hasher.ReapIdleWorkers();
  EXPECT_EQ(hasher.IdleWorkers(), idle) << "a live worker stays";
  EXPECT_FALSE(Reaped(idle.front()));

  ASSERT_EQ(::kill(idle.front(), SIGKILL), 0);
  AwaitEnd(idle.front());
  hasher.ReapIdleWorkers();
  EXPECT_TRUE(Reaped(idle.front()));
  EXPECT_TRUE(hasher.IdleWorkers().empty());

  EXPECT_TRUE(hasher.Verify(hash, "senha"));
  EXPECT_EQ(hasher.IdleWorkers().size(), 1u) << "the next run starts a fresh worker";
  EXPECT_EQ(hasher.RunsInCaller(), 0u);
}

// A worker that stops answering (here: stopped by a signal) holds its caller only for the
// time-out; the answer is still computed, in the caller, the hung worker is ended and reaped,
// and the next run has a fresh worker.
TEST(PasswordHasher, AHungWorkerIsEndedAfterItsTimeOutAndTheAnswerStillComes) {
  constexpr std::chrono::milliseconds kTimeout{2000};
  PasswordHasher hasher(1, kTimeout);
  const std::string hash = hasher.Hash("senha");
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right);
    const std::vector<pid_t> idle = hasher.IdleWorkers();
    ASSERT_EQ(idle.size(), 1u);
    ASSERT_EQ(::kill(idle.front(), SIGSTOP), 0);
    const std::uint64_t in_caller = hasher.RunsInCaller();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hasher.Verify(hash, right ? "senha" : "errada"), right);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout);
    EXPECT_EQ(hasher.RunsInCaller(), in_caller + 1);
    EXPECT_TRUE(Reaped(idle.front()));

    EXPECT_TRUE(hasher.Verify(hash, "senha"));
    EXPECT_EQ(hasher.RunsInCaller(), in_caller + 1) << "a fresh worker answered";
    const std::vector<pid_t> after = hasher.IdleWorkers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), idle.front());
  }
}

#if defined(__x86_64__) || defined(__aarch64__)
#define ACESSO_TEST_SECCOMP 1
#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

// From now on this process's setsockopt(SO_RCVTIMEO) fails with EPERM. False when the kernel
// refuses the filter.
bool RefuseReceiveTimeOuts() {
  // The low half of the option name (little-endian).
  constexpr std::uint32_t kOptionName = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOptionName),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVTIMEO_OLD, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVTIMEO_NEW, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a child of the test: hashes and verifies with a hasher whose setsockopt(SO_RCVTIMEO)
// fails; exits 0 when every run was computed in the caller, rightly, and no worker is left.
[[noreturn]] void HashWithoutReceiveTimeOuts() {
  if (!RefuseReceiveTimeOuts()) {
    std::fprintf(stderr, "no seccomp filter: %s\n", std::generic_category().message(errno).c_str());
    std::_Exit(2);
  }
  int ends[2];
  timeval timeout{1, 0};
  const bool refused =
      ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) == 0 &&
      ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0;
  PasswordHasher hasher(1);
  const std::string hash = hasher.Hash("senha");
  const bool right = hasher.Verify(hash, "senha") && !hasher.Verify(hash, "errada");
  const bool in_caller = hasher.IdleWorkers().empty() && hasher.RunsInCaller() == hasher.Runs();
  std::fprintf(stderr, "refused %d right %d idle %zu runs %llu in caller %llu\n", refused, right,
               hasher.IdleWorkers().size(), static_cast<unsigned long long>(hasher.Runs()),
               static_cast<unsigned long long>(hasher.RunsInCaller()));
  std::_Exit(refused && right && in_caller ? 0 : 1);
}
#endif

// A worker whose socket cannot get its time-out could hold its caller for ever, so it is not
// used: every run is computed in the caller, as when no worker can start, and answers rightly.
// The setsockopt failure is the kernel's, through a seccomp filter in a child of the test.
TEST(PasswordHasher, AWorkerWhoseTimeOutCannotBeSetIsNotUsed) {
#ifndef ACESSO_TEST_SECCOMP
  GTEST_SKIP() << "the seccomp filter knows x86-64 and AArch64 only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HashWithoutReceiveTimeOuts(), ::testing::ExitedWithCode(0),
              "refused 1 right 1 idle 0");
#endif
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
